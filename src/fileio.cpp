// The one module that touches the file system: every call is checked.
#include "fileio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <vector>

namespace {

// The names of the temporary files being written, for the signal handler
// to remove: the process's one piece of global mutable state. Two slots, for
// the key file and the disable-secure file written as a pair. A slot is
// only written with the cleanup signals blocked, so the handler never sees
// half a name.
constexpr size_t cleanupSlots = 2;
char tempNames[cleanupSlots][PATH_MAX];

constexpr std::array<int, 3> cleanupSignals = {SIGINT, SIGTERM, SIGHUP};

// Blocks the cleanup signals for as long as it lives.
struct signals_blocked {
    sigset_t old{};
    signals_blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : cleanupSignals) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~signals_blocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;
};

// Removes the temporary files, then ends the process as the signal would
// (the handler was installed with SA_RESETHAND | SA_NODEFER). Calls only
// async-signal-safe functions.
extern "C" void remove_temporaries(int sig) {
    const int saved = errno;
    for (char *name : tempNames)
        if (name[0] != '\0') unlink(name);
    errno = saved;
    raise(sig);
}

int cleanup_register(const std::string &name) {
    if (name.size() >= PATH_MAX) return -1;
    signals_blocked blocked;
    for (size_t i = 0; i < cleanupSlots; ++i) {
        if (tempNames[i][0] != '\0') continue;
        std::memcpy(tempNames[i], name.c_str(), name.size() + 1);
        return static_cast<int>(i);
    }
    return -1;
}

void cleanup_release(int slot) {
    if (slot < 0) return;
    signals_blocked blocked;
    tempNames[slot][0] = '\0';
}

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

bool close_checked(int *fd) {
    if (*fd == -1) return true;
    // A close that fails with EINTR has still released the descriptor.
    const bool ok = close(*fd) == 0 || errno == EINTR;
    *fd = -1;
    return ok;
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

// The files an output may not be: the inputs of the run, and standard
// output and standard error where they are a regular file, a FIFO or a
// socket, whose bytes would be mixed with the messages. Terminals and other
// devices are left out, so /dev/null stays writable.
struct forbidden_files {
    std::span<const file_id> inputs;
    file_id stdStreams[2];
};

forbidden_files forbidden(std::span<const file_id> inputs) {
    forbidden_files f{inputs, {}};
    for (int fd : {1, 2}) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) ||
                                    S_ISSOCK(st.st_mode)))
            f.stdStreams[fd - 1] = file_id{true, st.st_dev, st.st_ino};
    }
    return f;
}

// Why st may not be written, or nullptr.
const char *refusal(const forbidden_files &f, const struct stat &st) {
    if (std::any_of(f.inputs.begin(), f.inputs.end(),
                    [&st](const file_id &id) { return same_file(id, st); }))
        return "it is also an input of this run";
    if (same_file(f.stdStreams[0], st)) return "it is also the standard output of this run";
    if (same_file(f.stdStreams[1], st)) return "it is also the standard error of this run";
    return nullptr;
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
    std::string base = name.substr(folder.size()).substr(0, 200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<uint8_t, 12> rnd{};
        ssize_t got = getrandom(rnd.data(), rnd.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(rnd.size())) {
            if (got >= 0) errno = EIO;
            return -1;
        }
        std::string suffix;
        for (uint8_t b : rnd) suffix += digits[b % 36];
        *temp = folder + base + ".sblimage-tmp-" + suffix;
        int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd != -1 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Opens an existing non-regular destination for writing as it is.
bool open_direct(output_file *out, const char *name, const forbidden_files &refuse,
                 std::string *reason, bool *refused) {
    // O_NONBLOCK: a FIFO nobody reads fails with ENXIO instead of hanging.
    int fd = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        *reason = errno == ENXIO ? "FIFO without a reader" : std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) == -1 || S_ISREG(st.st_mode) || !clear_nonblock(fd)) {
        // A regular file put there since it was looked at is not written.
        *reason = S_ISREG(st.st_mode) ? "the file changed while it was opened"
                                      : std::strerror(errno);
        close(fd);
        return false;
    }
    if (const char *why = refusal(refuse, st)) {
        *reason = why;
        *refused = true;
        close(fd);
        return false;
    }
    out->fd = fd;
    return true;
}

}  // namespace

output_file::output_file(output_file &&other) noexcept { *this = std::move(other); }

output_file &output_file::operator=(output_file &&other) noexcept {
    if (this != &other) {
        output_discard(this);
        name = std::move(other.name);
        temp = std::move(other.temp);
        fd = other.fd;
        slot = other.slot;
        finalMode = other.finalMode;
        secret = other.secret;
        other.temp.clear();
        other.fd = -1;
        other.slot = -1;
    }
    return *this;
}

output_file::~output_file() { output_discard(this); }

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

bool output_open(output_file *out, const char *name, output_kind kind,
                 std::span<const file_id> inputs, std::string *reason, bool *refused) {
    *refused = false;
    output_discard(out);
    *out = output_file{};
    out->name = name;
    out->secret = kind != output_kind::image;
    if (out->name.empty() || out->name.back() == '/') {
        *reason = std::strerror(out->name.empty() ? ENOENT : EISDIR);
        return false;
    }
    const forbidden_files refuse = forbidden(inputs);

    // What the name is now: nothing, or (through any link) a file. A link
    // that may not be followed (another user's, in a sticky folder where
    // the system protects links) is replaced like a link to nothing.
    struct stat st {};
    bool exists = stat(name, &st) == 0;
    if (!exists && errno == EACCES && lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = ENOENT;
    }
    if (!exists && errno != ENOENT) {
        *reason = std::strerror(errno);
        return false;
    }
    const char *why = exists ? refusal(refuse, st) : nullptr;
    if (why != nullptr) {
        *reason = why;
        *refused = true;
        return false;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        *reason = "Is a directory";
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        if (kind == output_kind::key) {
            *reason = "not a regular file";
            return false;
        }
        return open_direct(out, name, refuse, reason, refused);
    }
    // A regular file the user may not write is not replaced behind his back.
    if (exists && faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) {
        *reason = std::strerror(errno);
        return false;
    }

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
        *reason = std::strerror(errno);
        out->temp.clear();
        return false;
    }
    out->slot = cleanup_register(out->temp);
    return true;
}

bool output_write(output_file *out, std::span<const uint8_t> data, std::string *reason) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(out->fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *reason = std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool output_finish(output_file *out, std::string *reason) {
    bool ok = true;
    if (!out->temp.empty()) {
        ok = (out->finalMode < 0 || fchmod(out->fd, static_cast<mode_t>(out->finalMode)) == 0) &&
             fsync(out->fd) == 0;
    }
    if (!ok) *reason = std::strerror(errno);
    if (!close_checked(&out->fd) && ok) {
        *reason = std::strerror(errno);
        ok = false;
    }
    if (!ok) output_discard(out);
    return ok;
}

bool output_publish(output_file *out, std::string *reason) {
    if (out->temp.empty()) return true;
    bool renamed;
    {
        signals_blocked blocked;
        renamed = rename(out->temp.c_str(), out->name.c_str()) == 0;
        if (renamed) {
            cleanup_release(out->slot);
            out->slot = -1;
            out->temp.clear();
        }
    }
    if (!renamed) {
        *reason = std::strerror(errno);
        output_discard(out);
        return false;
    }
    // The rename itself must survive a power loss.
    const std::string folder = folder_of(out->name);
    int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = dir != -1 && (fsync(dir) == 0 || errno == EINVAL);
    if (!ok) *reason = std::strerror(errno);
    if (dir != -1) close(dir);
    return ok;
}

bool output_commit(output_file *out, std::string *reason) {
    return output_finish(out, reason) && output_publish(out, reason);
}

void output_discard(output_file *out) {
    if (out->fd != -1) close(out->fd);
    out->fd = -1;
    if (!out->temp.empty()) unlink(out->temp.c_str());
    out->temp.clear();
    cleanup_release(out->slot);
    out->slot = -1;
}

bool write_output(output_file *out, std::span<const uint8_t> data) {
    std::string reason;
    if (!output_write(out, data, &reason) || !output_finish(out, &reason)) {
        output_discard(out);
        std::fprintf(err_stream(), "ERROR: Can't write output file %s: %s\n", out->name.c_str(),
                     reason.c_str());
        return false;
    }
    if (!output_publish(out, &reason)) {
        std::fprintf(err_stream(), "ERROR: Can't close output file %s: %s\n", out->name.c_str(),
                     reason.c_str());
        return false;
    }
    return true;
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

void close_input(FILE **fp) {
    if (*fp != nullptr) std::fclose(*fp);
    *fp = nullptr;
}

FILE *err_stream() {
    std::fflush(stdout);
    return stderr;
}

void process_start() {
    // Descriptors 0..2 that are closed get /dev/null, so that no file opened
    // later takes their place and receives messages.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened != -1 && opened != fd) close(opened);  // cannot happen: lowest free first
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = remove_temporaries;
    sigemptyset(&sa.sa_mask);
    for (int s : cleanupSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    for (int s : cleanupSignals) {
        struct sigaction old {};
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(s, &sa, nullptr);
    }
}

void process_protect_secrets() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit none {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}
