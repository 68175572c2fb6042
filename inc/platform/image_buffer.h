// The one buffer an image is built in. Either anonymous memory that is not
// filled before use (the build writes every byte it outputs), asked for in
// huge pages where the system offers them, so that touching it costs few
// faults; or the temporary file of an output itself, mapped, so that the
// built bytes are already the file's and nothing is left to write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fileio.h"
#include "status.h"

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
