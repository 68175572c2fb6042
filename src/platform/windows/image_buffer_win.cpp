// Committed virtual memory for image buffers: pages the system fills with
// zeros on first touch, so untouched pages cost nothing.
#include "image_buffer.h"
#include "win_common.h"

image_buffer::~image_buffer() {
    if (map_ != nullptr) sys::virtual_free(map_);
}

bool image_buffer::allocate(size_t size) {
    if (map_ != nullptr) sys::virtual_free(map_);
    map_ = nullptr;
    data_ = nullptr;
    size_ = mapSize_ = 0;
    if (size == 0) return true;
    void *m = sys::virtual_alloc(size);
    if (m == nullptr) return false;
    map_ = m;
    mapSize_ = size;
    data_ = static_cast<uint8_t *>(m);
    size_ = size;
    return true;
}
