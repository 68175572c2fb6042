// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Image buffers: committed virtual memory (pages the system fills with
// zeros on first touch, so untouched pages cost nothing), or an output's
// temporary file mapped.
#include "platform/fileio_common.h"
#include "platform/image_buffer.h"
#include "platform/windows/win_common.h"

image_buffer::~image_buffer() { (void)release(); }

status image_buffer::release() {
    void *m = map_;
    const bool mapped = mapsOutput_;
    map_ = nullptr;
    data_ = nullptr;
    size_ = mapSize_ = 0;
    mapsOutput_ = false;
    if (m == nullptr) return success();
    if (!mapped) {
        sys::virtual_free(m);  // anonymous memory: nothing is lost if it fails
        return success();
    }
    // The view's dirty pages go to the file now; output_finish's
    // FlushFileBuffers then makes them durable.
    const bool flushed = sys::flush_view(m) != FALSE;
    const DWORD err = flushed ? ERROR_SUCCESS : GetLastError();
    if (!sys::unmap_view(m) && flushed) return failure(fault::io, win_reason(GetLastError()));
    if (!flushed) return failure(fault::io, win_reason(err));
    return success();
}

bool image_buffer::allocate(size_t size) {
    (void)release();
    if (size == 0) return true;
    void *m = sys::virtual_alloc(size);
    if (m == nullptr) return false;
    map_ = m;
    mapSize_ = size;
    data_ = static_cast<uint8_t *>(m);
    size_ = size;
    return true;
}

status image_buffer::map_output(const output_file &out, size_t size) {
    (void)release();
    if (!out.writes_temporary() || !out.is_open()) return failure(fault::not_regular, "not a regular file");
    if (size == 0) return success();
    HANDLE h = reinterpret_cast<HANDLE>(state_of(out).fd);
    // The blocks first: a page of the view that the disk cannot hold would be
    // an exception when written, a file that cannot grow is an error.
    if (!sys::set_file_size(h, size)) return failure(fault::io, win_reason(GetLastError()));
    void *m = sys::map_file(h, size);
    if (m == nullptr) return failure(fault::no_memory, win_reason(GetLastError()));
    map_ = m;
    mapSize_ = size;
    data_ = static_cast<uint8_t *>(m);
    size_ = size;
    mapsOutput_ = true;
    return success();
}
