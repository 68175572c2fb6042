// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The one buffer an image is built in. Either anonymous memory that is not
// filled before use (the build writes every byte it outputs), asked for in
// huge pages where the system offers them, so that touching it costs few
// faults; or the temporary file of an output itself, mapped, so that the
// built bytes are already the file's and nothing is left to write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/fileio.h"
#include "platform/status.h"

// The size from which an image is built in anonymous memory and written to
// its output with one large write, rather than in the output's own file
// mapped. A fixed figure, found by timing whole builds of every kind in
// memory (tmpfs) and on a disk (ext4, synced), never probed at run time:
// below 128 KiB the mapped file was up to 14 % faster in memory and at most
// 8 % slower on a disk; from 128 KiB the write was faster on a disk at every
// size (up to twice from 4 MiB), in memory within 10 % either way up to
// 2 MiB and faster beyond: reserving, mapping, populating and unmapping the
// file's pages cost more than the copy of a write into the page cache.
// Windows always maps: it was not timed there.
#if defined(_WIN32)
inline constexpr size_t imageWriteFrom = SIZE_MAX;
#else
inline constexpr size_t imageWriteFrom = size_t{128} << 10;
#endif

class image_buffer {
public:
    image_buffer() = default;
    ~image_buffer();
    image_buffer(const image_buffer &) = delete;
    image_buffer &operator=(const image_buffer &) = delete;

    // Maps size bytes of unfilled memory. Returns false when the system has
    // none to give; size 0 always succeeds.
    bool allocate(size_t size);

    // Makes the buffer the first size bytes of out's temporary file (an
    // output that is not written directly): reserves the file's blocks
    // first, so that a full disk or a file-size limit fails here (fault::io,
    // the system's reason) and never while the buffer is written, then maps
    // them shared. fault::no_memory when the mapping cannot be had;
    // fault::not_regular for an output written directly. The bytes read as
    // zeros until written. On failure the buffer is empty and the temporary
    // file may hold reserved blocks, which output_write overwrites from its
    // start.
    status map_output(const output_file &out, size_t size);

    // Whether the bytes are an output's file (map_output): the image is then
    // in the file once release() succeeds, and nothing is to be written.
    bool maps_output() const { return mapsOutput_; }

    // Unmaps the buffer; the bytes of a mapped output stay in its file for
    // output_finish to sync. Fails (fault::io) only when the system refuses.
    status release();

    std::span<uint8_t> bytes() const { return {data_, size_}; }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    void *map_ = nullptr;
    size_t mapSize_ = 0;
    bool mapsOutput_ = false;
};
