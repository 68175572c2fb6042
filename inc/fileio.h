// Checked file operations. Every function reports its failure itself, on
// stderr, naming the file and the reason, unless it says otherwise.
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
// (when given) to whether the file opened but is not a regular one (nothing
// printed).
FILE *open_input(const char *name, file_id *id, int64_t *size, std::string *reason,
                 bool *notRegular = nullptr);

// Creates name for writing with the given mode bits (subject to the umask
// unless forceMode), refusing without truncating anything when it is one of
// the files in inputs. A FIFO without a reader is refused rather than waited
// on. Returns the stream, or nullptr with *reason set and *refused true when
// the name is an input (nothing printed).
FILE *create_output(const char *name, unsigned mode, bool forceMode,
                    std::span<const file_id> inputs, std::string *reason, bool *refused);

// Reads exactly buf.size() bytes from the start of fp. Returns true, or false
// with *reason set (nothing printed).
bool read_exact(FILE *fp, std::span<uint8_t> buf, std::string *reason);

// Reads the size bytes of fp into the 256-byte slots of a blocked image laid
// out 260 bytes apart (img holds blocked_image_size(size) bytes of any
// content) and fills the last slot past them with 0xFF; the trailers are
// left to the build. Returns true, or false with *reason set.
bool read_into_slots(FILE *fp, std::span<uint8_t> img, int64_t size, std::string *reason);

// Writes all of data to fp and flushes it. Returns true, or false with
// *reason set after emptying a regular file (nothing printed).
bool write_all(FILE *fp, std::span<const uint8_t> data, std::string *reason);

// Closes *fp (when open) and sets it to nullptr. Returns true, or false with
// *reason set after emptying a regular file (nothing printed).
bool close_written(FILE **fp, std::string *reason);

// Writes all of data to fp and flushes it. On failure prints
// "ERROR: Can't write output file NAME: REASON", empties a regular file, and
// returns false.
bool write_output(FILE *fp, const char *name, std::span<const uint8_t> data);

// Closes *fp (when open) and sets it to nullptr. On failure prints
// "ERROR: Can't close output file NAME: REASON" and returns false.
bool close_output(FILE **fp, const char *name);

// Closes *fp (when open) and sets it to nullptr, ignoring errors: for inputs.
void close_input(FILE **fp);
