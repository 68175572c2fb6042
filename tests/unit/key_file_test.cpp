// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// A key file read in-process: sixteen words or more, and the key words taken
// from them.
#include <gtest/gtest.h>

#include <vector>

#include "builders/img_encrypt.h"
#include "support/key_derive_ref.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::derive;

// Runs key_file_read on files of 0 to 256 bytes, each written over the last under the same name,
// and checks the verdict, the word count and the key. Only whole four-byte words count, so 63
// bytes give 15 words and fail, while 256 bytes still report 16 because reading stops there.
TEST(KeyFileRead, NeedsSixteenWords) {
    testutil::TempDir dir;
    struct {
        size_t size;
        bool ok;
        int words;
    } cases[] = {{0, false, 0}, {4, false, 1}, {63, false, 15}, {64, true, 16}, {256, true, 16}};
    for (const auto &c : cases) {
        Bytes data(c.size);
        for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i * 37 + 1);
        testutil::write_file(dir.file("k"), data);
        input_file in;
        ASSERT_TRUE(open_input(&in, dir.file("k").c_str()));
        TOV_IMG_CREATROR_T ctx{};
        // A marker value, so that a failing read which touched the first key word shows up below.
        ctx.key[0] = 0xAAAAAAAA;
        key_read_result r = key_file_read(in, &ctx);
        EXPECT_EQ(r.ok, c.ok) << c.size;
        EXPECT_EQ(r.wordsRead, c.words) << c.size;
        if (c.ok) {
            auto k = derive(data);
            EXPECT_EQ(std::vector<uint32_t>(ctx.key, ctx.key + 4),
                      std::vector<uint32_t>(k.begin(), k.end()));
        } else {
            EXPECT_EQ(ctx.key[0], 0xAAAAAAAAu) << "key changed on failure";
        }
    }
}

}  // namespace
