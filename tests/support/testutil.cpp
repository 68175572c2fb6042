// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
#include "support/testutil.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwctype>
#include <random>
#include <thread>
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testutil {

// Splits the configured command at the \037 bytes once, on first use. With "a\037bc" the first
// find gives 1 and the word "a"; the next finds nothing, so std::min takes the end and gives "bc".
// An empty word between two separators is kept, one after a last separator is not. No words at all
// means that programs are started directly.
const std::vector<std::string> &emulator() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        const std::string joined = SBLIMAGE_EMULATOR;
        for (size_t at = 0; at < joined.size();) {
            const size_t end = std::min(joined.find('\037', at), joined.size());
            w.push_back(joined.substr(at, end - at));
            at = end + 1;
        }
        return w;
    }();
    return words;
}

#ifndef _WIN32
namespace {

// A 0755 folder removed with its contents when the test program ends.
struct PublicDir {
    std::string path;
    PublicDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sblimage-bin-XXXXXX").string();
        // mkdtemp writes the final name into tmpl and makes the folder 0700, so the chmod is what
        // lets other users reach the programs in it.
        if (mkdtemp(tmpl.data()) == nullptr || chmod(tmpl.c_str(), 0755) != 0)
            throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~PublicDir() {
        // The error_code form keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    PublicDir(const PublicDir &) = delete;
    PublicDir &operator=(const PublicDir &) = delete;
};

// The folder of the programs' copies that any user may run.
const std::string &public_dir() {
    static const PublicDir dir;
    return dir.path;
}

}  // namespace

// The test build of one of the build's programs.
std::string fault_build_of(const std::string &program) {
#if defined(SBLIMAGE_FAULTS_EXE) && defined(SBLIMAGE_INSPECT_FAULTS_EXE)
    // The paths are compared as exact text, so a copy made by public_tool() is not recognised and
    // ends in the exception below.
    if (program == SBLIMAGE_EXE) return SBLIMAGE_FAULTS_EXE;
    if (program == SBLIMAGE_INSPECT_EXE) return SBLIMAGE_INSPECT_FAULTS_EXE;
#endif
    throw std::runtime_error("no test build of " + program);
}

// Starts the program with args as its whole argv, args[0] included, and collects its output until
// both pipes end or the time is up. Setup failures in the parent throw; failures in the child show
// up as exit status 125, 126 or 127.
RunResult run(const std::string &given, const std::vector<std::string> &args,
              const RunOptions &opt) {
    const std::string program = opt.faultBuild ? fault_build_of(given) : given;
    // The build's own programs run through the emulator, if there is one.
    std::string exe = program;
    std::vector<std::string> argWords = args;
    std::vector<std::string> envWords = opt.env;
    // public_dir() is asked only when there is an emulator, so the folder is not made just for
    // this test.
    const bool ours = program.rfind(SBLIMAGE_BINARY_DIR, 0) == 0 ||
                      (!emulator().empty() && program.rfind(public_dir(), 0) == 0);
    if (!emulator().empty() && ours) {
        exe = emulator().front();
        argWords = emulator();
        if (SBLIMAGE_EMULATOR_QEMU) {
            // With emulator words {"/q"}, program "/b/p", args {"p", "x"} and env {"A=1"}, the
            // command becomes /q -0 p -E A=1 /b/p x. The variables go through -E and envWords is
            // emptied, so they reach the program without changing the emulator's own environment.
            if (!args.empty()) argWords.insert(argWords.end(), {"-0", args.front()});
            for (const std::string &e : opt.env) argWords.insert(argWords.end(), {"-E", e});
            envWords.clear();
        } else if (SBLIMAGE_EMULATOR_LOADER && !args.empty()) {
            argWords.insert(argWords.end(), {"--argv0", args.front()});  // the dynamic loader's
        }
        argWords.push_back(program);
        // args[0] is left out here: it was passed by an option above, or the emulator chooses the
        // program's argv[0].
        if (!args.empty()) argWords.insert(argWords.end(), args.begin() + 1, args.end());
    }
    int outPipe[2], errPipe[2];
    // O_CLOEXEC closes the original pipe ends at exec. The dup2 copies on 1 and 2 do not carry the
    // flag, so the program is left with just those.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // The child leaves only through execv or _exit. A normal exit or an exception would run the
    // test program's own cleanup in the child, and the PublicDir destructor would then remove a
    // folder the parent still uses.
    if (pid == 0) {
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        umask(static_cast<mode_t>(opt.umask));
        if (opt.fileSizeLimit >= 0) {
            signal(SIGXFSZ, SIG_DFL);  // the program under test must ignore it itself
            // Soft and hard limit are equal, so an unprivileged program cannot raise the limit
            // again.
            struct rlimit rl {static_cast<rlim_t>(opt.fileSizeLimit), static_cast<rlim_t>(opt.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        if (opt.memoryLimit >= 0) {
            struct rlimit rl {static_cast<rlim_t>(opt.memoryLimit), static_cast<rlim_t>(opt.memoryLimit)};
            setrlimit(RLIMIT_AS, &rl);
        }
        // putenv keeps the pointer instead of copying the text; envWords stays alive until execv,
        // which passes the changed environment on.
        for (const std::string &e : envWords) putenv(const_cast<char *>(e.c_str()));
        if (opt.uid >= 0) {
            const gid_t gid = static_cast<gid_t>(opt.uid);
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. The user number serves as the group number too, as in give_to.
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
                setuid(static_cast<uid_t>(opt.uid)) != 0)
                _exit(125);
        }
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outPipe[1], 1);
        dup2(opt.merged ? outPipe[1] : errPipe[1], 2);
        // Closing comes after the dup2 calls, so the program really starts without that
        // descriptor, and the next file it opens may get the number.
        if (opt.closeStdout) close(1);
        if (opt.closeStderr) close(2);
        std::vector<char *> argv;
        for (const std::string &a : argWords) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or the reads below would never see the
    // end of the output.
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult r;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int openCount = 2;
    bool killed = false;
    // The loop ends when both pipes have ended, not when the child exits, so a process that
    // inherited a pipe and outlives the child keeps it running up to the timeout.
    while (openCount > 0) {
        if (opt.killWhen && !killed && opt.killWhen()) {
            kill(pid, opt.killSignal);
            killed = true;
        }
        double left = opt.timeout - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            r.timedOut = true;
            break;
        }
        // While killWhen is still pending, poll wakes every 2 ms so that the condition is asked
        // again. Otherwise it waits for the time left, plus 1 ms so that a rest of 0.4 ms does not
        // become a wait of 0 and a busy loop.
        const int wait = opt.killWhen && !killed ? 2 : static_cast<int>(left * 1000) + 1;
        int n = poll(fds, 2, wait);
        // After an interrupted poll the revents fields are not to be relied on, so the loop starts
        // over.
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come while data is still in the pipe, so reading goes on until read
            // returns 0. Setting fd to -1 then makes poll skip the entry.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --openCount;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    int st = 0;
    // This cannot hang after a timeout, because SIGKILL has been sent by then. The child must be
    // reaped in any case, or it would stay a zombie.
    waitpid(pid, &st, 0);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Exit status 3 gives 3 and death by SIGKILL (9) gives 1009; exit statuses end at 255, so the
    // two ranges never meet.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    return r;
}

bool is_root() { return geteuid() == 0; }

namespace {

std::string copy_public(const char *from, const char *name) {
    const std::string to = public_dir() + "/" + name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    // copy_file carries over the mode of the source, which may shut other users out.
    if (chmod(to.c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
    return to;
}

}  // namespace

const std::string &public_tool() {
    // The static makes the copy once per test program; later calls return the same path.
    static const std::string path = copy_public(SBLIMAGE_EXE, "sblimage");
    return path;
}

const std::string &public_inspect() {
    static const std::string path = copy_public(SBLIMAGE_INSPECT_EXE, "sblimage-inspect");
    return path;
}

// Gives path, and all that is below it if it is a folder, to the user and to the group of the same
// number. Only root can do this, so for other users it quietly does nothing.
void give_to(const std::string &path, int user) {
    if (!is_root()) return;
    const auto id = static_cast<uid_t>(user);
    // lchown changes a symbolic link itself and not the file it points to.
    if (lchown(path.c_str(), id, id) != 0) throw std::runtime_error("chown failed: " + path);
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is not walked and nothing
    // outside the tree changes owner.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
    for (const auto &e : std::filesystem::recursive_directory_iterator(path))
        if (lchown(e.path().c_str(), id, id) != 0)
            throw std::runtime_error("chown failed: " + e.path().string());
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sblimage-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Give back permissions that a test took away, so everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder only on the following increment, so the chmod comes in time
        // to make it readable. Links are left out because chmod follows them and would change a
        // folder elsewhere.
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
}

#endif  // !_WIN32

#ifdef _WIN32
namespace {

std::wstring widen(const std::string &s) {
    // MultiByteToWideChar treats a length of 0 as an error, so the empty string is answered here.
    // For others, the first call gives the length and the second converts.
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// One argument quoted as CommandLineToArgvW and the C library read it back.
void append_quoted(std::wstring *line, const std::wstring &arg) {
    // Backslashes are literal when no quote follows them, so such an argument can stay bare. An
    // empty one needs the quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        *line += arg;
        return;
    }
    *line += L'"';
    // Counts backslashes not written yet, since how many to write depends on the character after
    // them.
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Before a quote, n backslashes become 2n+1: the pairs read back as n and the odd one
        // escapes the quote. So a\"b is written as "a\\\"b".
        if (c == L'"') line->append(2 * slashes + 1, L'\\');
        else line->append(slashes, L'\\');
        slashes = 0;
        *line += c;
    }
    line->append(2 * slashes, L'\\');
    *line += L'"';
}

// The environment block of this process with the NAME=VALUE entries of
// extra put in or replacing the entries of the same name.
std::wstring environment_with(const std::vector<std::string> &extra) {
    std::vector<std::wstring> entries;
    if (wchar_t *block = GetEnvironmentStringsW()) {
        // The block is a run of NUL-terminated entries that ends with an empty one, such as A=1,
        // NUL, B=2, NUL, NUL.
        for (const wchar_t *p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    auto name_of = [](const std::wstring &e) {
        // The search starts at 1 because Windows keeps entries such as =C:=C:\dir, whose names
        // begin with an equals sign. Names are upper-cased since Windows ignores case there: Path
        // and PATH are one variable.
        std::wstring n = e.substr(0, e.find(L'=', 1));
        for (wchar_t &c : n) c = static_cast<wchar_t>(std::towupper(c));
        return n;
    };
    for (const std::string &e : extra) {
        const std::wstring w = widen(e);
        // Entries added earlier from extra are erased too, so the last of several with the same
        // name wins.
        std::erase_if(entries, [&](const std::wstring &old) { return name_of(old) == name_of(w); });
        entries.push_back(w);
    }
    std::wstring block;
    for (const std::wstring &e : entries) block += e + L'\0';
    block += L'\0';
    return block;
}

// Reads everything from h into *sink until the pipe's writers are gone.
void drain(HANDLE h, std::string *sink) {
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) sink->append(buf, got);
}

// Owns one handle and closes it once. Copying is ruled out because two owners would close it
// twice, and both null and INVALID_HANDLE_VALUE count as empty, as Windows calls use either for
// failure.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

void make_pipe(Handle *read, Handle *write) {
    // The TRUE makes both ends inheritable; the read end is then taken out again, so that the
    // child gets the write end only.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read->h, &write->h, &sa, 0) ||
        !SetHandleInformation(read->h, HANDLE_FLAG_INHERIT, 0))
        throw std::runtime_error("CreatePipe failed");
}

// A new folder with a random name under the system's temporary folder.
std::filesystem::path make_temp_dir(const char *prefix) {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path p = base / (prefix + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns true only for a folder it has just made, so one that already
        // exists is never shared; another name is tried instead, up to 100 times.
        if (std::filesystem::create_directory(p, ec)) return p;
    }
    throw std::runtime_error("cannot make a temporary folder");
}

}  // namespace

// Joins args into one command line and starts program by its path, so args[0] is only what the
// program sees as its name. Two threads collect the output while this one watches the process, the
// timeout and killWhen.
RunResult run(const std::string &program, const std::vector<std::string> &args,
              const RunOptions &opt) {
    std::wstring line;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i != 0) line += L' ';
        append_quoted(&line, widen(args[i]));
    }
    Handle outRead, outWrite, errRead, errWrite, in;
    make_pipe(&outRead, &outWrite);
    if (!opt.merged) make_pipe(&errRead, &errWrite);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // The handle must be inheritable, like the pipe ends, for the child to be able to use it as
    // its input.
    in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in.h;
    si.hStdOutput = opt.closeStdout ? nullptr : outWrite.h;
    si.hStdError = opt.closeStderr ? nullptr : opt.merged ? outWrite.h : errWrite.h;
    const std::wstring env = environment_with(opt.env);
    const std::wstring exe = widen(program), cwd = widen(opt.cwd);
    PROCESS_INFORMATION pi{};
    auto start = std::chrono::steady_clock::now();
    // Wine now and then fails to start a process with ERROR_INTERNAL_ERROR
    // under load; the program never ran then, so starting it again is safe.
    bool started = false;
    DWORD err = 0;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        // CreateProcessW may write into the command line, so it gets the buffer of line itself.
        // The new process group lets a later CTRL_BREAK reach the child without reaching the test
        // program.
        started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                                 const_cast<wchar_t *>(env.c_str()),
                                 cwd.empty() ? nullptr : cwd.c_str(), &si, &pi) != 0;
        // Fetched at once, before another call can replace the last error.
        err = started ? 0 : GetLastError();
        if (!started && err != ERROR_INTERNAL_ERROR) break;
        if (!started) Sleep(200);
    }
    if (!started)
        throw std::runtime_error("CreateProcessW failed for " + program + ": error " +
                                 std::to_string(err));
    Handle process, thread;
    process.h = pi.hProcess;
    thread.h = pi.hThread;
    // Only the child holds the write ends now: the reads end with it.
    outWrite.reset();
    errWrite.reset();
    RunResult r;
    // Each pipe has its own reader, since a child that fills one pipe while only the other is
    // being read would block for ever.
    std::thread outReader(drain, outRead.h, &r.out);
    std::thread errReader;
    if (!opt.merged) errReader = std::thread(drain, errRead.h, &r.err);
    bool killed = false;
    for (;;) {
        if (opt.killWhen && !killed && opt.killWhen()) {
            // CTRL_BREAK can be handled by the program, much like a signal; a killSignal of 0 ends
            // it at once with exit code 1.
            if (opt.killSignal != 0) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId);
            else TerminateProcess(process.h, 1);
            killed = true;
        }
        const double left =
            opt.timeout - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (left <= 0) {
            TerminateProcess(process.h, 1);
            r.timedOut = true;
            break;
        }
        // The short wait keeps asking killWhen, and the extra millisecond rounds the time left up,
        // so that it never becomes a wait of 0.
        const DWORD wait = opt.killWhen && !killed ? 2 : static_cast<DWORD>(left * 1000) + 1;
        if (WaitForSingleObject(process.h, wait) == WAIT_OBJECT_0) break;
    }
    // TerminateProcess returns before the process is gone, so the exit code may be read only after
    // this wait.
    WaitForSingleObject(process.h, INFINITE);
    outReader.join();
    if (errReader.joinable()) errReader.join();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    DWORD code = 0;
    // For example, -2 arrives as 0xFFFFFFFE and gives 254, while 0xC0000005 keeps its low 16 bits
    // and gives 1005.
    GetExitCodeProcess(process.h, &code);
    // Exit codes of -1..-255 (returned from main) are the statuses 1..255 a
    // POSIX shell sees; an NTSTATUS such as an access violation is 1000 and
    // up, where a signal would be.
    if (code <= 255) r.status = static_cast<int>(code);
    else if (code >= 0xFFFFFF00u) r.status = static_cast<int>(code & 0xFFu);
    else r.status = 1000 + static_cast<int>(code & 0xFFFFu);
    return r;
}

bool is_root() { return false; }

namespace {

// A folder removed with its contents when the test program ends.
struct PublicDir {
    std::filesystem::path path = make_temp_dir("sblimage-bin-");
    ~PublicDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::string copy_public(const char *from, const char *name) {
    static const PublicDir dir;
    // The folder is a static inside this function, so the copies of both programs share it and
    // stay until the test program ends.
    const std::filesystem::path to = dir.path / (std::string(name) + ".exe");
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to.string();
}

}  // namespace

const std::string &public_tool() {
    static const std::string path = copy_public(SBLIMAGE_EXE, "sblimage");
    return path;
}

const std::string &public_inspect() {
    static const std::string path = copy_public(SBLIMAGE_INSPECT_EXE, "sblimage-inspect");
    return path;
}

// Does nothing, which matches is_root() being false here.
void give_to(const std::string &, int) {}

TempDir::TempDir() : path_(make_temp_dir("sblimage-test-")) {}

TempDir::~TempDir() {
    std::error_code ec;
    // Give back what a test took away (the read-only attribute), so that
    // everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(path_, ec);
}
#endif  // _WIN32

// Puts the program name in front, so args holds only the real arguments, unlike the args of run().
RunResult run_tool(const std::vector<std::string> &args, const RunOptions &opt) {
    std::vector<std::string> full{"sblimage"};
    full.insert(full.end(), args.begin(), args.end());
    return run(SBLIMAGE_EXE, full, opt);
}

Bytes read_file(const std::string &path) {
    // Binary mode matters on Windows, where text mode would change line ends and stop at a 0x1A
    // byte.
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    // One check covers both steps, because a stream that failed to open refuses the write as well.
    if (!f) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string &path) {
#ifdef _WIN32
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
#else
    // lstat looks at the link itself, so a dangling symbolic link counts as existing.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
#endif
}

// Makes one level only, and returns false if the folder is already there or its parent is missing.
bool make_dir(const std::string &path) {
#ifdef _WIN32
    std::error_code ec;
    return std::filesystem::create_directory(path, ec);
#else
    return mkdir(path.c_str(), 0700) == 0;
#endif
}

uint32_t le32(const Bytes &b, size_t off) {
    // Bytes 78 56 34 12 give 0x12345678. The casts come before the shifts because a byte would
    // otherwise be promoted to a signed int, and at() throws when the word runs past the end.
    return static_cast<uint32_t>(b.at(off)) | static_cast<uint32_t>(b.at(off + 1)) << 8 |
           static_cast<uint32_t>(b.at(off + 2)) << 16 | static_cast<uint32_t>(b.at(off + 3)) << 24;
}

void put_le32(Bytes &b, size_t off, uint32_t v) {
    // Overwrites bytes that exist: at() throws instead of making b longer.
    for (size_t i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    // The i >> 8 term keeps 256-byte blocks apart: 13 * 256 is a multiple of 256, so without it
    // every block would be the same. With seed 0, b[0] is 0 and b[256] is 1.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return b;
}

Bytes make_app(size_t size, uint32_t version, uint32_t revision, uint32_t marker) {
    Bytes app(size);
    // The generator starts from the size alone, so the same size gives the same filler in every
    // run.
    uint32_t s = 0x2545F491u ^ static_cast<uint32_t>(size);
    for (auto &b : app) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<uint8_t>(s);
    }
    // Written little-endian from offset 192: marker at 192, zeros from 196 to 207, version at 208,
    // revision at 212. The size check cuts this short for small apps, so 200 bytes hold just the
    // marker and one zero word.
    const uint32_t words[6] = {marker, 0, 0, 0, version, revision};
    for (size_t i = 0; i < 24 && 192 + i < size; ++i)
        app[192 + i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    return app;
}

// Bitwise CRC-32 with the reflected polynomial, slow but without tables. Starting from crc 0, the
// text "123456789" gives 0xCBF43926. As the value is inverted on entry and on return, passing an
// earlier result as crc continues over the next piece.
uint32_t ref_crc32(const uint8_t *data, size_t len, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

Bytes ref_blocked(const Bytes &app) {
    // Rounds up to whole 256-byte blocks: 300 bytes give n = 2 and a = 512, and the output is 520
    // bytes with a CRC after each block. An empty app gives an empty result.
    const size_t n = (app.size() + 255) / 256, a = n * 256;
    Bytes data(a, 0xFF);
    for (size_t i = 0; i < app.size(); ++i) data[i] = app[i];
    // As a is a multiple of 256, this is false only for an empty app.
    if (a >= 216) {
        // The words at 196 and 200 must be set before the CRC is taken, since it covers them. The
        // four bytes at 204 hold the CRC itself and are left out.
        put_le32(data, 196, 0);
        put_le32(data, 200, a > 32768 ? 32768 : static_cast<uint32_t>(a));
        put_le32(data, 204, 0xFFFFFFFF);
        Bytes covered(data.begin(), data.begin() + 204);
        covered.insert(covered.end(), data.begin() + 208, data.end());
        put_le32(data, 204, ref_crc32(covered));
    }
    Bytes out;
    for (size_t k = 0; k < n; ++k) {
        Bytes block(data.begin() + static_cast<long>(256 * k), data.begin() + static_cast<long>(256 * k + 256));
        out.insert(out.end(), block.begin(), block.end());
        // Taken after the header words were changed, so the CRC of the first block matches the
        // bytes that go out.
        uint32_t c = ref_crc32(block);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(c >> (8 * i)));
    }
    return out;
}

// Builds an 8192-byte region filled with 0xFF, with sbl at its start, and puts the padded app
// behind it. sbl must not be longer than the region, and modes 1 and 3 need a key of at least 64
// bytes. An empty app makes the first put_le32 into img throw.
Bytes ref_factory(const Bytes &sbl, const Bytes &key, int mode, const Bytes &app) {
    Bytes region(8192, 0xFF);
    std::copy(sbl.begin(), sbl.end(), region.begin());
    if (mode == 1 || mode == 3) {
        std::copy(key.begin(), key.begin() + 64, region.begin() + 512);
        put_le32(region, 764, mode == 1 ? 0x43218765u : 0xF00D5BADu);
    }
    const size_t a = (app.size() + 255) / 256 * 256;
    Bytes img = app;
    img.resize(a, 0xFF);
    // At most the first 32768 bytes are covered. An app of 40000 bytes is padded to 40192, crcLen
    // is 32768, and the CRC runs over 32764 bytes because its own four are skipped.
    const uint32_t crcLen = a > 32768 ? 32768 : static_cast<uint32_t>(a);
    put_le32(img, 196, 0);
    put_le32(img, 200, crcLen);
    Bytes covered(img.begin(), img.begin() + 204);
    covered.insert(covered.end(), img.begin() + 208, img.begin() + crcLen);
    put_le32(img, 204, ref_crc32(covered));
    region.insert(region.end(), img.begin(), img.end());
    return region;
}

std::string hex8(uint32_t v) {
    char b[16];
    // Two characters, eight digits and the NUL take 11 of the 16 bytes; 42 gives 0x0000002a.
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

#ifndef _WIN32
FifoReader::FifoReader(const std::string &path) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    // O_NONBLOCK lets the open return before there is a writer. With the read end open before the
    // constructor returns, a writer that opens the pipe later does not have to wait for a reader.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd_ < 0) return;
    reader_ = std::thread([this] {
        uint8_t buf[4096];
        // Each wait lasts at most 20 seconds, so the thread ends, and finish() returns, even if no
        // writer comes.
        for (pollfd p{fd_, POLLIN, 0}; poll(&p, 1, 20000) > 0; p.revents = 0) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            // A read of 0 means that the last writer has closed the pipe; EAGAIN only means that
            // there is nothing to read yet.
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
            if (n > 0) got_.insert(got_.end(), buf, buf + n);
        }
    });
}

// The thread must be joined here, since destroying a std::thread that is still joinable ends the
// program.
FifoReader::~FifoReader() { (void)finish(); }

Bytes FifoReader::finish() {
    // The join comes first: the thread still uses fd_ and fills got_ without a lock. Calling
    // finish() again is fine and returns the same bytes.
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return got_;
}
#endif

}  // namespace testutil
