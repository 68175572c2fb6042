// Files on POSIX systems: every call goes through the sys seam and is
// checked.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cleanup.h"
#include "fileio_common.h"
#include "fileio.h"
#include "sys.h"

namespace {

status io_error(int err) { return failure(fault::io, std::strerror(err)); }

bool clear_nonblock(int fd) {
    int flags = sys::fcntl_getfl(fd);
    return flags != -1 && sys::fcntl_setfl(fd, flags & ~O_NONBLOCK) != -1;
}

// The identity of the file st describes.
file_id id_of(const struct stat &st) {
    return file_id{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string ended_early(uint64_t got, uint64_t want) {
    return "file ended after " + std::to_string(got) + " of " + std::to_string(want) + " bytes";
}

// Closes *fd and sets it to -1. A close that fails with EINTR has still
// released the descriptor, and is no failure.
bool close_checked(int *fd) {
    if (*fd == -1) return true;
    const bool ok = sys::close(*fd) == 0 || errno == EINTR;
    *fd = -1;
    return ok;
}

// Standard output and standard error are forbidden where they are a
// regular file, a FIFO or a socket; terminals and other devices are not.
forbidden_files forbidden(std::span<const file_id> inputs) {
    forbidden_files f{inputs, {}};
    for (int fd : {1, 2}) {
        struct stat st {};
        if (sys::fstat(fd, &st) == 0 &&
            (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
            f.stdStreams[fd - 1] = id_of(st);
    }
    return f;
}

// The folder part of name with its final slash ("" for a bare name).
std::string folder_of(const std::string &name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// Creates a new temporary file beside name with an unpredictable name, never
// through a link. Returns the descriptor, or -1 with errno set.
int create_temporary(const std::string &name, mode_t mode, std::string *temp) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string folder = folder_of(name);
    // The final component, shortened so that the suffix still fits NAME_MAX.
    const std::string base = name.substr(folder.size()).substr(0, 200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<uint8_t, 12> rnd{};
        ssize_t got = sys::getrandom(rnd.data(), rnd.size());
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(rnd.size())) {
            if (got >= 0) errno = EIO;
            return -1;
        }
        std::string suffix;
        for (uint8_t b : rnd) suffix += digits[b % 36];
        *temp = folder + base + ".sblimage-tmp-" + suffix;
        int fd = sys::open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd != -1 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Opens an existing destination that is not a regular file for writing as
// it is.
status open_direct(output_file *out, const forbidden_files &refuse) {
    // O_NONBLOCK: a FIFO nobody reads fails with ENXIO instead of hanging.
    int fd = sys::open(out->name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd == -1) {
        return errno == ENXIO ? failure(fault::io, "FIFO without a reader") : io_error(errno);
    }
    struct stat st {};
    status s = success();
    if (sys::fstat(fd, &st) == -1 || !clear_nonblock(fd))
        s = io_error(errno);
    else if (S_ISREG(st.st_mode))  // put there since it was looked at: not written
        s = failure(fault::io, "the file changed while it was opened");
    else if (const char *why = refusal(refuse, id_of(st)))
        s = failure(fault::refused, why);
    if (!s) {
        sys::close(fd);
        return s;
    }
    out->fd = fd;
    return s;
}

// What name is now: nothing (*exists false), or through any link a file. A
// link that may not be followed (another user's, in a sticky folder where
// the system protects links) is taken as a link to nothing, and replaced.
status look_up(const char *name, struct stat *st, bool *exists) {
    *exists = sys::stat(name, st) == 0;
    if (*exists) return success();
    int err = errno;
    struct stat link {};
    if (err == EACCES && sys::lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) err = ENOENT;
    return err == ENOENT ? success() : io_error(err);
}

}  // namespace

status open_input(input_file *in, const char *name) {
    close_input(in);
    int fd = sys::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd == -1) return io_error(errno);
    struct stat st {};
    status s = success();
    if (sys::fstat(fd, &st) == -1)
        s = io_error(errno);
    else if (!S_ISREG(st.st_mode))
        s = failure(fault::not_regular, S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file");
    else if (!clear_nonblock(fd))
        s = io_error(errno);
    if (!s) {
        sys::close(fd);
        return s;
    }
    in->fd = fd;
    in->size = static_cast<int64_t>(st.st_size);
    in->id = id_of(st);
    return s;
}

status input_stamp(const input_file &in, file_stamp *out) {
    struct stat st {};
    if (sys::fstat(in.fd, &st) == -1) return io_error(errno);
    auto ns = [](const timespec &t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
    };
    *out = file_stamp{static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
    return success();
}

void close_input(input_file *in) {
    if (in->fd != -1) sys::close(in->fd);  // an input: nothing was written to lose
    in->fd = -1;
}

status read_upto(const input_file &in, uint64_t offset, std::span<uint8_t> buf, size_t *got) {
    size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = sys::pread(in.fd, buf.data() + done, buf.size() - done,
                               static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error(errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    *got = done;
    return success();
}

status read_into_slots(const input_file &in, std::span<uint8_t> img) {
    // preadv straight into the 256-byte slots: no second copy of the data.
    constexpr size_t maxIov = 1024;
    const uint64_t total = static_cast<uint64_t>(in.size);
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
        ssize_t n = sys::preadv(in.fd, iov.data(), static_cast<int>(iov.size()),
                                static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error(errno);
        if (n == 0) return failure(fault::io, ended_early(done, total));
        done += static_cast<uint64_t>(n);
    }
    if (const size_t used = static_cast<size_t>(total % 256); used != 0) {
        std::span<uint8_t> tail = img.last(260).subspan(used, 256 - used);
        std::fill(tail.begin(), tail.end(), uint8_t{0xFF});
    }
    return success();
}

status output_open(output_file *out, const char *name, output_kind kind,
                   std::span<const file_id> inputs) {
    *out = output_file{};
    out->name = name;
    if (out->name.empty() || out->name.back() == '/')
        return io_error(out->name.empty() ? ENOENT : EISDIR);
    const forbidden_files refuse = forbidden(inputs);
    struct stat st {};
    bool exists = false;
    if (status s = look_up(name, &st, &exists); !s) return s;
    if (const char *why = exists ? refusal(refuse, id_of(st)) : nullptr) return failure(fault::refused, why);
    if (exists && S_ISDIR(st.st_mode)) return failure(fault::not_regular, "Is a directory");
    if (exists && !S_ISREG(st.st_mode)) {
        if (kind == output_kind::key) return failure(fault::not_regular, "not a regular file");
        return open_direct(out, refuse);
    }
    // A regular file the user may not write is not replaced behind his back.
    if (exists && sys::faccessat_w(name) != 0) return io_error(errno);

    // Images without key material: a new one gets 0666 less the umask, a
    // replaced one keeps its permissions. Key material: 0600.
    mode_t createMode = 0600;
    out->finalMode = 0600;
    if (kind == output_kind::image) {
        createMode = exists ? 0600 : 0666;
        out->finalMode = exists ? static_cast<int>(st.st_mode & 0777) : -1;
    }
    out->fd = create_temporary(out->name, createMode, &out->temp);
    if (out->fd == -1) {
        const int err = errno;
        out->temp.clear();
        return io_error(err);
    }
    out->slot = cleanup_register(out->temp);
    return success();
}

status output_write(output_file *out, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = sys::write(out->fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return io_error(n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    return success();
}

status output_finish(output_file *out) {
    status s = success();
    if (!out->temp.empty() &&
        ((out->finalMode >= 0 && sys::fchmod(out->fd, static_cast<mode_t>(out->finalMode)) != 0) ||
         sys::fsync(out->fd) != 0))
        s = io_error(errno);
    if (!close_checked(&out->fd) && s) s = io_error(errno);
    if (!s) output_discard(out);
    return s;
}

status output_publish(output_file *out) {
    if (out->temp.empty()) return success();
    int err = 0;
    {
        cleanup_signals_blocked blocked;
        if (sys::rename(out->temp.c_str(), out->name.c_str()) == 0) {
            cleanup_release(out->slot);
            out->slot = -1;
            out->temp.clear();
        } else {
            err = errno;
        }
    }
    if (err != 0) {
        output_discard(out);
        return io_error(err);
    }
    // The rename itself must survive a power loss.
    const std::string folder = folder_of(out->name);
    int dir = sys::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    status s = success();
    if (dir == -1 || (sys::fsync(dir) != 0 && errno != EINVAL)) s = io_error(errno);
    if (dir != -1) sys::close(dir);
    return s;
}

void output_discard(output_file *out) {
    if (out->fd != -1) sys::close(out->fd);
    out->fd = -1;
    if (!out->temp.empty()) sys::unlink(out->temp.c_str());
    out->temp.clear();
    cleanup_release(out->slot);
    out->slot = -1;
}
