// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
#include "support/inspect_outputs.h"

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <sstream>

namespace testutil {

std::unique_ptr<TempDir> InspectOutputs::dir;

void InspectOutputs::build(const std::vector<std::string> &args, int status) {
    RunResult r = testutil::run_tool(args, RunOptions().in(dir->path()));
    ASSERT_EQ(r.status, status) << r.err;
}

// Order matters: a run reads the files made before it, the SBL by its fixed name in the working
// folder. Key generation is expected to end with 255, not 0.
void InspectOutputs::SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    Bytes sbl(700);
    for (size_t i = 0; i < sbl.size(); ++i) sbl[i] = static_cast<uint8_t>(i * 7 + 3);
    testutil::write_file(file("sbl_nfc.bin"), sbl);
    testutil::write_file(file("app.bin"), testutil::make_app(3000));
    testutil::write_file(file("big.bin"), testutil::make_app(40000));
    testutil::write_file(file("other.bin"), Bytes(100, 0x5A));
    build({"-g", "k.bin"}, 255);
    build({"-g", "k2.bin"}, 255);
    build({"app.bin", "blk.bin"});
    build({"big.bin", "bigblk.bin"});
    build({"-e", "k.bin", "app.bin", "enc.bin"});
    build({"-f", "k.bin", "app.bin", "fac.bin"});
    build({"-d", "k.bin", "app.bin", "dev.bin"});
    build({"-f", "k.bin", "big.bin", "bigfac.bin"});
    build({"-fapp.bin", "nokey.bin"});
    build({"-d", "other.bin", "app.bin", "nokey2.bin"});
    // An SBL that is itself a blocked image, most of the factory image's blocks.
    const std::filesystem::path sub = dir->path() / "blocked_sbl";
    std::filesystem::create_directory(sub);
    // 31 blocks of 256 bytes outnumber the 12 that the 3000 bytes of app.bin fill (11 full ones
    // and 184 bytes).
    testutil::write_file((sub / "sbl_nfc.bin").string(),
                         testutil::ref_blocked(testutil::make_app(31 * 256)));
    for (const char *mode : {"-f", "-d"}) {
        const char *out = mode[1] == 'f' ? "../facblk.bin" : "../devblk.bin";
        // build() runs the tool in dir, so these runs are made here instead: in sub the tool finds
        // the blocked SBL, while the shared inputs and the outputs are one folder up.
        RunResult r = testutil::run_tool({mode, "../k.bin", "../app.bin", out},
                                         RunOptions().in(sub));
        ASSERT_EQ(r.status, 0) << r.err;
    }
}

void InspectOutputs::TearDownTestSuite() { dir.reset(); }

RunResult InspectOutputs::inspect(std::vector<std::string> args, const RunOptions &opt) {
    args.insert(args.begin(), "sblimage-inspect");
    RunOptions o = opt;
    if (o.cwd.empty()) o.in(dir->path());
    return testutil::run(SBLIMAGE_INSPECT_EXE, args, o);
}

Bytes flipped(Bytes b, size_t offset) {
    b.at(offset) ^= 0x10;
    return b;
}

std::string check_line(const std::string &report, const std::string &name) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        // The name follows a six-character status field such as "FAIL  "; the space added to it
        // keeps a name from matching a longer one that starts with it.
        if (line.size() > 6 && line.compare(6, name.size() + 1, name + " ") == 0) return line;
    }
    return "";
}

bool fails_at(const std::string &report, const std::string &name, int64_t offset) {
    const std::string line = check_line(report, name);
    if (offset < 0) return line.starts_with("FAIL  ") && line.find(" at ") != std::string::npos;
    // The colon ends the number, so that offset 26 does not match a failure at 260.
    return line.starts_with("FAIL  ") &&
           line.find(" at " + std::to_string(offset) + ": ") != std::string::npos;
}

std::vector<std::string> key_material_traces(const Bytes &key, const Bytes &image) {
    std::vector<std::string> out;
    // The windows overlap, from offset 0 to 60, which makes 61 of them with three spellings each:
    // bytes 01 02 03 04 are the word 0x04030201, 67305985 in decimal, and 01020304 as bytes.
    for (size_t o = 0; o + 4 <= 64; ++o) {
        const uint32_t w = testutil::le32(key, o);
        char bytesHex[16];
        std::snprintf(bytesHex, sizeof bytesHex, "%02x%02x%02x%02x", key[o], key[o + 1],
                      key[o + 2], key[o + 3]);
        out.insert(out.end(), {hex8(w).substr(2), std::to_string(w), bytesHex});
    }
    // The data of block 1 is bytes 260 to 515 and that of block 2 bytes 520 to 775, so image must
    // have at least 776 bytes.
    for (size_t k : std::initializer_list<size_t>{1, 2})
        out.push_back(hex8(testutil::ref_crc32(image.data() + 260 * k, 256)).substr(2));
    return out;
}

}  // namespace testutil
