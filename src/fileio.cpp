// The one module that touches the file system: every call is checked.
#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

bool clear_nonblock(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

bool same_file(const file_id &a, const struct stat &st) {
    return a.valid && a.dev == st.st_dev && a.ino == st.st_ino;
}

std::string ended_early(int64_t got, int64_t want) {
    return "file ended after " + std::to_string(got) + " of " + std::to_string(want) + " bytes";
}

// Leaves a regular file empty after a failed write, so that no partial image
// remains; devices and pipes are left alone.
void empty_if_regular(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        // Nothing more can be done; the failure has been reported already.
    }
}

// The stream of a descriptor opened with O_NONBLOCK, now blocking again; on
// failure the descriptor is closed and *reason set.
FILE *stream_of(int fd, const char *mode, std::string *reason) {
    FILE *fp = clear_nonblock(fd) ? fdopen(fd, mode) : nullptr;
    if (fp == nullptr) {
        *reason = std::strerror(errno);
        close(fd);
    }
    return fp;
}

}  // namespace

FILE *open_input(const char *name, file_id *id, int64_t *size, std::string *reason,
                 bool *notRegular) {
    if (notRegular != nullptr) *notRegular = false;
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        *reason = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) == -1) {
        *reason = std::strerror(errno);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file";
        if (notRegular != nullptr) *notRegular = true;
        close(fd);
        return nullptr;
    }
    FILE *fp = stream_of(fd, "rb", reason);
    if (fp == nullptr) return nullptr;
    if (id != nullptr) *id = file_id{true, st.st_dev, st.st_ino};
    if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
    return fp;
}

FILE *create_output(const char *name, unsigned mode, bool forceMode,
                    std::span<const file_id> inputs, std::string *reason, bool *refused) {
    *refused = false;
    // O_NONBLOCK: a FIFO nobody reads fails with ENXIO instead of hanging.
    int fd = open(name, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd == -1) {
        int e = errno;
        struct stat st {};
        if (e == ENXIO && stat(name, &st) == 0 && S_ISFIFO(st.st_mode))
            *reason = "FIFO without a reader";
        else
            *reason = std::strerror(e);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) == -1) {
        *reason = std::strerror(errno);
        close(fd);
        return nullptr;
    }
    if (std::any_of(inputs.begin(), inputs.end(),
                    [&st](const file_id &in) { return same_file(in, st); })) {
        *reason = "it is also an input of this run";
        *refused = true;
        close(fd);
        return nullptr;
    }
    if (S_ISREG(st.st_mode)) {
        if ((forceMode && fchmod(fd, static_cast<mode_t>(mode)) == -1) || ftruncate(fd, 0) == -1) {
            *reason = std::strerror(errno);
            close(fd);
            return nullptr;
        }
    }
    return stream_of(fd, "wb", reason);
}

bool read_exact(FILE *fp, std::span<uint8_t> buf, std::string *reason) {
    int fd = fileno(fp);
    size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            *reason = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            *reason = ended_early(static_cast<int64_t>(done), static_cast<int64_t>(buf.size()));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool read_into_slots(FILE *fp, std::span<uint8_t> img, int64_t size, std::string *reason) {
    // preadv straight into the 256-byte slots: no second copy of the data.
    constexpr size_t maxIov = 1024;
    int fd = fileno(fp);
    const uint64_t total = static_cast<uint64_t>(size);
    uint64_t done = 0;
    std::vector<iovec> iov;
    iov.reserve(maxIov);
    while (done < total) {
        iov.clear();
        uint64_t pos = done;
        while (pos < total && iov.size() < maxIov) {
            uint64_t block = pos / 256, within = pos % 256;
            size_t len = static_cast<size_t>(std::min<uint64_t>(256 - within, total - pos));
            iov.push_back(iovec{img.data() + block * 260 + within, len});
            pos += len;
        }
        ssize_t n = preadv(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            *reason = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            *reason = ended_early(static_cast<int64_t>(done), size);
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    if (const size_t used = static_cast<size_t>(total % 256); used != 0) {
        std::span<uint8_t> tail = img.last(260).subspan(used, 256 - used);
        std::fill(tail.begin(), tail.end(), uint8_t{0xFF});
    }
    return true;
}

bool write_all(FILE *fp, std::span<const uint8_t> data, std::string *reason) {
    // Written through the descriptor, so that no bytes linger in the stream's
    // buffer to reach the file after a failure has emptied it.
    int fd = fileno(fp);
    bool ok = fflush(fp) == 0;
    int e = errno;
    size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            e = errno;
            ok = false;
        } else if (n == 0) {
            e = EIO;
            ok = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    if (!ok) {
        *reason = std::strerror(e);
        empty_if_regular(fd);
    }
    return ok;
}

bool write_output(FILE *fp, const char *name, std::span<const uint8_t> data) {
    std::string reason;
    if (write_all(fp, data, &reason)) return true;
    std::fprintf(stderr, "ERROR: Can't write output file %s: %s\n", name, reason.c_str());
    return false;
}

bool close_written(FILE **fp, std::string *reason) {
    if (*fp == nullptr) return true;
    int keep = dup(fileno(*fp));
    bool ok = std::fclose(*fp) == 0;
    int e = errno;
    *fp = nullptr;
    if (!ok) {
        *reason = std::strerror(e);
        if (keep != -1) empty_if_regular(keep);
    }
    if (keep != -1) close(keep);
    return ok;
}

bool close_output(FILE **fp, const char *name) {
    std::string reason;
    if (close_written(fp, &reason)) return true;
    std::fprintf(stderr, "ERROR: Can't close output file %s: %s\n", name, reason.c_str());
    return false;
}

void close_input(FILE **fp) {
    if (*fp != nullptr) std::fclose(*fp);
    *fp = nullptr;
}
