// Checked file operations: the one module that touches the file system.
// Unless a function says otherwise it prints nothing and reports a failure
// through its result and *reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

// Identity of an open or named file, to refuse an output that is an input.
struct file_id {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Opens name for reading without blocking on FIFOs and accepts only a
// regular file. On success returns the stream and sets *id and *size; on
// failure returns nullptr and sets *reason to the cause, and *notRegular
// (when given) to whether the file opened but is not a regular one.
FILE *open_input(const char *name, file_id *id, int64_t *size, std::string *reason,
                 bool *notRegular = nullptr);

// What an output holds, which decides its mode and what it may be.
enum class output_kind {
    image,           // 0666 less the umask when new, the replaced file's mode
                     // otherwise; a device, FIFO or socket is written directly
    image_with_key,  // 0600 whatever the umask; devices as for image
    key,             // 0600 whatever the umask; anything but a regular file
                     // is refused
};

// An output being written. A regular destination (or a symbolic link to
// one, or to nothing, or a name that does not exist) is written to a new
// temporary file beside it, which output_commit renames over the
// destination: until then the destination keeps its old bytes, and the
// destination name itself is never opened for writing. Any other
// destination (a device, a FIFO with a reader) is written directly.
// Destroying an output that was not committed removes its temporary file.
struct output_file {
    std::string name;  // destination as given
    std::string temp;  // temporary beside it; empty when written directly
    int fd = -1;
    int slot = -1;     // cleanup slot of temp for the signal handler
    int finalMode = -1; // permissions set before the rename; -1: as created
    bool secret = false;

    output_file() = default;
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;
    output_file(output_file &&other) noexcept;
    output_file &operator=(output_file &&other) noexcept;
    ~output_file();
    bool is_open() const { return fd != -1; }
};

// Opens the output name of the given kind. Refuses, without creating
// anything, a name that is one of inputs or the same file or pipe as
// standard output or standard error (*refused true), a directory (reason
// "Is a directory"), a regular file the user may not write, and for
// secrets anything but a regular file ("not a regular file"). A FIFO
// without a reader is refused rather than waited on. Returns true, or false
// with *reason set.
bool output_open(output_file *out, const char *name, output_kind kind,
                 std::span<const file_id> inputs, std::string *reason, bool *refused);

// Writes all of data at the output's current end. Returns true, or false
// with *reason set.
bool output_write(output_file *out, std::span<const uint8_t> data, std::string *reason);

// Makes the written bytes durable: sets the final mode, syncs and closes the
// temporary file (closes a direct output). Returns true, or false with
// *reason set; the output is then discarded.
bool output_finish(output_file *out, std::string *reason);

// Renames a finished temporary over its destination and syncs the
// directory. Returns true, or false with *reason set (the destination then
// keeps its old bytes unless only the directory sync failed).
bool output_publish(output_file *out, std::string *reason);

// output_finish then output_publish.
bool output_commit(output_file *out, std::string *reason);

// Closes the output and removes its temporary file; the destination keeps
// what it had. Does nothing for an output that is not open.
void output_discard(output_file *out);

// Writes data to out and commits it. On failure prints
// "ERROR: Can't write output file NAME: REASON" (a failed write or sync) or
// "ERROR: Can't close output file NAME: REASON" (a failed close or rename),
// discards the output and returns false.
bool write_output(output_file *out, std::span<const uint8_t> data);

// Reads exactly buf.size() bytes from the start of fp. Returns true, or false
// with *reason set.
bool read_exact(FILE *fp, std::span<uint8_t> buf, std::string *reason);

// Reads the size bytes of fp into the 256-byte slots of a blocked image laid
// out 260 bytes apart (img holds blocked_image_size(size) bytes of any
// content) and fills the last slot past them with 0xFF; the trailers are
// left to the build. Returns true, or false with *reason set.
bool read_into_slots(FILE *fp, std::span<uint8_t> img, int64_t size, std::string *reason);

// Closes *fp (when open) and sets it to nullptr, ignoring errors: for inputs.
void close_input(FILE **fp);

// Standard error, after standard output has been flushed, so that a shared
// pipe or log gets both streams in the order they were written.
FILE *err_stream();

// Process set-up of both programs, before any file is opened: opens
// /dev/null onto whichever of descriptors 0, 1 and 2 is closed, ignores
// SIGPIPE and SIGXFSZ (a vanished reader or a file-size limit is a write
// error, not a silent death), and makes SIGINT, SIGTERM and SIGHUP remove
// the temporary files being written before the process ends as the signal
// would end it.
void process_start();

// Keeps key material out of core dumps from here on: the process becomes
// non-dumpable and its core size limit 0.
void process_protect_secrets();
