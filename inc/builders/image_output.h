// Writing a finished image or key file.
#pragma once

#include <cstdint>
#include <span>

#include "build_status.h"
#include "fileio.h"

// Writes data to out and publishes it under its name. On failure (a failed
// write or sync: write_output; a failed rename: close_output) the output is
// discarded.
build_status write_output(output_file *out, std::span<const uint8_t> data);

// Writes data to out and syncs it, not yet under its name (for the key
// pair, which is published as one). On failure the output is discarded.
build_status write_output_unpublished(output_file *out, std::span<const uint8_t> data);

// Publishes a written output; a failure is close_output.
build_status publish_output(output_file *out);
