// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Writing a finished image or key file.
#pragma once

#include <cstdint>
#include <span>

#include "builders/build_status.h"
#include "platform/fileio.h"
#include "platform/image_buffer.h"

// Writes data to out and publishes it under its name. On failure (a failed
// write or sync: write_output; a failed rename: close_output) the output is
// discarded.
build_status write_output(output_file *out, std::span<const uint8_t> data);

// Writes data to out and syncs it, not yet under its name (for the key
// pair, which is published as one). On failure the output is discarded.
build_status write_output_unpublished(output_file *out, std::span<const uint8_t> data);

// Publishes a written output; a failure is close_output. With syncFolder
// false its folder is left for the caller to sync (output_publish).
build_status publish_output(output_file *out, bool syncFolder = true);

// The buffer a build makes the image of its output in, and the failure of
// reserving the output's blocks, which is said only where the image would
// be written, so that the build's progress and its other failures come as
// they would with a write.
struct image_target {
    image_buffer buf;
    status reserved;
};

// Gets target ready for an image of size bytes that out is to hold: out's
// temporary file mapped below imageWriteFrom bytes, so that the image is
// built in place; otherwise memory, which write_image writes out with one
// large write: for a larger image, for an output written directly (a
// device, a FIFO), when the file cannot be mapped, or when its blocks cannot
// be reserved (then target->reserved holds why). False when no buffer can
// be had at all.
bool image_target_make(image_target *target, output_file *out, size_t size);

// Publishes the image built in target under out's name: syncs a mapped
// output, writes one in memory, then renames. A failed reservation, write or
// sync is write_output, a failed rename close_output; on failure the output
// is discarded. With syncFolder false the folder is left for the caller to
// sync (output_publish).
build_status write_image(output_file *out, image_target *target, bool syncFolder = true);
