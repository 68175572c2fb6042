// What the file layer's implementations share, inside the platform layer.
#pragma once

#include <span>

#include "fileio.h"

// The files an output may not be: the inputs of the run, and standard
// output and standard error where they are files whose bytes would be mixed
// with the messages (each system says which; /dev/null, NUL and the console
// stay writable).
struct forbidden_files {
    std::span<const file_id> inputs;
    file_id stdStreams[2];
};

// Whether a and b are one and the same file.
bool same_file(const file_id &a, const file_id &b);

// Why the file of id may not be written as an output, or nullptr.
const char *refusal(const forbidden_files &f, const file_id &id);
