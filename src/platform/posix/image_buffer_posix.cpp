// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Image buffers: anonymous mappings, or an output's temporary file mapped.
#include "platform/fileio_common.h"
#include "platform/image_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/sys.h"

namespace {

constexpr size_t hugePage = size_t{2} << 20;

}  // namespace

image_buffer::~image_buffer() { (void)release(); }

status image_buffer::release() {
    void *m = map_;
    const size_t len = mapSize_;
    map_ = nullptr;
    data_ = nullptr;
    size_ = mapSize_ = 0;
    mapsOutput_ = false;
    if (m != nullptr && sys::munmap(m, len) != 0) return failure(fault::io, std::strerror(errno));
    return success();
}

bool image_buffer::allocate(size_t size) {
    (void)release();  // anonymous memory: nothing is lost if it fails
    if (size == 0) return true;
    // One huge page more than needed, so that the data can start on a huge
    // page boundary; untouched pages cost no memory.
    const size_t want = (size + hugePage - 1) / hugePage * hugePage + hugePage;
    void *m = sys::mmap_anonymous(want);
    if (m == nullptr) return false;
    map_ = m;
    mapSize_ = want;
    const auto addr = reinterpret_cast<uintptr_t>(m);
    const uintptr_t aligned = (addr + hugePage - 1) / hugePage * hugePage;
    data_ = reinterpret_cast<uint8_t *>(aligned);
    size_ = size;
    // Advice only: without huge pages the buffer works the same, more slowly.
    // The part past the last whole huge page stays in small pages, so that a
    // large buffer never takes a huge page more than its size; from 1 MiB to
    // 2 MiB one huge page costs less than the faults of its small pages.
    size_t huge = size / hugePage * hugePage;
    if (huge == 0 && size >= (size_t{1} << 20)) huge = hugePage;
    if (huge != 0) (void)sys::madvise(data_, huge, MADV_HUGEPAGE);
    return true;
}

status image_buffer::map_output(const output_file &out, size_t size) {
    const output_access::state &o = state_of(out);
    (void)release();
    if (!out.writes_temporary() || !out.is_open()) return failure(fault::not_regular, "not a regular file");
    if (size == 0) return success();
    // The blocks first: a page of a shared mapping that the file system
    // cannot back is a SIGBUS when it is written, a reservation is an error.
    if (int err = sys::posix_fallocate(o.fd, 0, static_cast<off_t>(size)); err != 0)
        return failure(fault::io, std::strerror(err));
    void *m = sys::mmap_shared(o.fd, size);
    if (m == nullptr) return failure(fault::no_memory, std::strerror(errno));
    map_ = m;
    mapSize_ = size;
    data_ = static_cast<uint8_t *>(m);
    size_ = size;
    mapsOutput_ = true;
    // Advice only: the page tables filled in one call cost less than a fault
    // on every page as the build first writes it.
    (void)sys::madvise(m, size, MADV_POPULATE_WRITE);
    return success();
}
