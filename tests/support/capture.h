// A FILE* whose text can be read back, for functions that print.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testutil {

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

}  // namespace testutil
