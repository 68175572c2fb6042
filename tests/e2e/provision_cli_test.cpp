// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// sblimage-provision as a user runs it: the checks made before anything is
// written, a batch and its re-run, updates, half key pairs, a full disk and
// kills at every step (through the test build's stand-in system calls),
// concurrent runs, and the manifest as Python's json module reads it.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using namespace testutil;

namespace {

RunResult provision(const std::vector<std::string> &args, const RunOptions &opt = {}) {
    std::vector<std::string> argv{"sblimage-provision"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(PROVISION_EXE, argv, opt);
}

#ifdef PROVISION_FAULTS_EXE
RunResult provision_faults(const std::vector<std::string> &args, const RunOptions &opt) {
    std::vector<std::string> argv{"sblimage-provision"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(PROVISION_FAULTS_EXE, argv, opt);
}
#define SKIP_WITHOUT_FAULT_BUILD() (void)0
#else
// The test build of the program replaces the POSIX system calls; Windows has
// no such build of it yet (not a limit of Wine's).
#define SKIP_WITHOUT_FAULT_BUILD() \
    GTEST_SKIP() << "the provisioner's fault build drives the POSIX system-call stand-in; this system has none"
#endif

std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

std::string sha_hex(const Bytes &b) {
    sha256_digest d{};
    EXPECT_TRUE(sha256_of(b, &d));
    return sha256_hex(d);
}

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

#ifdef _WIN32
// The accounts that path's access list lets in besides the current user
// (and the system itself, which Wine lists for every file), in S-1-... form.
std::vector<std::string> others_let_in(const std::string &path) {
    std::vector<std::string> others;
    const std::wstring wide = fs::path(path).wstring();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS)) << path;
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<uint8_t> user(256);
    DWORD need = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &need));
    CloseHandle(token);
    PSID self = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER *>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
        if (EqualSid(sid, self) || IsWellKnownSid(sid, WinLocalSystemSid)) continue;
        wchar_t *text = nullptr;
        ConvertSidToStringSidW(sid, &text);
        others.push_back(fs::path(text).string());
        LocalFree(text);
    }
    if (dacl == nullptr) others.push_back("everyone (no access list)");
    LocalFree(sd);
    return others;
}

// Whether path is open to its user alone: its access list lets no one else
// in (the modes of the POSIX build have no meaning here).
void expect_private(const std::string &path, unsigned /*posixMode*/) {
    EXPECT_EQ(others_let_in(path), std::vector<std::string>{}) << path;
}

// Makes the folder path with an access list that lets the given accounts in
// (S-1-... forms) besides the current user, whose own entry is inherited.
bool make_dir_for(const std::string &path, const std::string &others = "") {
    const std::wstring sddl = fs::path("D:P(A;OICI;FA;;;" + std::string("OW") + ")" + others).wstring();
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return false;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const bool made = CreateDirectoryW(fs::path(path).wstring().c_str(), &sa) != 0;
    LocalFree(sd);
    return made;
}
#else
void expect_private(const std::string &path, unsigned posixMode) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(static_cast<unsigned>(st.st_mode & 07777), posixMode) << path;
}

bool make_dir_for(const std::string &path) { return make_dir(path); }
#endif

#ifdef _WIN32
#define LINK_REASON "it is a link or a junction"
#else
#define LINK_REASON "it is a symbolic link"
#endif

// A directory symbolic link at link to target; false where the system
// makes none (Wine 8's CreateSymbolicLinkW reports success and makes
// nothing; Windows wants a privilege or developer mode for one).
bool made_folder_link(const std::string &target, const std::string &link) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    return !ec && fs::is_symlink(fs::symlink_status(link));
}

// A value of a manifest line's member, as our own lines write it.
std::string member(const std::string &line, const std::string &name) {
    const std::string key = "\"" + name + "\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return line.substr(from, line.find('"', from) - from);
}

std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A batch's inputs in a folder of their own.
struct batch_files {
    TempDir dir;
    Bytes app = make_app(3000);
    Bytes sbl = pattern(4096, 7);
    std::string devices = dir.file("devices.txt");
    std::string appPath = dir.file("app.bin");
    std::string sblPath = dir.file("sbl.bin");
    std::string out = dir.file("out");

    explicit batch_files(size_t count, const std::string &prefix = "dev-") {
        std::string list = "# test batch\n";
        for (size_t i = 0; i < count; ++i) list += prefix + std::to_string(i) + "\n";
        write_file(devices, Bytes(list.begin(), list.end()));
        write_file(appPath, app);
        write_file(sblPath, sbl);
    }
    std::string dev(const std::string &id, const std::string &leaf) const {
        return out + "/" + id + "/" + leaf;
    }
    std::vector<std::string> factory_args() const { return {devices, appPath, sblPath, out}; }
};

// What every device of a finished factory batch must hold: a 0700 folder,
// a 0600 key pair, the very image sblimage -f writes with that key and SBL,
// and exactly one manifest line for it, which names the file's digest.
// lines: how many the manifest holds in all (-1: one for each of ids).
void expect_complete_factory(const batch_files &b, const std::vector<std::string> &ids,
                             long lines = -1) {
    const std::vector<std::string> all = lines_of(b.out + "/manifest.jsonl");
    std::map<std::string, int> perDevice;
    for (const std::string &l : all) ++perDevice[member(l, "device")];
    for (const std::string &id : ids) {
        SCOPED_TRACE(id);
        expect_private(b.out + "/" + id, 0700u);
        expect_private(b.dev(id, "key.bin"), 0600u);
        expect_private(b.dev(id, "key.bin_dis_sec"), 0600u);
        const Bytes key = read_file(b.dev(id, "key.bin"));
        ASSERT_EQ(key.size(), 256u);
        const Bytes image = read_file(b.dev(id, "factory.bin"));
        EXPECT_EQ(image, ref_factory(b.sbl, key, 1, b.app));
        EXPECT_EQ(perDevice[id], 1);
        for (const std::string &l : all)
            if (member(l, "device") == id) {
                EXPECT_EQ(member(l, "file"), id + "/factory.bin");
                EXPECT_EQ(member(l, "sha256"), sha_hex(image));
            }
    }
    EXPECT_EQ(all.size(), lines < 0 ? ids.size() : static_cast<size_t>(lines));
}

std::vector<std::string> ids_of(size_t n, const std::string &prefix = "dev-") {
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
    return ids;
}

// Every file under dir with its inode (file index) and change (last write)
// time: what a run that changes nothing leaves as it was.
std::map<std::string, std::pair<uint64_t, long long>> snapshot(const std::string &dir) {
    std::map<std::string, std::pair<uint64_t, long long>> files;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
#ifdef _WIN32
        HANDLE h = CreateFileW(e.path().wstring().c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        EXPECT_TRUE(h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info)) << e.path();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // A folder's own time is not kept: each run's device lock is a file
        // made and removed in it.
        const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        files[e.path().string()] = {
            static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
            folder ? 0
                   : static_cast<long long>(
                         static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                         info.ftLastWriteTime.dwLowDateTime)};
#else
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        files[e.path().string()] = {st.st_ino, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
#endif
    }
    return files;
}

TEST(ProvisionCli, RefusesBadInputsBeforeWritingAnything) {
    const std::string long65(65, 'x');
    struct {
        const char *what;
        std::string devices;  // the DEVICES file's text ("" keeps the good one)
        std::function<void(batch_files &)> spoil;
        std::string want;
    } cases[] = {
        {"space", "ok\nbad id\n", nullptr, "line 2: a device ID may hold only"},
        {"leading dot", ".x\n", nullptr, "line 1: a device ID may not start"},
        {"trailing dot", "x.\n", nullptr, "may not end with '.'"},
        {"device name", "aux\n", nullptr, "a name Windows keeps"},
        {"too long", long65 + "\n", nullptr, "more than 64"},
        {"repeated", "A1\na1\n", nullptr, "line 2: device a1 repeats line 1"},
        {"no device", "# none\n\n", nullptr, "no device ID"},
        {"no marker", "", [](batch_files &f) { write_file(f.appPath, make_app(3000, 1, 1, 0x12345678)); },
         "no application header at byte 192"},
        {"version unset",  "", [](batch_files &f) { write_file(f.appPath, make_app(3000, 0xFFFFFFFF, 0xFFFFFFFF)); },
         "firmware version in its header is not set"},
        {"app missing", "", [](batch_files &f) { fs::remove(f.appPath); }, "No such file"},
        {"sbl missing", "", [](batch_files &f) { fs::remove(f.sblPath); }, "No such file"},
        {"sbl too long", "", [](batch_files &f) { write_file(f.sblPath, pattern(8193, 1)); },
         "8193 bytes, more than the 8192 allowed"},
        {"sbl too short", "", [](batch_files &f) { write_file(f.sblPath, pattern(767, 1)); },
         "767 bytes, fewer than 768"},
#ifdef _WIN32
        {"outdir open to others", "", [](batch_files &f) { ASSERT_TRUE(make_dir_for(f.out, "(A;;FR;;;WD)")); },
         "it holds keys: its access list lets S-1-1-0 in, not only the current user"},
        {"outdir on a share", "", [](batch_files &f) { f.out = "\\\\no-such-server.invalid\\share\\out"; },
         "it is on a network share, where appends to the manifest are not atomic"},
#else
        {"outdir open to others", "", [](batch_files &f) { ::mkdir(f.out.c_str(), 0755); ::chmod(f.out.c_str(), 0755); },
         "it holds keys: its mode is 0755, not 0700"},
#endif
        {"outdir a link", "", [](batch_files &f) {
             fs::create_directory(f.dir.file("real"));
             if (!made_folder_link(f.dir.file("real"), f.out)) f.out.clear();
         }, LINK_REASON},
        {"outdir a file", "", [](batch_files &f) { write_file(f.out, Bytes{1}); }, "not a folder"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        batch_files f(2);
        if (!c.devices.empty()) write_file(f.devices, Bytes(c.devices.begin(), c.devices.end()));
        if (c.spoil) c.spoil(f);
        if (f.out.empty()) {
            std::printf("skipped \"%s\": this system makes no folder link here (Wine 8 makes none)\n", c.what);
            continue;
        }
        const bool outExisted = fs::exists(fs::symlink_status(f.out));
        const RunResult r = provision(f.factory_args());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
        if (!outExisted) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(f.out)));
        } else if (fs::is_directory(f.out)) {
            EXPECT_TRUE(fs::is_empty(f.out));
        }
        EXPECT_TRUE(r.out.empty());
    }
#ifdef PROVISION_FAULTS_EXE
    {
        // NFS, as the system's file system query says (the stand-in's).
        batch_files f(1);
        const RunResult r = provision_faults(f.factory_args(), RunOptions().setenv("SBLTEST_FAIL=is_nfs:0:1"));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("it is on NFS, where appends to the manifest are not atomic"),
                  std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(f.out));
    }
    // Another user's folder: root gives one away.
    if (is_root()) {
        batch_files f(1);
        ASSERT_EQ(::mkdir(f.out.c_str(), 0700), 0);
        ASSERT_EQ(::chown(f.out.c_str(), kNobody, kNobody), 0);
        const RunResult r = provision(f.factory_args());
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("belongs to another user"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(f.out));
    }
#endif
}

TEST(ProvisionCli, UsageErrors) {
    batch_files b(1);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--development", "--update", b.devices, b.appPath, b.out},
             {b.devices, b.appPath, b.out},
             {"--update", b.devices, b.appPath, b.sblPath, b.out},
             {"--jobs=0", b.devices, b.appPath, b.sblPath, b.out},
             {"--station=", b.devices, b.appPath, b.sblPath, b.out},
             {"--bogus", b.devices, b.appPath, b.sblPath, b.out}}) {
        const RunResult r = provision(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(fs::exists(b.out));
    }
    const RunResult help = provision({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: sblimage-provision"), std::string::npos);
    EXPECT_TRUE(help.err.empty());
}

TEST(ProvisionCli, FiftyDevicesThenTheSameRunChangesNothing) {
    batch_files b(50);
    const std::vector<std::string> ids = ids_of(50);
    const RunResult first = provision({"--jobs=4", "--station=line-3", b.devices, b.appPath, b.sblPath, b.out});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(first.out.empty());
    expect_private(b.out, 0700u);
    expect_private(b.out + "/manifest.jsonl", 0600u);
    expect_complete_factory(b, ids);
    // Off a terminal: one progress line per device.
    EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 50) << first.err;
    EXPECT_NE(first.err.find("dev-7: factory.bin made, new key"), std::string::npos);

    // The fingerprint is the checker's; no key byte is in the manifest,
    // neither as bytes nor in hex.
    const std::string manifest = text_of(read_file(b.out + "/manifest.jsonl"));
    const RunResult inspected = run(SBLIMAGE_INSPECT_EXE, {"sblimage-inspect", "--json", b.dev("dev-7", "key.bin")});
    for (const std::string &id : ids) {
        const Bytes key = read_file(b.dev(id, "key.bin"));
        for (size_t at = 0; at + 8 <= key.size(); at += 8) {
            EXPECT_EQ(manifest.find(hex(key.data() + at, 8)), std::string::npos) << id;
            EXPECT_EQ(manifest.find(std::string(key.begin() + static_cast<long>(at),
                                                key.begin() + static_cast<long>(at) + 8)),
                      std::string::npos);
        }
    }
    for (const std::string &l : lines_of(b.out + "/manifest.jsonl")) {
        if (member(l, "device") != "dev-7") continue;
        // Quoted piece by piece: one expression of + draws a false -Wrestrict
        // from g++ 12 in optimised builds.
        std::string quoted = "\"";
        quoted += member(l, "key_fingerprint");
        quoted += '"';
        EXPECT_NE(inspected.out.find(quoted), std::string::npos) << inspected.out;
    }

    // Python's json module reads every line as one object with the fields.
    // The Python found when configuring is the build machine's, which a
    // Windows program cannot start (under Wine it runs, but cannot open the
    // Windows path and its output comes back empty).
#ifndef _WIN32
    const std::string script =
        "import json, sys\n"
        "fields = {'device','action','file','sha256','application_sha256','key_fingerprint',\n"
        "          'sbl_sha256','tool_version','station','time'}\n"
        "n = 0\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    o = json.loads(line)\n"
        "    assert set(o) == fields, o\n"
        "    assert o['action'] == 'factory' and o['station'] == 'line-3', o\n"
        "    assert o['time'].endswith('Z') and len(o['time']) == 20, o\n"
        "    assert len(o['sha256']) == 64 and len(o['key_fingerprint']) == 16, o\n"
        "    n += 1\n"
        "print(n)\n";
    const RunResult py = run(SBLIMAGE_PYTHON3, {"python3", "-c", script, b.out + "/manifest.jsonl"});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "50\n");
#else
    std::printf("skipped: the manifest read by Python (the build machine's, not startable here)\n");
#endif

    // The same run again: no key made, no file rewritten, no line added.
    const auto before = snapshot(b.out);
    const RunResult again = provision({"--quiet", b.devices, b.appPath, b.sblPath, b.out});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.err.empty()) << again.err;
    EXPECT_EQ(snapshot(b.out), before);
    EXPECT_EQ(text_of(read_file(b.out + "/manifest.jsonl")), manifest);
}

TEST(ProvisionCli, UpdateEncryptsUnderEachDevicesOwnKey) {
    batch_files b(3);
    ASSERT_EQ(provision(b.factory_args()).status, 0);
    const Bytes key0 = read_file(b.dev("dev-0", "key.bin"));
    const Bytes app2 = make_app(70000, 0x00020000, 9);
    write_file(b.appPath, app2);
    const RunResult r = provision({"--update", b.devices, b.appPath, b.out});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &id : ids_of(3)) {
        SCOPED_TRACE(id);
        TempDir t;
        const RunResult e = run_tool({"-e", b.dev(id, "key.bin"), b.appPath, t.file("u.bin")});
        ASSERT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(read_file(b.dev(id, "update.bin")), read_file(t.file("u.bin")));
    }
    EXPECT_EQ(read_file(b.dev("dev-0", "key.bin")), key0);
    const std::vector<std::string> lines = lines_of(b.out + "/manifest.jsonl");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(member(lines[5], "action"), "update");
    EXPECT_NE(lines[5].find("\"sbl_sha256\":null"), std::string::npos);
    EXPECT_NE(member(lines[5], "application_sha256"), member(lines[0], "application_sha256"));

    // A device with no key is an error for it alone.
    std::string list = "dev-1\nnew-9\n";
    write_file(b.devices, Bytes(list.begin(), list.end()));
    const RunResult missing = provision({"--update", b.devices, b.appPath, b.out});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("new-9: no key pair"), std::string::npos) << missing.err;
    EXPECT_FALSE(exists(b.dev("new-9", "key.bin")));
    EXPECT_EQ(lines_of(b.out + "/manifest.jsonl").size(), 6u);
}

TEST(ProvisionCli, HalfKeyPairs) {
    batch_files b(3);
    ASSERT_EQ(provision(b.factory_args()).status, 0);
    const Bytes keptDis = read_file(b.dev("dev-1", "key.bin_dis_sec"));
    const Bytes keptKey = read_file(b.dev("dev-2", "key.bin"));
    // A lone disable-secure file of a device with manifest lines was not
    // left by a kill: refused. So is a lone key.bin.
    fs::remove(b.dev("dev-1", "key.bin"));
    fs::remove(b.dev("dev-2", "key.bin_dis_sec"));
    // A lone one of a device without a line is a killed run's: replaced.
    std::string list = "dev-0\ndev-1\ndev-2\nnew-3\n";
    write_file(b.devices, Bytes(list.begin(), list.end()));
    ASSERT_TRUE(make_dir_for(b.out + "/new-3"));
    write_file(b.dev("new-3", "key.bin_dis_sec"), pattern(256, 3));
    // A device folder that is a link is not followed.
    fs::create_directory(b.dir.file("elsewhere"));
    const bool linked = made_folder_link(b.dir.file("elsewhere"), b.out + "/link-4");
    if (linked) list += "link-4\n";
    else std::printf("no device folder link: this system makes none here (Wine 8 makes none)\n");
    write_file(b.devices, Bytes(list.begin(), list.end()));

    const RunResult r = provision(b.factory_args());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("dev-1: key.bin_dis_sec without key.bin, and the manifest has lines"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dev-2: key.bin without key.bin_dis_sec"), std::string::npos) << r.err;
    if (linked) {
        EXPECT_NE(r.err.find("link-4: folder " + b.out + "/link-4: " + LINK_REASON),
                  std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(b.dir.file("elsewhere")));
    EXPECT_EQ(read_file(b.dev("dev-1", "key.bin_dis_sec")), keptDis);
    EXPECT_FALSE(exists(b.dev("dev-1", "key.bin")));
    EXPECT_EQ(read_file(b.dev("dev-2", "key.bin")), keptKey);
    EXPECT_NE(read_file(b.dev("new-3", "key.bin_dis_sec")), pattern(256, 3));
    expect_complete_factory(b, {"dev-0", "new-3"}, 4);
}

TEST(ProvisionCli, AFullDiskFailsOneDeviceAndTheOthersAreDone) {
    SKIP_WITHOUT_FAULT_BUILD();
#ifdef PROVISION_FAULTS_EXE
    batch_files b(4);
    // The third device's image cannot reserve its blocks.
    const RunResult r = provision_faults({"--jobs=1", b.devices, b.appPath, b.sblPath, b.out},
                                         RunOptions().setenv("SBLTEST_FAIL=posix_fallocate:2:28"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("dev-2: Can't write output file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(b.dev("dev-2", "factory.bin")));
    for (const std::string &l : lines_of(b.out + "/manifest.jsonl"))
        EXPECT_NE(member(l, "device"), "dev-2");
    const Bytes key2 = read_file(b.dev("dev-2", "key.bin"));
    expect_complete_factory(b, {"dev-0", "dev-1", "dev-3"});
    const RunResult again = provision(b.factory_args());
    EXPECT_EQ(again.status, 0) << again.err;
    expect_complete_factory(b, ids_of(4));
    EXPECT_EQ(read_file(b.dev("dev-2", "key.bin")), key2);
#endif
}

TEST(ProvisionCli, AManifestThatCannotBeWrittenStopsTheRun) {
    SKIP_WITHOUT_FAULT_BUILD();
#ifdef PROVISION_FAULTS_EXE
    batch_files b(3);
    // Writes: the key, its disable-secure file, then the first line.
    const RunResult r = provision_faults({"--jobs=1", b.devices, b.appPath, b.sblPath, b.out},
                                         RunOptions().setenv("SBLTEST_FAIL=write:2:28"));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("manifest.jsonl: No space left on device"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(b.out + "/dev-1"));
    EXPECT_FALSE(exists(b.out + "/dev-2"));
    EXPECT_EQ(read_file(b.out + "/manifest.jsonl").size(), 0u);
#endif
}

TEST(ProvisionCli, AKillAtEveryStepLeavesWhatTheNextRunCompletes) {
    SKIP_WITHOUT_FAULT_BUILD();
#ifdef PROVISION_FAULTS_EXE
    batch_files clean(2);
    const std::string stepsFile = clean.dir.file("steps");
    const RunResult counted = provision_faults({"--jobs=1", "-q", clean.devices, clean.appPath, clean.sblPath, clean.out},
                                               RunOptions().setenv("SBLTEST_STEPS=" + stepsFile));
    ASSERT_EQ(counted.status, 0) << counted.err;
    const int steps = std::stoi(text_of(read_file(stepsFile)));
    ASSERT_GT(steps, 20);
    for (int n = 1; n <= steps; ++n) {
        SCOPED_TRACE("killed at step " + std::to_string(n));
        batch_files b(2);
        const RunResult killed = provision_faults({"--jobs=1", "-q", b.devices, b.appPath, b.sblPath, b.out},
                                                  RunOptions().setenv("SBLTEST_KILL_AT=" + std::to_string(n)));
        ASSERT_EQ(killed.status, 1000 + SIGKILL) << killed.err;
        // No line for a file that is not there, and the same file.
        for (const std::string &l : lines_of(b.out + "/manifest.jsonl"))
            EXPECT_EQ(sha_hex(read_file(b.out + "/" + member(l, "file"))), member(l, "sha256"));
        std::map<std::string, Bytes> pairs;  // keys of whole pairs: never replaced
        for (const std::string &id : ids_of(2))
            if (exists(b.dev(id, "key.bin")) && exists(b.dev(id, "key.bin_dis_sec")))
                pairs[id] = read_file(b.dev(id, "key.bin"));
        const RunResult again = provision({"-q", b.devices, b.appPath, b.sblPath, b.out});
        ASSERT_EQ(again.status, 0) << again.err;
        expect_complete_factory(b, ids_of(2));
        for (const auto &[id, key] : pairs) EXPECT_EQ(read_file(b.dev(id, "key.bin")), key) << id;
        if (HasFailure()) break;
    }
#endif
}

TEST(ProvisionCli, FourConcurrentRunsOnOverlappingDevices) {
    batch_files b(0);
    const std::vector<std::pair<int, int>> ranges = {{0, 30}, {10, 40}, {20, 50}, {0, 50}};
    std::vector<std::string> lists;
    for (size_t k = 0; k < ranges.size(); ++k) {
        std::string list;
        for (int i = ranges[k].first; i < ranges[k].second; ++i) list += "dev-" + std::to_string(i) + "\n";
        lists.push_back(b.dir.file("devices" + std::to_string(k)));
        write_file(lists.back(), Bytes(list.begin(), list.end()));
    }
    ASSERT_TRUE(make_dir_for(b.out));
    std::vector<RunResult> results(ranges.size());
    {
        std::vector<std::jthread> runs;
        for (size_t k = 0; k < ranges.size(); ++k)
            runs.emplace_back([&, k] {
                results[k] = provision({"--jobs=3", lists[k], b.appPath, b.sblPath, b.out});
            });
    }
    size_t newKeys = 0;
    for (const RunResult &r : results) {
        EXPECT_EQ(r.status, 0) << r.err;
        for (size_t at = 0; (at = r.err.find("new key", at)) != std::string::npos; ++at) ++newKeys;
    }
    EXPECT_EQ(newKeys, 50u);  // each key made once, by one of the runs
    expect_complete_factory(b, ids_of(50));
}

}  // namespace
