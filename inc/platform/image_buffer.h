// The one buffer an image is built in: anonymous memory that is not filled
// before use (the build writes every byte it outputs), asked for in huge
// pages where the system offers them, so that touching it costs few faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class image_buffer {
public:
    image_buffer() = default;
    ~image_buffer();
    image_buffer(const image_buffer &) = delete;
    image_buffer &operator=(const image_buffer &) = delete;

    // Maps size bytes of unfilled memory. Returns false when the system has
    // none to give; size 0 always succeeds.
    bool allocate(size_t size);
    std::span<uint8_t> bytes() const { return {data_, size_}; }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    void *map_ = nullptr;
    size_t mapSize_ = 0;
};
