// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The checker's end-to-end tests: every kind of output of sblimage, built
// once a test program in one folder, sblimage-inspect run there, and
// readings of its text report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace testutil {

// The fixture: SetUpTestSuite builds, in a folder of its own, the keys
// k.bin and k2.bin; app.bin (3000 bytes), big.bin (40000) and other.bin;
// blk.bin and bigblk.bin (blocked), enc.bin (encrypted with k.bin),
// fac.bin, dev.bin and bigfac.bin (factory and development images of
// k.bin), nokey.bin and nokey2.bin (built without a key file), and
// facblk.bin and devblk.bin, whose SBL is itself a blocked image.
class InspectOutputs : public ::testing::Test {
  protected:
    static std::unique_ptr<TempDir> dir;

    // Runs sblimage with args in the folder; it must end with status.
    static void build(const std::vector<std::string> &args, int status = 0);
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static std::string file(const std::string &name) { return dir->file(name); }
    static Bytes bytes(const std::string &name) { return read_file(file(name)); }
    // Runs sblimage-inspect with args, in the folder unless opt names another.
    static RunResult inspect(std::vector<std::string> args, const RunOptions &opt = {});
};

// b with one bit of the byte at offset flipped.
Bytes flipped(Bytes b, size_t offset);

// The text report's line for check name, or "" when there is none.
std::string check_line(const std::string &report, const std::string &name);

// Whether the text report's check name fails, at offset unless that is -1.
bool fails_at(const std::string &report, const std::string &name, int64_t offset = -1);

// What would give away the key material of a factory-style image: each
// 4-byte window of the key file's first 64 bytes (as a word in hex and in
// decimal, and as bytes in hex), and the CRC-32 of the data of blocks 1 and 2
// of a blocked reading of the image, which hold bytes 512..575.
std::vector<std::string> key_material_traces(const Bytes &key, const Bytes &image);

}  // namespace testutil
