// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// A FILE* whose text can be read back, for functions that print.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace testutil {

#ifdef _WIN32
// Windows has no memory stream: a temporary file read back, made with a
// unique name in the temporary folder (the C library's tmpfile uses the
// drive's root, with names that processes running at once may share) and
// removed when it is closed.
class Capture {
public:
    Capture() : fp_(open_temporary()) {}
    ~Capture() {
        if (fp_ != nullptr) std::fclose(fp_);
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    FILE *fp() { return fp_; }
    std::string text() {
        std::fflush(fp_);
        const long end = std::ftell(fp_);
        std::string out(static_cast<size_t>(end < 0 ? 0 : end), '\0');
        std::rewind(fp_);
        out.resize(std::fread(out.data(), 1, out.size(), fp_));
        std::fseek(fp_, 0, SEEK_END);
        return out;
    }

private:
    static FILE *open_temporary() {
        wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
        if (GetTempPathW(MAX_PATH + 1, dir) == 0 || GetTempFileNameW(dir, L"cap", 0, name) == 0)
            return nullptr;
        return _wfopen(name, L"w+bD");
    }

    FILE *fp_;
};
#else
class Capture {
public:
    Capture() : fp_(open_memstream(&buf_, &len_)) {}
    ~Capture() {
        if (fp_ != nullptr) std::fclose(fp_);
        std::free(buf_);
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    FILE *fp() { return fp_; }
    std::string text() {
        std::fflush(fp_);
        return std::string(buf_, len_);
    }

private:
    char *buf_ = nullptr;
    size_t len_ = 0;
    FILE *fp_;
};
#endif

}  // namespace testutil
