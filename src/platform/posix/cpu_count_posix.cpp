// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The CPUs the process may use: its affinity mask, lowered to the CPU limit
// of its cgroup (v2) and of each cgroup above it.
#include <fcntl.h>

#include <algorithm>
#include <string>

#include "platform/cpu.h"
#include "platform/posix/sys.h"

namespace {

// The first bytes of a small file of the kernel's (at most 4 KiB); empty
// when it cannot be read.
std::string read_small(const std::string &path) {
    const int fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string text(4096, '\0');
    const ssize_t n = sys::pread(fd, text.data(), text.size(), 0);
    sys::close(fd);  // read only: nothing is lost if the close fails
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// The process's cgroup v2 path ("0::/PATH" in /proc/self/cgroup), empty
// when it has none.
std::string cgroup_path() {
    const std::string text = read_small("/proc/self/cgroup");
    const size_t at = text.find("0::/");
    if (at != 0 && (at == std::string::npos || text[at - 1] != '\n')) return {};
    const size_t end = text.find('\n', at);
    std::string path = text.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// The least CPU limit of the cgroup at path and those above it; 0 for none.
unsigned cgroup_limit(std::string path) {
    unsigned least = 0;
    for (;;) {
        const unsigned n = cpu_limit_of_cgroup(read_small("/sys/fs/cgroup" + path + "/cpu.max"));
        if (n > 0 && (least == 0 || n < least)) least = n;
        if (path.empty()) return least;
        path.erase(path.rfind('/'));
    }
}

}  // namespace

unsigned cpu_usable_count() {
    const int mask = sys::affinity_cpus();
    unsigned n = mask > 0 ? static_cast<unsigned>(mask) : 1;
    if (const unsigned limit = cgroup_limit(cgroup_path()); limit > 0) n = std::min(n, limit);
    return std::max(n, 1u);
}
