// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Shared helpers of the tests: running the built tool, temporary folders,
// fixtures, and an independent bitwise CRC-32 to check the tool against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

using Bytes = std::vector<uint8_t>;

struct RunResult {
    int status = -1;        // exit code 0..255, or 1000 + signal number
    std::string out;        // standard output, byte for byte
    std::string err;        // standard error, byte for byte
    double seconds = 0;     // wall time of the run
    bool timedOut = false;  // killed after RunOptions::timeout
};

struct RunOptions {
    std::string cwd;                 // working directory; empty: the test's own
    std::vector<std::string> env;    // extra NAME=VALUE entries
    long long fileSizeLimit = -1;    // RLIMIT_FSIZE in bytes; SIGXFSZ at its default
    unsigned umask = 022;
    double timeout = 30;             // seconds before the child is killed
    long long memoryLimit = -1;      // RLIMIT_AS in bytes
    int uid = -1;                    // run as this user and group (from root)
    bool merged = false;             // standard error into standard output's pipe
    bool closeStdout = false;        // start with descriptor 1 closed
    bool closeStderr = false;        // start with descriptor 2 closed
    // Run the program's test build (POSIX), whose system calls go through
    // the stand-in that the environment's SBLTEST_ entries drive
    // (support/program_faults.cpp).
    bool faultBuild = false;
    // Polled while the child runs; the first time it returns true the child
    // gets killSignal.
    std::function<bool()> killWhen;
    int killSignal = 0;

    RunOptions &in(const std::filesystem::path &dir) { cwd = dir.string(); return *this; }
    RunOptions &limit(long long bytes) { fileSizeLimit = bytes; return *this; }
    RunOptions &within(double s) { timeout = s; return *this; }
    RunOptions &memory(long long bytes) { memoryLimit = bytes; return *this; }
    RunOptions &with_umask(unsigned m) { umask = m; return *this; }
    RunOptions &setenv(const std::string &entry) { env.push_back(entry); return *this; }
    RunOptions &as(int user) { uid = user; return *this; }
    RunOptions &merge() { merged = true; return *this; }
    RunOptions &fault_build() { faultBuild = true; return *this; }
    RunOptions &without_std(bool out, bool err) { closeStdout = out; closeStderr = err; return *this; }
    RunOptions &kill_when(std::function<bool()> cond, int sig) {
        killWhen = std::move(cond);
        killSignal = sig;
        return *this;
    }
};

// The cross-compiling emulator and its arguments that the build's programs
// run under; empty for a native build.
const std::vector<std::string> &emulator();

// Runs program with args (args[0] is argv[0]) and captures both streams;
// one of the build's programs goes through emulator() if there is one.
RunResult run(const std::string &program, const std::vector<std::string> &args,
              const RunOptions &opt = {});

// Runs the built sblimage; argv[0] is "sblimage".
RunResult run_tool(const std::vector<std::string> &args, const RunOptions &opt = {});

// The unprivileged user the tests run programs as when they run as root.
inline constexpr int kNobody = 65534;

// Whether the tests run as root.
bool is_root();

// Paths of copies of the built programs in a 0755 folder that any user may
// run (the build folder may sit under a 0700 home); made once per process.
const std::string &public_tool();
const std::string &public_inspect();

// Gives path and everything under it to user (a no-op unless root).
void give_to(const std::string &path, int user);

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

Bytes read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &data);
bool exists(const std::string &path);
// Makes the folder path (mode 0700 on POSIX systems); false when it cannot.
bool make_dir(const std::string &path);

uint32_t le32(const Bytes &b, size_t off);
// v as 0x and eight lower-case hex digits.
std::string hex8(uint32_t v);
void put_le32(Bytes &b, size_t off, uint32_t v);

// n bytes of a pattern that starts at seed and does not repeat every 256
// bytes, for SBLs, key files and other files the tests only need filled.
Bytes pattern(size_t n, uint8_t seed);

// An application image of size bytes: a deterministic pattern with the
// header at byte 192 (as far as it fits) holding the marker, the given
// version and revision, and crc_len/crc_value 0.
Bytes make_app(size_t size, uint32_t version = 0x00010002, uint32_t revision = 3,
               uint32_t marker = 0xFEEDA5A5);

// Bitwise CRC-32 (IEEE 802.3), written independently of the tool's.
uint32_t ref_crc32(const uint8_t *data, size_t len, uint32_t crc = 0);
inline uint32_t ref_crc32(const Bytes &b) { return ref_crc32(b.data(), b.size()); }

// The blocked image the tool must write for app, computed independently.
Bytes ref_blocked(const Bytes &app);

// The factory-style image the tool must write, computed independently: the
// SBL and 0xFF fill to 8192 bytes, in mode 1 (factory) and 3 (development)
// the key file's first 64 bytes at 512 and the mode word at 764 (mode 2: no
// key material), then app padded with 0xFF to whole 256-byte blocks with
// img_type 0, crc_len and its CRC completed.
Bytes ref_factory(const Bytes &sbl, const Bytes &key, int mode, const Bytes &app);

#ifndef _WIN32
// A FIFO made at path with its reader open before a writer comes; a thread
// reads it until the writer closes it (or 20 s pass without a byte).
class FifoReader {
  public:
    explicit FifoReader(const std::string &path);
    FifoReader(const FifoReader &) = delete;
    FifoReader &operator=(const FifoReader &) = delete;
    ~FifoReader();
    // Whether the FIFO was made and opened.
    bool ok() const { return fd_ >= 0; }
    // Waits for the reading to end and gives what was read.
    Bytes finish();

  private:
    int fd_ = -1;
    Bytes got_;
    std::thread reader_;
};
#endif

}  // namespace testutil
