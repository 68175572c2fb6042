// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Windows-only cases, in place of the POSIX-only ones: reserved device
// names, a file held open without sharing, backslash paths, a UTF-8 name
// outside the ANSI code page, a folder as output, a read-only file, and the
// DACL of a key file.
#include <gtest/gtest.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <io.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/expected_text.h"
#include "platform/process.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::run_tool;

// Wine's ntdll exports wine_get_version and the one in Windows does not, so the presence of that
// export tells them apart. GetModuleHandleW takes no reference, so nothing has to be freed. The
// tests use the answer only to skip or to word a skip, never to change an expected value.
bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The first call, with no buffer, returns the number of UTF-16 units and the second fills them in.
// The length is passed explicitly, so no terminator is counted: "\xCE\xB1" gives n = 1. An empty
// string makes both calls fail with 0 and yields an empty result.
std::wstring widen(const std::string &s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The blocked build of a 3000-byte application, as the tool must write it.
struct Folder {
    testutil::TempDir dir;
    Bytes app = testutil::make_app(3000);
    // The body runs after both members are initialised, so the folder exists by then. The folder
    // starts with app.bin alone, and the tests that count its entries rely on that.
    Folder() { testutil::write_file(dir.file("app.bin"), app); }
    // Running inside the folder lets a test pass bare names, which the tool's messages then repeat
    // as given. Each call builds new options, so a limit or a missing handle added for one run
    // does not carry over to the next.
    testutil::RunOptions here() const { return testutil::RunOptions().in(dir.path()); }
};

TEST(WindowsFiles, ReservedNamesAreTheDevices) {
    Folder f;
    // As input, a device is not a regular file, whatever its extension.
    for (const char *in : {"NUL", "aux.bin", "nul.txt"}) {
        SCOPED_TRACE(in);
        // The time limit turns a read that waits on a device into a failed check instead of a hung
        // test.
        auto r = run_tool({in, "out.bin"}, f.here().within(10));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 9);
        EXPECT_EQ(r.err, std::string("ERROR: Can't open plaintext file ") + in + ": not a regular file\n");
    }
    // CON is the console: refused when the process has one, and cannot be
    // opened when it has none (as under the test harness); never read.
    auto con = run_tool({"CON", "out.bin"}, f.here().within(10));
    EXPECT_FALSE(con.timedOut);
    EXPECT_EQ(con.status, 9);
    EXPECT_TRUE(con.err == "ERROR: Can't open plaintext file CON: not a regular file\n" ||
                con.err == "ERROR: Can't open plaintext file!\n")
        << con.err;
    // As output, NUL is written directly, as /dev/null is; nothing is made.
    auto r = run_tool({"app.bin", "NUL"}, f.here());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A key file is only ever a regular file.
    r = run_tool({"-g", "NUL"}, f.here());
    EXPECT_EQ(r.status, 255);
    // The status cannot show the refusal, because a -g run that does write its key files ends in
    // 255 too (KeyFilesHaveAnOwnerOnlyDacl). The message and the entry count below do.
    EXPECT_EQ(r.err, "ERROR OPEN [NUL]: not a regular file\r\n");
    // Counted after all the runs above, so it also shows that no refused input left an out.bin
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), {}), 1) << "only app.bin";
}

TEST(WindowsFiles, OnlyRegularFilesAreRead) {
    Folder f;
    ASSERT_TRUE(testutil::make_dir(f.dir.file("dir")));
    auto r = run_tool({"dir", "out.bin"}, f.here());
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "ERROR: Can't open plaintext file dir: Is a directory\n");
    // A 0x1A byte (Ctrl-Z) ends no read: files are read in binary.
    Bytes app = testutil::make_app(3000);
    // Sets offsets 300, 397 and so on up to 2919, leaving the start of the application as make_app
    // built it. A text-mode read would stop at offset 300, and the output would no longer match
    // the reference.
    for (size_t i = 300; i < 3000; i += 97) app[i] = 0x1A;
    testutil::write_file(f.dir.file("ctrlz.bin"), app);
    r = run_tool({"ctrlz.bin", "out.bin"}, f.here());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_file(f.dir.file("out.bin")), testutil::ref_blocked(app));
}

TEST(WindowsFiles, OutputThatIsAnInputIsRefused) {
    Folder f;
    // A hard link is a second name for the same file, so no comparison of path text can match it
    // to app.bin; only the identity of the file can.
    ASSERT_TRUE(CreateHardLinkW(widen(f.dir.file("hard.bin")).c_str(),
                                widen(f.dir.file("app.bin")).c_str(), nullptr));
    const std::string sub = f.dir.path().filename().string();
    // Each entry reaches app.bin by another route: the same name, a dot prefix, other letter case,
    // the hard link, out through the parent folder and back, and the full path.
    const std::vector<std::string> outs = {"app.bin", ".\\app.bin", "APP.BIN", "hard.bin",
                                           "..\\" + sub + "\\app.bin", f.dir.file("app.bin")};
    for (const std::string &out : outs) {
        SCOPED_TRACE(out);
        auto r = run_tool({"app.bin", out}, f.here());
        EXPECT_EQ(r.status, 9);
        EXPECT_EQ(r.err, "ERROR: Refusing output file " + out + ": it is also an input of this run\n");
        // Checked inside the loop, so damage to the input is reported under the spelling that
        // caused it.
        EXPECT_EQ(testutil::read_file(f.dir.file("app.bin")), f.app);
    }
}

TEST(WindowsFiles, BackslashAndForwardSlashPathsAreTheSame) {
    Folder f;
    ASSERT_TRUE(testutil::make_dir(f.dir.file("sub")));
    std::string back = f.dir.file("sub") + "\\out.bin";
    for (char &c : back)
        if (c == '/') c = '\\';
    auto r = run_tool({f.dir.file("app.bin"), back});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_file(f.dir.file("sub/out.bin")), testutil::ref_blocked(f.app));
    // The temporary file went beside the output, and is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.file("sub")), {}), 1);
}

TEST(WindowsFiles, Utf8NamesOutsideTheAnsiCodePage) {
    Folder f;
    // Greek, Cyrillic and CJK letters: in no single ANSI code page together.
    const std::string name = "\xCE\xB1\xD0\xB6\xE6\xBC\xA2-in.bin", out = "\xCE\xB2\xE5\xAD\x97-out.bin";
    // The paths are built from wide strings because a narrow one may be taken in the ANSI code
    // page, where these letters are lost. Finding wideOut later shows that the tool decoded its
    // argument as UTF-8 and did not create a garbled name.
    const fs::path wideIn = f.dir.path() / widen(name), wideOut = f.dir.path() / widen(out);
    fs::copy_file(f.dir.path() / "app.bin", wideIn);
    auto r = run_tool({name, out}, f.here());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Opening " + name + "\n"), std::string::npos) << r.out;
    ASSERT_TRUE(fs::exists(wideOut));
    EXPECT_EQ(fs::file_size(wideOut), testutil::ref_blocked(f.app).size());
    // The checker reads it back under its UTF-8 name.
    r = testutil::run(SBLIMAGE_INSPECT_EXE, {"sblimage-inspect", "-q", "-t", "blocked", out}, f.here());
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(WindowsFiles, LongPathsAreWritten) {
    Folder f;
    std::string folder = f.dir.path().string();
    // Each level adds 51 characters, a backslash and 50 letters, so six add 306 and pass the 260
    // of MAX_PATH however short the temporary folder's own path is.
    for (int i = 0; i < 6; ++i) {
        folder += "\\" + std::string(50, static_cast<char>('a' + i));
        ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + widen(folder)).c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS);
    }
    const std::string out = folder + "\\out.bin";
    ASSERT_GT(out.size(), 260u);
    auto r = run_tool({f.dir.file("app.bin"), out});
    EXPECT_EQ(r.status, 0) << r.err;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW((L"\\\\?\\" + widen(out)).c_str(), GetFileExInfoStandard, &data));
    // The low half of the size is enough, since the output of a 3000-byte application is far below
    // 4 GiB.
    EXPECT_EQ(data.nFileSizeLow, testutil::ref_blocked(f.app).size());
}

TEST(WindowsFiles, AFolderAsOutputIsRefused) {
    Folder f;
    ASSERT_TRUE(testutil::make_dir(f.dir.file("dir")));
    for (const char *out : {"dir", "dir\\", "dir/"}) {
        SCOPED_TRACE(out);
        auto r = run_tool({"app.bin", out}, f.here());
        EXPECT_EQ(r.status, 9);
        EXPECT_EQ(r.err, std::string("ERROR: Can't create output file: ") + out + "!\n");
    }
    // No refused run may leave an output or a temporary file inside the folder it was pointed at.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.file("dir")), {}), 0);
}

TEST(WindowsFiles, AReadOnlyFileIsNotReplaced) {
    Folder f;
    const Bytes old(100, 7);
    testutil::write_file(f.dir.file("out.bin"), old);
    ASSERT_TRUE(SetFileAttributesW(widen(f.dir.file("out.bin")).c_str(), FILE_ATTRIBUTE_READONLY));
    auto r = run_tool({"app.bin", "out.bin"}, f.here());
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "ERROR: Can't create output file: out.bin!\n");
    EXPECT_EQ(testutil::read_file(f.dir.file("out.bin")), old);
    // The two entries are app.bin and the old out.bin, so the failed run left no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), {}), 2);
}

TEST(WindowsFiles, AFileHeldOpenWithoutSharingKeepsItsBytes) {
    Folder f;
    const Bytes old(100, 7);
    testutil::write_file(f.dir.file("out.bin"), old);
    // A share mode of 0 makes other opens of the file fail while this handle lives. It must stay
    // open across the run, and be closed before read_file below, which would otherwise be refused
    // as well.
    HANDLE held = CreateFileW(widen(f.dir.file("out.bin")).c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto r = run_tool({"app.bin", "out.bin"}, f.here());
    CloseHandle(held);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "ERROR: Can't create output file: out.bin!\n");
    EXPECT_EQ(testutil::read_file(f.dir.file("out.bin")), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), {}), 2) << "a temporary was left";
}

TEST(WindowsFiles, StandardStreamsAreBinary) {
    Folder f;
    auto r = run_tool({"app.bin", "out.bin"}, f.here());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(expected::kBanner)) << r.out;
    // A text-mode stream turns \n into \r\n, so the banner's \r\n would come out as \r\r\n.
    EXPECT_EQ(r.out.find("\r\r"), std::string::npos);
    // The tool's banner ends in \r\n and every other line in \n, as on Linux.
    size_t crs = 0;
    for (char c : r.out) crs += c == '\r';
    EXPECT_EQ(crs, 1u);
    r = run_tool({"missing.bin", "out.bin"}, f.here());
    EXPECT_EQ(r.err, "ERROR: Can't open plaintext file!\n");
}

// A process started without standard handles writes its messages nowhere,
// and says nothing about a standard output it could not write.
TEST(WindowsFiles, MissingStandardHandlesAreNul) {
    Folder f;
    auto r = run_tool({"missing.bin", "out2.bin"}, f.here().without_std(true, true));
    EXPECT_EQ(r.status, 9);
    EXPECT_FALSE(testutil::exists(f.dir.file("out2.bin")));
    // Standard error is kept this time, so the test can see whether the tool complains about the
    // missing standard output. In the run before, only the status and the files could be checked.
    r = run_tool({"app.bin", "out.bin"}, f.here().without_std(true, false));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testutil::read_file(f.dir.file("out.bin")), testutil::ref_blocked(f.app));
    if (under_wine() && !r.err.empty())
        GTEST_SKIP() << "Wine's C library cannot reopen a standard stream that started without a "
                        "handle (freopen fails), so the tool reports: " << r.err;
    EXPECT_EQ(r.err, "");
}

// A link planted under the output's name is replaced, never written through.
TEST(WindowsFiles, APlantedLinkIsReplacedNotFollowed) {
    Folder f;
    const Bytes victim(100, 9);
    testutil::write_file(f.dir.file("victim.bin"), victim);
    if (!CreateSymbolicLinkW(widen(f.dir.file("out.bin")).c_str(), widen(f.dir.file("victim.bin")).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "no symbolic link could be made (error " << GetLastError()
                     << "): it needs the privilege or developer mode"
                     << (under_wine() ? ", or Wine does not implement it" : "");
    auto r = run_tool({"app.bin", "out.bin"}, f.here());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_file(f.dir.file("victim.bin")), victim);
    // GetFileAttributesW describes a link itself and not its target, so a clear reparse bit means
    // that out.bin is now a plain file. The error value has every bit set, so it is ruled out
    // before the bit is tested.
    const DWORD attrs = GetFileAttributesW(widen(f.dir.file("out.bin")).c_str());
    ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attrs & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(testutil::read_file(f.dir.file("out.bin")), testutil::ref_blocked(f.app));
}

// Ctrl-Break (as Ctrl-C) removes the temporary file being written, and the
// destination keeps its old bytes.
TEST(WindowsFiles, CtrlBreakRemovesTheTemporaryFile) {
    Folder f;
    const Bytes old(100, 7);
    testutil::write_file(f.dir.file("out.bin"), old);
    testutil::write_file(f.dir.file("big.bin"), testutil::make_app(4096));
    // Extends the file to 512 MiB (536870912 bytes) while keeping the start that make_app wrote,
    // so that the run lasts long enough to be interrupted while its temporary file exists.
    fs::resize_file(f.dir.file("big.bin"), 512LL << 20);
    auto temporary_exists = [&f] {
        for (const auto &e : fs::directory_iterator(f.dir.path()))
            if (e.path().filename().string().find(".sblimage-tmp-") != std::string::npos) return true;
        return false;
    };
    auto r = run_tool({"big.bin", "out.bin"}, f.here().within(60).kill_when(temporary_exists, 1));
    if (r.status == 0 && under_wine())
        GTEST_SKIP() << "Wine delivers no console control event (GenerateConsoleCtrlEvent) to a "
                        "process without a console";
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(temporary_exists());
    EXPECT_EQ(testutil::read_file(f.dir.file("out.bin")), old);
}

// The Windows C library buffers a line-buffered stream fully: err_stream()
// itself must push what standard output holds to its file.
TEST(WindowsStreams, ErrStreamFlushesStandardOutputFirst) {
    testutil::TempDir dir;
    const std::string path = dir.file("stdout.txt");
    // Flushed before the descriptor is switched, or text already pending would land in the file
    // and spoil the sizes measured below.
    std::fflush(stdout);
    const int saved = _dup(_fileno(stdout));
    ASSERT_NE(saved, -1);
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // The Windows _dup2 returns 0 on success, not the descriptor as POSIX does. Standard output
    // then refers to the file by itself, so closing file below does not cut it off.
    ASSERT_EQ(_dup2(_fileno(file), _fileno(stdout)), 0);
    std::fclose(file);
    std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    std::fputs("progress line\n", stdout);
    // Both sizes are only stored here and are checked once standard output is restored, so that a
    // failure message reaches the real output and not the file.
    const auto before = fs::file_size(path);
    FILE *err = err_stream();
    const auto after = fs::file_size(path);
    std::fflush(stdout);
    _dup2(saved, _fileno(stdout));
    _close(saved);
    // Standard output stays unbuffered for whatever runs later in this process; the earlier mode
    // is not put back.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    EXPECT_EQ(before, 0u) << "the line was written before the flush: the test shows nothing";
    // "progress line" is 13 bytes and its \n one more. The file was opened in binary; a text-mode
    // descriptor would write \r\n and give 15.
    EXPECT_EQ(after, 14u);
    EXPECT_EQ(err, stderr);
}

TEST(WindowsFiles, KeyFilesHaveAnOwnerOnlyDacl) {
    Folder f;
    auto r = run_tool({"-g", "k.bin"}, f.here());
    ASSERT_EQ(r.status, 255);
    ASSERT_EQ(fs::file_size(f.dir.path() / "k.bin"), 256u);
    if (under_wine())
        GTEST_SKIP() << "Wine accepts the owner-only DACL but reads back one that lets Everyone "
                        "read, so the DACL cannot be checked under Wine";
    for (const char *name : {"k.bin", "k.bin_dis_sec"}) {
        SCOPED_TRACE(name);
        // READ_CONTROL is the right needed to read the DACL; the key's bytes are not opened for
        // reading.
        HANDLE h = CreateFileW(widen(f.dir.file(name)).c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        // The call allocates sd, and dacl points into it, so sd is freed only after the last entry
        // is checked. The handle is not needed past this call.
        ASSERT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &sd),
                  static_cast<DWORD>(ERROR_SUCCESS));
        CloseHandle(h);
        // A null DACL grants everyone full access, and it has no entries for the loop below to
        // reject.
        ASSERT_NE(dacl, nullptr);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
        EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherits the folder's entries";
        // Every entry allows, and only the current user.
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        DWORD need = 0;
        // This call is meant to fail: with no buffer it only stores the size needed in need.
        GetTokenInformation(token, TokenUser, nullptr, 0, &need);
        std::vector<uint8_t> user(need);
        ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), need, &need));
        CloseHandle(token);
        // The SID lies inside the user buffer, so that vector must outlive every use of me.
        PSID me = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
        // With no entries the loop would check nothing and pass, although an empty DACL lets
        // nobody in.
        EXPECT_GE(dacl->AceCount, 1);
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void *ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, &ace));
            auto *header = static_cast<ACE_HEADER *>(ace);
            // Asserted before the cast, because the entry's layout depends on its type.
            ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
            auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
            // The SID is stored inline in the entry, and SidStart is its first DWORD, so the
            // address of that field is the address of the SID.
            EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), me)) << "entry " << i;
        }
        LocalFree(sd);
    }
}

}  // namespace
