// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The bookkeeping of both system-call stand-ins (sys_mock.cpp for POSIX,
// sys_mock_win.cpp for Windows): for each call of a seam, how often it was
// made, which of the next ones are to fail and with what error, and how many
// bytes one call may move. Each stand-in turns a failure into its system's
// way of reporting it (errno, SetLastError, a returned code). Test-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fault_plan {

// What a test watches of the calls that reach the system: each stand-in
// tells the watcher after the call (or, for a rename, also before it).
struct watcher {
    virtual ~watcher() = default;
    // A read of bytes at offset of the file fd (-1 where the system has no
    // descriptors) succeeded, once for each call (bytes empty at the end of
    // the file); the watcher may change the bytes, as a file written while
    // it is read would give others.
    virtual void read(int fd, uint64_t offset, std::span<uint8_t> bytes);
    // A file was created, exclusively, at path.
    virtual void created(const char *path);
    // The file at from is about to be renamed, or was.
    virtual void renaming(const char *from);
    virtual void renamed(const char *from);
};
// Makes w the watcher (null: none) until the next call; returns the one
// before.
watcher *watch(watcher *w);
// The watcher; one that does nothing when none is set.
watcher &watching();

class table {
public:
    // A plan for each of `calls` calls, numbered from 0.
    explicit table(size_t calls) : plans_(calls) {}

    // The one table of the seam whose calls are the enumeration Call (its
    // last member, count, is their number); calls are given as Call.
    template <class Call>
    static table &of() {
        static table t(static_cast<size_t>(Call::count));
        return t;
    }

    // Counts call c; true when it is to fail, with its error in *err.
    bool fails(size_t c, uint32_t *err);

    // Makes `times` calls of c, after the next `skip` ones, fail with err.
    void fail(size_t c, uint32_t err, int skip, int times);

    // At most n bytes for each call of c that moves bytes; 0 lifts the limit.
    void limit(size_t c, size_t n) { plans_.at(c).limit = n; }

    // len, or the limit of c when that is smaller.
    size_t capped(size_t c, size_t len) const;

    // The error last set for c (what a failing call reports).
    uint32_t error(size_t c) const { return plans_.at(c).err; }

    // How many times c was called since the last reset.
    int calls(size_t c) const { return plans_.at(c).count; }

    // No faults, no limits, every count at zero.
    void reset();

private:
    struct plan {
        int count = 0;  // calls so far
        int skip = 0;   // calls still to let through before failing
        int times = 0;  // calls still to fail
        uint32_t err = 0;
        size_t limit = 0;
    };
    std::vector<plan> plans_;
};

// The calls of a seam named by its enumeration, for the stand-ins' own
// fail/limit/calls/reset.
template <class Call>
size_t slot(Call c) {
    return static_cast<size_t>(c);
}
template <class Call>
void fail(Call c, uint32_t err, int skip, int times) {
    table::of<Call>().fail(slot(c), err, skip, times);
}
template <class Call>
void limit(Call c, size_t n) {
    table::of<Call>().limit(slot(c), n);
}
template <class Call>
int calls(Call c) {
    return table::of<Call>().calls(slot(c));
}
template <class Call>
void reset() {
    table::of<Call>().reset();
}
// Counts call c; true when it is to fail, with its error in *err.
template <class Call>
bool fails(Call c, uint32_t *err) {
    return table::of<Call>().fails(slot(c), err);
}
template <class Call>
size_t capped(Call c, size_t len) {
    return table::of<Call>().capped(slot(c), len);
}

}  // namespace fault_plan
