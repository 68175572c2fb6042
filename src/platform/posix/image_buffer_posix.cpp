// Anonymous mappings for image buffers.
#include "image_buffer.h"

#include <sys/mman.h>

#include "sys.h"

namespace {

constexpr size_t hugePage = size_t{2} << 20;

}  // namespace

image_buffer::~image_buffer() {
    if (map_ != nullptr) sys::munmap(map_, mapSize_);
}

bool image_buffer::allocate(size_t size) {
    if (map_ != nullptr) sys::munmap(map_, mapSize_);
    map_ = nullptr;
    data_ = nullptr;
    size_ = mapSize_ = 0;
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
    if (huge != 0) madvise(data_, huge, MADV_HUGEPAGE);
    return true;
}
