// Files: the one module that opens, reads and writes them. Every call is
// checked, and nothing here prints: a failure comes back as a status whose
// reason names the cause (the caller names the file).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "status.h"

// Identity of an open or named file, to refuse an output that is an input:
// device and inode number on POSIX systems, volume serial number and file
// index on Windows.
struct file_id {
    bool valid = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
};

// An open file of the system: a descriptor on POSIX systems, a HANDLE's
// value on Windows (-1 is INVALID_HANDLE_VALUE there); -1 when closed.
#if defined(_WIN32)
using native_file = intptr_t;
#else
using native_file = int;
#endif

// A regular file open for reading.
struct input_file {
    native_file fd = -1;
    int64_t size = 0;
    file_id id;

    input_file() = default;
    input_file(const input_file &) = delete;
    input_file &operator=(const input_file &) = delete;
    input_file(input_file &&other) noexcept;
    input_file &operator=(input_file &&other) noexcept;
    ~input_file();
    bool is_open() const { return fd != -1; }
};

// Opens name for reading without blocking on FIFOs and accepts only a
// regular file (fault::not_regular, reason "Is a directory" or "not a
// regular file", otherwise fault::io with the system's reason).
status open_input(input_file *in, const char *name);

// Closes the input (when open).
void close_input(input_file *in);

// What an open input is now: its size and the times of its last write and
// last change of state in the system's units (nanoseconds; on Windows the
// last write time alone, in 100 ns, the handle's times having no change
// time). A file written between two stamps of it has stamps that differ.
struct file_stamp {
    int64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    bool operator==(const file_stamp &) const = default;
};
status input_stamp(const input_file &in, file_stamp *out);

// Reads exactly buf.size() bytes at offset. A file that ends first is
// fault::io with the reason "file ended after N of M bytes".
status read_exact(const input_file &in, uint64_t offset, std::span<uint8_t> buf);

// Reads up to buf.size() bytes at offset, fewer only where the file ends;
// *got is how many.
status read_upto(const input_file &in, uint64_t offset, std::span<uint8_t> buf, size_t *got);

// Reads the in.size bytes of the file into the 256-byte slots of a blocked
// image laid out 260 bytes apart (img holds a whole number of 260-byte
// blocks of any content, enough for them) and fills the last slot past them
// with 0xFF; the trailers are left to the build.
status read_into_slots(const input_file &in, std::span<uint8_t> img);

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
// temporary file beside it, which output_publish renames over the
// destination: until then the destination keeps its old bytes, and the
// destination name itself is never opened for writing. Any other
// destination (a device, a FIFO with a reader) is written directly.
// Destroying an output that was not published removes its temporary file.
struct output_file {
    std::string name;    // destination as given
    std::string temp;    // temporary beside it; empty when written directly
    native_file fd = -1;
    int slot = -1;       // cleanup slot of temp for the signal handler
    int finalMode = -1;  // permissions set before the rename; -1: as created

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
// standard output or standard error (fault::refused), a directory ("Is a
// directory"), a regular file the user may not write, and for keys anything
// but a regular file (fault::not_regular, "not a regular file"). A FIFO
// without a reader is refused rather than waited on.
status output_open(output_file *out, const char *name, output_kind kind,
                   std::span<const file_id> inputs);

// Writes all of data at the output's current end.
status output_write(output_file *out, std::span<const uint8_t> data);

// Makes the written bytes durable: sets the final mode, syncs and closes the
// temporary file (closes a direct output). On failure the output is
// discarded.
status output_finish(output_file *out);

// Renames a finished temporary over its destination and syncs the folder.
// On failure the destination keeps its old bytes (unless only the folder
// sync failed).
status output_publish(output_file *out);

// Closes the output and removes its temporary file; the destination keeps
// what it had. Does nothing for an output that is not open.
void output_discard(output_file *out);
