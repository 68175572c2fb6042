// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// sblimage-inspect --decrypt: the plain image given back, its inputs never
// overwritten and its writes checked, and nothing written unless the image
// holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/inspect_outputs.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::RunOptions;
using testutil::RunResult;

using testutil::flipped;

class Inspect : public testutil::InspectOutputs {};

TEST_F(Inspect, DecryptGivesBackThePlainImage) {
    RunResult r = inspect({"--key=k.bin", "--decrypt=dec.bin", "-q", "enc.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(bytes("dec.bin"), bytes("blk.bin"));
    EXPECT_EQ(bytes("dec.bin"), testutil::ref_blocked(bytes("app.bin")));
#ifndef _WIN32
    // A device or FIFO is written directly, from a second reading checked
    // chunk by chunk. The FIFO's reader is open before the checker opens it,
    // and reads until the checker closes it.
    RunResult dev = inspect({"-q", "-k", "k.bin", "-o", "/dev/null", "enc.bin"});
    EXPECT_EQ(dev.status, 0) << dev.err;
    EXPECT_EQ(dev.out + dev.err, "");
    testutil::FifoReader reader(file("dec.fifo"));
    ASSERT_TRUE(reader.ok());
    RunResult fifo = inspect({"-q", "-k", "k.bin", "-o", "dec.fifo", "enc.bin"});
    const Bytes got = reader.finish();
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_EQ(fifo.err, "");
    EXPECT_TRUE(got == bytes("blk.bin")) << got.size();
#endif
}

TEST_F(Inspect, DecryptNeverOverwritesItsInputsAndChecksWrites) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: POSIX links, /dev/full and a file-size limit; WindowsFiles.OutputThatIsAnInputIsRefused covers Windows";
#else
    const Bytes enc = bytes("enc.bin"), key = bytes("k.bin");
    ASSERT_EQ(link(file("enc.bin").c_str(), file("enc_link.bin").c_str()), 0);
    ASSERT_EQ(symlink("k.bin", file("k_sym.bin").c_str()), 0);
    for (const char *out : {"enc.bin", "./enc.bin", "enc_link.bin", "k.bin", "k_sym.bin"}) {
        SCOPED_TRACE(out);
        RunResult r = inspect({"-q", "-k", "k.bin", "-o", out, "enc.bin"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with(std::string("error: ") + out + ": refused as output"))
            << r.err;
    }
    EXPECT_EQ(bytes("enc.bin"), enc);
    EXPECT_EQ(bytes("k.bin"), key);

    RunResult full = inspect({"-q", "-k", "k.bin", "-o", "/dev/full", "enc.bin"});
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "error: /dev/full: cannot write: No space left on device\n");

    RunResult part = inspect({"-q", "-k", "k.bin", "-o", "part.bin", "enc.bin"},
                             RunOptions().in(dir->path()).limit(1000));
    EXPECT_EQ(part.status, 2);
    EXPECT_NE(part.err.find("part.bin"), std::string::npos) << part.err;
    EXPECT_FALSE(testutil::exists(file("part.bin")));
#endif
}

TEST_F(Inspect, DecryptWritesNothingUnlessTheImageHolds) {
    testutil::write_file(file("badenc.bin"), flipped(bytes("enc.bin"), 600));
    for (const char *in : {"blk.bin", "badenc.bin"}) {
        SCOPED_TRACE(in);
        RunResult r = inspect({"-q", "-k", "k.bin", "-o", "none.bin", in});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(std::string("error: ") + in + ": ")) << r.err;
        EXPECT_FALSE(testutil::exists(file("none.bin")));
    }
}

}  // namespace
