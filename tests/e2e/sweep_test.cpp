// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Bad-input sweep: every file a run of sblimage or sblimage-inspect reads or
// writes, given each broken form (missing, empty, a directory, a FIFO nobody
// writes to, no permission, /dev/full, the output naming it, a sparse 3 GiB
// file). Every case checks
// the status, the exact standard error, that the run ended quickly, that no
// input changed and that nothing was written where it should not be.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "builders/img_encrypt.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::pattern;

enum class Bad { Missing, Empty, Directory, Fifo, NoPermission, DevFull, OutputIsIt, Sparse3G };

// What the run may leave at its outputs.
enum class Left {
    Nothing,  // no output created, every existing file unchanged
    Built,    // the output holds the correct image
    Pair,     // -g: the key file and its disable-secure file, both regular files
};

// A command line of one program; "{out}" stands for its output argument.
struct Cmd {
    const char *program;
    std::vector<std::string> args;
    const char *output;    // the output's usual name
    const char *extra;     // suffix of a second output named after the first, or ""
    Bytes (*expect)(const fs::path &dir);  // the correct output, for Left::Built
};

// The first n bytes of file (fewer when it is shorter).
Bytes read_prefix(const fs::path &file, size_t n) {
    std::ifstream f(file, std::ios::binary);
    Bytes b(n);
    f.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(n));
    b.resize(static_cast<size_t>(f.gcount()));
    return b;
}

// The blocked image of app.bin, and its encryption under key.bin.
Bytes expect_blocked(const fs::path &dir) {
    return testutil::ref_blocked(testutil::read_file((dir / "app.bin").string()));
}

Bytes expect_encrypted(const fs::path &dir) {
    Bytes img = expect_blocked(dir);
    Bytes material = read_prefix(dir / "key.bin", 64);
    std::array<uint32_t, 16> words{};
    for (size_t i = 0; i < words.size(); ++i) words[i] = testutil::le32(material, 4 * i);
    uint32_t key[4];
    key_derive(words, key);
    encrypt_blocks(img, key);
    return img;
}

// -f key.bin app.bin out.bin: key material and the factory mode word only
// when key.bin is 256 bytes long.
Bytes expect_factory(const fs::path &dir) {
    const Bytes sbl = testutil::read_file((dir / "sbl_nfc.bin").string());
    const Bytes app = testutil::read_file((dir / "app.bin").string());
    const bool keyed = fs::file_size(dir / "key.bin") == 256;
    const Bytes key = keyed ? read_prefix(dir / "key.bin", 64) : Bytes{};
    return testutil::ref_factory(sbl, key, keyed ? 1 : 2, app);
}

const Cmd kBlocked{"sblimage", {"app.bin", "{out}"}, "out.bin", "", expect_blocked};
const Cmd kEncrypted{"sblimage", {"-e", "key.bin", "app.bin", "{out}"}, "out.bin", "", expect_encrypted};
const Cmd kFactory{"sblimage", {"-f", "key.bin", "app.bin", "{out}"}, "out.bin", "", expect_factory};
// A later -e or -d replaces the key, but the earlier key file was read too.
const Cmd kEncryptedTwice{"sblimage", {"-e", "key.bin", "-e", "key2.bin", "app.bin", "{out}"}, "out.bin", "", nullptr};
const Cmd kFactoryTwice{"sblimage", {"-f", "key.bin", "-d", "key2.bin", "app.bin", "{out}"}, "out.bin", "", nullptr};
const Cmd kGenerate{"sblimage", {"-g", "{out}"}, "gen.bin", "_dis_sec", nullptr};
// The inspector on the blocked image img.bin, and on the encrypted enc.bin
// with its key file, writing the decrypted image.
const Cmd kInspect{"sblimage-inspect", {"img.bin"}, "", "", nullptr};
const Cmd kDecrypt{"sblimage-inspect", {"-k", "key.bin", "-o", "{out}", "enc.bin"}, "dec.bin", "", expect_blocked};

// The programs the sweep runs; another program is one more entry here.
std::string executable(const std::string &program) {
    const std::map<std::string, std::string> paths = {{"sblimage", SBLIMAGE_EXE},
                                                      {"sblimage-inspect", SBLIMAGE_INSPECT_EXE}};
    return paths.at(program);
}

// The same programs where any user may run them.
std::string public_executable(const std::string &program) {
    return program == "sblimage" ? testutil::public_tool() : testutil::public_inspect();
}

struct Row {
    const char *name;
    const Cmd *cmd;
    const char *subject;  // the file given the bad form
    Bad bad;
    int status;
    const char *err;  // standard error, byte for byte
    Left left;
};

const char kTooLarge[] =
    "ERROR: Application file app.bin is too large: 3221225472 bytes, the limit is 2114445312\n";
const char kInspectTooLarge[] =
    "error: img.bin: cannot read: too large for any image: 3221225472 bytes, the limit is 2147483520\n";
const char kDecryptTooLarge[] =
    "error: enc.bin: cannot read: too large for any image: 3221225472 bytes, the limit is 2147483520\n";
const char kNoHeader[] = "ERROR: Image header missing in original file ffffffff\r\n";

// clang-format off
const Row kRows[] = {
    // The application, blocked build.
    {"App_Missing",       &kBlocked, "app.bin", Bad::Missing,      9, "ERROR: Can't open plaintext file!\n", Left::Nothing},
    {"App_Empty",         &kBlocked, "app.bin", Bad::Empty,        1, kNoHeader, Left::Nothing},
    {"App_Directory",     &kBlocked, "app.bin", Bad::Directory,    9, "ERROR: Can't open plaintext file app.bin: Is a directory\n", Left::Nothing},
    {"App_Fifo",          &kBlocked, "app.bin", Bad::Fifo,         9, "ERROR: Can't open plaintext file app.bin: not a regular file\n", Left::Nothing},
    {"App_NoPermission",  &kBlocked, "app.bin", Bad::NoPermission, 9, "ERROR: Can't open plaintext file!\n", Left::Nothing},
    {"App_IsOutput",      &kBlocked, "app.bin", Bad::OutputIsIt,   9, "ERROR: Refusing output file app.bin: it is also an input of this run\n", Left::Nothing},
    {"App_Sparse3G",      &kBlocked, "app.bin", Bad::Sparse3G,     1, kTooLarge, Left::Nothing},
    // The application, factory build.
    {"FactoryApp_Missing",      &kFactory, "app.bin", Bad::Missing,      255, "ERROR: Can't open application file!\n", Left::Nothing},
    {"FactoryApp_Empty",        &kFactory, "app.bin", Bad::Empty,        1, kNoHeader, Left::Nothing},
    {"FactoryApp_Directory",    &kFactory, "app.bin", Bad::Directory,    255, "ERROR: Can't open application file app.bin: Is a directory\n", Left::Nothing},
    {"FactoryApp_Fifo",         &kFactory, "app.bin", Bad::Fifo,         255, "ERROR: Can't open application file app.bin: not a regular file\n", Left::Nothing},
    {"FactoryApp_NoPermission", &kFactory, "app.bin", Bad::NoPermission, 255, "ERROR: Can't open application file!\n", Left::Nothing},
    {"FactoryApp_IsOutput",     &kFactory, "app.bin", Bad::OutputIsIt,   255, "ERROR: Refusing output file app.bin: it is also an input of this run\n", Left::Nothing},
    {"FactoryApp_Sparse3G",     &kFactory, "app.bin", Bad::Sparse3G,     1, kTooLarge, Left::Nothing},
    // The -e key file: any file of 64 bytes or more is a key.
    {"EncryptKey_Missing",      &kEncrypted, "key.bin", Bad::Missing,      255, "ERROR OPEN [key.bin]: No such file or directory\r\n", Left::Nothing},
    {"EncryptKey_Empty",        &kEncrypted, "key.bin", Bad::Empty,        255, "ERROR: Invalid Key in file [key.bin]! 0\r\n", Left::Nothing},
    {"EncryptKey_Directory",    &kEncrypted, "key.bin", Bad::Directory,    255, "ERROR OPEN [key.bin]: Is a directory\r\n", Left::Nothing},
    {"EncryptKey_Fifo",         &kEncrypted, "key.bin", Bad::Fifo,         255, "ERROR OPEN [key.bin]: not a regular file\r\n", Left::Nothing},
    {"EncryptKey_NoPermission", &kEncrypted, "key.bin", Bad::NoPermission, 255, "ERROR OPEN [key.bin]: Permission denied\r\n", Left::Nothing},
    {"EncryptKey_IsOutput",     &kEncrypted, "key.bin", Bad::OutputIsIt,   9, "ERROR: Refusing output file key.bin: it is also an input of this run\n", Left::Nothing},
    {"EncryptKey_EarlierIsOutput", &kEncryptedTwice, "key.bin", Bad::OutputIsIt, 9, "ERROR: Refusing output file key.bin: it is also an input of this run\n", Left::Nothing},
    {"EncryptKey_Sparse3G",     &kEncrypted, "key.bin", Bad::Sparse3G,     0, "", Left::Built},
    // The -f key file: a file of another length than 256 bytes builds without key material.
    {"FactoryKey_Missing",      &kFactory, "key.bin", Bad::Missing,      255, "ERROR OPEN [key.bin]: No such file or directory\r\n", Left::Nothing},
    {"FactoryKey_Empty",        &kFactory, "key.bin", Bad::Empty,        0, "", Left::Built},
    {"FactoryKey_Directory",    &kFactory, "key.bin", Bad::Directory,    255, "ERROR OPEN [key.bin]: Is a directory\r\n", Left::Nothing},
    {"FactoryKey_Fifo",         &kFactory, "key.bin", Bad::Fifo,         255, "ERROR OPEN [key.bin]: not a regular file\r\n", Left::Nothing},
    {"FactoryKey_NoPermission", &kFactory, "key.bin", Bad::NoPermission, 255, "ERROR OPEN [key.bin]: Permission denied\r\n", Left::Nothing},
    {"FactoryKey_IsOutput",     &kFactory, "key.bin", Bad::OutputIsIt,   255, "ERROR: Refusing output file key.bin: it is also an input of this run\n", Left::Nothing},
    {"FactoryKey_EarlierIsOutput", &kFactoryTwice, "key.bin", Bad::OutputIsIt, 255, "ERROR: Refusing output file key.bin: it is also an input of this run\n", Left::Nothing},
    {"FactoryKey_Sparse3G",     &kFactory, "key.bin", Bad::Sparse3G,     0, "", Left::Built},
    // "sbl_nfc.bin", read before the output is created.
    {"Sbl_Missing",      &kFactory, "sbl_nfc.bin", Bad::Missing,      255, "ERROR: Can't read SBL file sbl_nfc.bin: No such file or directory\n", Left::Nothing},
    {"Sbl_Empty",        &kFactory, "sbl_nfc.bin", Bad::Empty,        0, "", Left::Built},
    {"Sbl_Directory",    &kFactory, "sbl_nfc.bin", Bad::Directory,    255, "ERROR: Can't read SBL file sbl_nfc.bin: Is a directory\n", Left::Nothing},
    {"Sbl_Fifo",         &kFactory, "sbl_nfc.bin", Bad::Fifo,         255, "ERROR: Can't read SBL file sbl_nfc.bin: not a regular file\n", Left::Nothing},
    {"Sbl_NoPermission", &kFactory, "sbl_nfc.bin", Bad::NoPermission, 255, "ERROR: Can't read SBL file sbl_nfc.bin: Permission denied\n", Left::Nothing},
    {"Sbl_IsOutput",     &kFactory, "sbl_nfc.bin", Bad::OutputIsIt,   255, "ERROR: Refusing output file sbl_nfc.bin: it is also an input of this run\n", Left::Nothing},
    {"Sbl_Sparse3G",     &kFactory, "sbl_nfc.bin", Bad::Sparse3G,     255, "ERROR: SBL file sbl_nfc.bin is too large: 3221225472 bytes, the limit is 8192\n", Left::Nothing},
    // The output: Missing puts it in a folder that does not exist, Empty names it "".
    {"Out_Missing",      &kBlocked, "out.bin", Bad::Missing,      9, "ERROR: Can't create output file: missing/out.bin!\n", Left::Nothing},
    {"Out_Empty",        &kBlocked, "out.bin", Bad::Empty,        9, "ERROR: Can't create output file: !\n", Left::Nothing},
    {"Out_Directory",    &kBlocked, "out.bin", Bad::Directory,    9, "ERROR: Can't create output file: out.bin!\n", Left::Nothing},
    {"Out_Fifo",         &kBlocked, "out.bin", Bad::Fifo,         9, "ERROR: Can't create output file: out.bin!\n", Left::Nothing},
    {"Out_NoPermission", &kBlocked, "out.bin", Bad::NoPermission, 9, "ERROR: Can't create output file: out.bin!\n", Left::Nothing},
    {"Out_DevFull",      &kBlocked, "out.bin", Bad::DevFull,      1, "ERROR: Can't write output file /dev/full: No space left on device\n", Left::Nothing},
    {"EncryptedOut_DevFull", &kEncrypted, "out.bin", Bad::DevFull, 1, "ERROR: Can't write output file /dev/full: No space left on device\n", Left::Nothing},
    {"FactoryOut_Missing",      &kFactory, "out.bin", Bad::Missing,      255, "ERROR: Can't create output file: missing/out.bin!\n", Left::Nothing},
    {"FactoryOut_Empty",        &kFactory, "out.bin", Bad::Empty,        255, "ERROR: Can't create output file: !\n", Left::Nothing},
    {"FactoryOut_Directory",    &kFactory, "out.bin", Bad::Directory,    255, "ERROR: Can't create output file: out.bin!\n", Left::Nothing},
    {"FactoryOut_Fifo",         &kFactory, "out.bin", Bad::Fifo,         255, "ERROR: Can't create output file: out.bin!\n", Left::Nothing},
    {"FactoryOut_NoPermission", &kFactory, "out.bin", Bad::NoPermission, 255, "ERROR: Can't create output file: out.bin!\n", Left::Nothing},
    {"FactoryOut_DevFull",      &kFactory, "out.bin", Bad::DevFull,      1, "ERROR: Can't write output file /dev/full: No space left on device\n", Left::Nothing},
    // The -g key file; no disable-secure file may follow a key file that was not written.
    {"GenKey_Missing",      &kGenerate, "gen.bin", Bad::Missing,      255, "ERROR OPEN [missing/gen.bin]: No such file or directory\r\n", Left::Nothing},
    {"GenKey_Empty",        &kGenerate, "gen.bin", Bad::Empty,        255, "ERROR OPEN []: No such file or directory\r\n", Left::Nothing},
    {"GenKey_Directory",    &kGenerate, "gen.bin", Bad::Directory,    255, "ERROR OPEN [gen.bin]: Is a directory\r\n", Left::Nothing},
    {"GenKey_Fifo",         &kGenerate, "gen.bin", Bad::Fifo,         255, "ERROR OPEN [gen.bin]: not a regular file\r\n", Left::Nothing},
    {"GenKey_NoPermission", &kGenerate, "gen.bin", Bad::NoPermission, 255, "ERROR OPEN [gen.bin]: Permission denied\r\n", Left::Nothing},
    {"GenKey_DevFull",      &kGenerate, "gen.bin", Bad::DevFull,      255, "ERROR OPEN [/dev/full]: not a regular file\r\n", Left::Nothing},
    // The -g disable-secure file: DevFull and OutputIsIt make it a symbolic link to /dev/full or to
    // the key file. The pair is written whole or not at all; a link is replaced, never written through.
    {"GenDisSec_Directory",    &kGenerate, "gen.bin_dis_sec", Bad::Directory,    255, "ERROR OPEN [gen.bin_dis_sec]: Is a directory\r\n", Left::Nothing},
    {"GenDisSec_Fifo",         &kGenerate, "gen.bin_dis_sec", Bad::Fifo,         255, "ERROR OPEN [gen.bin_dis_sec]: not a regular file\r\n", Left::Nothing},
    {"GenDisSec_NoPermission", &kGenerate, "gen.bin_dis_sec", Bad::NoPermission, 255, "ERROR OPEN [gen.bin_dis_sec]: Permission denied\r\n", Left::Nothing},
    {"GenDisSec_DevFull",      &kGenerate, "gen.bin_dis_sec", Bad::DevFull,      255, "ERROR OPEN [gen.bin_dis_sec]: not a regular file\r\n", Left::Nothing},
    {"GenDisSec_IsKeyFile",    &kGenerate, "gen.bin_dis_sec", Bad::OutputIsIt,   255, "", Left::Pair},
    // The inspector's FILE: an empty one is read, and reported as of no known kind.
    {"InspectFile_Missing",      &kInspect, "img.bin", Bad::Missing,      2, "error: img.bin: cannot read: No such file or directory\n", Left::Nothing},
    {"InspectFile_Empty",        &kInspect, "img.bin", Bad::Empty,        1, "", Left::Nothing},
    {"InspectFile_Directory",    &kInspect, "img.bin", Bad::Directory,    2, "error: img.bin: cannot read: Is a directory\n", Left::Nothing},
    {"InspectFile_Fifo",         &kInspect, "img.bin", Bad::Fifo,         2, "error: img.bin: cannot read: not a regular file\n", Left::Nothing},
    {"InspectFile_NoPermission", &kInspect, "img.bin", Bad::NoPermission, 2, "error: img.bin: cannot read: Permission denied\n", Left::Nothing},
    {"InspectFile_Sparse3G",     &kInspect, "img.bin", Bad::Sparse3G,     2, kInspectTooLarge, Left::Nothing},
    {"DecryptFile_Missing",      &kDecrypt, "enc.bin", Bad::Missing,      2, "error: enc.bin: cannot read: No such file or directory\n", Left::Nothing},
    {"DecryptFile_IsOutput",     &kDecrypt, "enc.bin", Bad::OutputIsIt,   2, "error: enc.bin: refused as output: it is also an input of this run\n", Left::Nothing},
    {"DecryptFile_Sparse3G",     &kDecrypt, "enc.bin", Bad::Sparse3G,     2, kDecryptTooLarge, Left::Nothing},
    // The inspector's --key file: only its first 256 bytes are read, so a sparse one past them is a key.
    {"InspectKey_Missing",      &kDecrypt, "key.bin", Bad::Missing,      2, "error: key.bin: cannot read: No such file or directory\n", Left::Nothing},
    {"InspectKey_Empty",        &kDecrypt, "key.bin", Bad::Empty,        2, "error: key.bin: not a key file: 0 bytes, a key needs 64\n", Left::Nothing},
    {"InspectKey_Directory",    &kDecrypt, "key.bin", Bad::Directory,    2, "error: key.bin: cannot read: Is a directory\n", Left::Nothing},
    {"InspectKey_Fifo",         &kDecrypt, "key.bin", Bad::Fifo,         2, "error: key.bin: cannot read: not a regular file\n", Left::Nothing},
    {"InspectKey_NoPermission", &kDecrypt, "key.bin", Bad::NoPermission, 2, "error: key.bin: cannot read: Permission denied\n", Left::Nothing},
    {"InspectKey_IsOutput",     &kDecrypt, "key.bin", Bad::OutputIsIt,   2, "error: key.bin: refused as output: it is also an input of this run\n", Left::Nothing},
    {"InspectKey_Sparse3G",     &kDecrypt, "key.bin", Bad::Sparse3G,     0, "", Left::Built},
    // The --decrypt output.
    {"DecryptOut_Missing",      &kDecrypt, "dec.bin", Bad::Missing,      2, "error: missing/dec.bin: cannot create: No such file or directory\n", Left::Nothing},
    {"DecryptOut_Empty",        &kDecrypt, "dec.bin", Bad::Empty,        2, "error: --decrypt needs a file name (see sblimage-inspect --help)\n", Left::Nothing},
    {"DecryptOut_Directory",    &kDecrypt, "dec.bin", Bad::Directory,    2, "error: dec.bin: cannot create: Is a directory\n", Left::Nothing},
    {"DecryptOut_Fifo",         &kDecrypt, "dec.bin", Bad::Fifo,         2, "error: dec.bin: cannot create: FIFO without a reader\n", Left::Nothing},
    {"DecryptOut_NoPermission", &kDecrypt, "dec.bin", Bad::NoPermission, 2, "error: dec.bin: cannot create: Permission denied\n", Left::Nothing},
    {"DecryptOut_DevFull",      &kDecrypt, "dec.bin", Bad::DevFull,      2, "error: /dev/full: cannot write: No space left on device\n", Left::Nothing},
};
// clang-format on

// What a folder entry looked like: type, permissions, size, time of last
// change and content (the first MiB: enough to see any write to a sparse
// file, whose size and change time also tell).
struct Entry {
    mode_t mode = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    std::string link;
    Bytes head;
    bool operator==(const Entry &) const = default;
};

// Every entry of dir (not descending), by name.
std::map<std::string, Entry> snapshot(const fs::path &dir) {
    std::map<std::string, Entry> all;
    for (const auto &e : fs::directory_iterator(dir)) {
        struct stat st {};
        if (lstat(e.path().c_str(), &st) != 0) continue;
        Entry en{st.st_mode, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, "", {}};
        if (S_ISLNK(st.st_mode)) en.link = fs::read_symlink(e.path()).string();
        if (S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR)) en.head = read_prefix(e.path(), 1 << 20);
        all[e.path().filename().string()] = en;
    }
    return all;
}

// Whether the row's subject is the command's output, or its second output.
bool is_output(const Row &row) { return std::string(row.subject) == row.cmd->output; }
bool is_extra_output(const Row &row) {
    return *row.cmd->extra != '\0' && std::string(row.subject) == std::string(row.cmd->output) + row.cmd->extra;
}

// Gives the subject its bad form and returns the output argument to use.
std::string prepare(const Row &row, const fs::path &dir) {
    const fs::path subject = dir / row.subject;
    std::string out = row.cmd->output;
    switch (row.bad) {
        case Bad::Missing:
            if (is_output(row)) out = std::string("missing/") + row.subject;
            else fs::remove(subject);
            break;
        case Bad::Empty:
            if (is_output(row)) out = "";
            else testutil::write_file(subject.string(), {});
            break;
        case Bad::Directory:
            fs::remove(subject);
            fs::create_directory(subject);
            break;
        case Bad::Fifo:
            fs::remove(subject);
            EXPECT_EQ(mkfifo(subject.c_str(), 0600), 0);
            break;
        case Bad::NoPermission:
            if (!fs::exists(subject)) testutil::write_file(subject.string(), pattern(100, 5));
            EXPECT_EQ(chmod(subject.c_str(), 0), 0);
            break;
        case Bad::DevFull:
            if (is_output(row)) out = "/dev/full";
            else fs::create_symlink("/dev/full", subject);
            break;
        case Bad::OutputIsIt:
            if (is_extra_output(row)) fs::create_symlink(row.cmd->output, subject);
            else out = row.subject;
            break;
        case Bad::Sparse3G:
            EXPECT_EQ(truncate(subject.c_str(), 3LL << 30), 0);
            break;
    }
    return out;
}

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class Sweep : public ::testing::TestWithParam<Row> {};

TEST_P(Sweep, FailsCleanlyAndQuickly) {
    const Row &row = GetParam();
    // Root reads and writes whatever the permissions say: the permission
    // cases then run as an unprivileged user who owns the folder.
    const bool asNobody = row.bad == Bad::NoPermission && testutil::is_root();

    testutil::TempDir dir;
    testutil::write_file(dir.file("app.bin"), testutil::make_app(3000));
    testutil::write_file(dir.file("key.bin"), pattern(256, 1));
    testutil::write_file(dir.file("key2.bin"), pattern(256, 2));
    testutil::write_file(dir.file("sbl_nfc.bin"), pattern(800, 3));
    testutil::write_file(dir.file("img.bin"), expect_blocked(dir.path()));
    testutil::write_file(dir.file("enc.bin"), expect_encrypted(dir.path()));
    const std::string out = prepare(row, dir.path());
    const std::string extraOut = *row.cmd->extra != '\0' ? out + row.cmd->extra : "";
    const bool extraOutside = !extraOut.empty() && extraOut[0] == '/';
    const bool extraExisted = extraOutside && testutil::exists(extraOut);
    if (asNobody) testutil::give_to(dir.path().string(), testutil::kNobody);
    const auto before = snapshot(dir.path());

    std::vector<std::string> args{row.cmd->program};
    for (const std::string &a : row.cmd->args) args.push_back(a == "{out}" ? out : a);
    auto opt = testutil::RunOptions().in(dir.path()).within(20);
    if (asNobody) opt.as(testutil::kNobody);
    auto r = testutil::run(asNobody ? public_executable(row.cmd->program) : executable(row.cmd->program),
                           args, opt);

    EXPECT_FALSE(r.timedOut);
    EXPECT_LT(r.seconds, 5);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    // The inspector's status 1 is a failed check, which its report on the
    // file shows.
    if (std::string(row.cmd->program) == "sblimage-inspect" && row.status == 1) {
        EXPECT_TRUE(r.out.starts_with(std::string("file    ") + row.subject + "\n")) << r.out;
        EXPECT_NE(r.out.find("\nresult  FAIL, "), std::string::npos) << r.out;
    }

    // Every entry of the folder is as it was, but for what the run may write.
    auto after = snapshot(dir.path());
    std::vector<std::string> written;
    if (row.left == Left::Built) written = {out};
    if (row.left == Left::Pair) written = {row.cmd->output, std::string(row.cmd->output) + row.cmd->extra};
    for (const std::string &name : written) {
        ASSERT_TRUE(after.count(name)) << name << " was not written";
        EXPECT_TRUE(S_ISREG(after[name].mode)) << name << " is not a regular file";
        const Bytes got = testutil::read_file(dir.file(name));
        if (row.left == Left::Built) {
            EXPECT_EQ(got, row.cmd->expect(dir.path()));
        }
        if (row.left == Left::Pair) {
            ASSERT_EQ(got.size(), 256u);
            EXPECT_EQ(after[name].mode & 0777, 0600u) << name;
        }
        after.erase(name);
    }
    if (row.left == Left::Pair) {
        const Bytes key = testutil::read_file(dir.file(written[0]));
        EXPECT_EQ(Bytes(key.begin() + 192, key.begin() + 200),
                  (Bytes{0xA5, 0xA5, 0xED, 0xFE, 0xC0, 0, 0, 0}));
    }
    auto expected = before;
    for (const std::string &name : written) expected.erase(name);
    EXPECT_EQ(after.size(), expected.size());
    for (const auto &[name, entry] : expected) {
        auto it = after.find(name);
        ASSERT_NE(it, after.end()) << name << " disappeared";
        EXPECT_TRUE(it->second == entry) << name << " was changed";
    }
    for (const auto &[name, entry] : after)
        EXPECT_TRUE(expected.count(name)) << name << " was written";

    // A second output beside a device (/dev/full_dis_sec) is never made.
    if (extraOutside && !extraExisted) {
        EXPECT_FALSE(testutil::exists(extraOut)) << extraOut << " was written";
        std::error_code ec;
        fs::remove(extraOut, ec);
    }
}

INSTANTIATE_TEST_SUITE_P(AllFiles, Sweep, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
