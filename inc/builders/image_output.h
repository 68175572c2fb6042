// Writing a finished image or key file and saying so when it fails.
#pragma once

#include <cstdint>
#include <span>

#include "fileio.h"

// Writes data to out and publishes it under its name. On failure prints
// "ERROR: Can't write output file NAME: REASON" (a failed write or sync) or
// "ERROR: Can't close output file NAME: REASON" (a failed rename), discards
// the output and returns false.
bool write_output(output_file *out, std::span<const uint8_t> data);

// Writes data to out and syncs it, not yet under its name (for the key
// pair, which is published as one). On failure prints the "Can't write"
// line, discards the output and returns false.
bool write_output_unpublished(output_file *out, std::span<const uint8_t> data);
