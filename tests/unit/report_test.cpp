// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The checker's library entry point in-process, as a fuzz target calls it:
// arbitrary bytes under every kind, and the file name as the text and JSON
// reports show it.
#include "inspector/inspect.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "support/json_reader.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::parse_json;

// In-process: each byte as `ls --quoting-style=escape` shows it in the C
// locale, but a space, which stays as it is.
TEST(InspectBytes, TextReportEscapesTheFileName) {
    const inspect_report r = inspect_bytes(testutil::ref_blocked(testutil::make_app(300)),
                                           std::nullopt, inspect_kind::unknown);
    const std::pair<std::string, std::string> names[] = {
        {"plain-name_1.bin", "plain-name_1.bin"},
        {"sp ace, ~#$*?[]'\"", "sp ace, ~#$*?[]'\""},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"\a\b\v\f", "\\a\\b\\v\\f"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b[31mred", "\\033[31mred"},  // a terminal's escape sequence
        {std::string("n\0ul", 4), "n\\000ul"},
        {"\x01\x1f\x7f", "\\001\\037\\177"},
        {"caf\xC3\xA9 \xFF", "caf\\303\\251 \\377"},  // every byte from 0x80 up
    };
    for (const auto &[name, shown] : names) {
        SCOPED_TRACE(shown);
        const std::string text = inspect_render_text(r, name);
        EXPECT_TRUE(text.starts_with("file    " + shown + "\nkind    blocked (")) << text;
        EXPECT_EQ(text.substr(text.find('\n')), inspect_render_text(r, "x").substr(9));
    }
}

// In-process, as a fuzz target calls it: forced kinds, short files and short
// keys give a failing report, never a crash, and both renderings work.
TEST(InspectBytes, ArbitraryBytesUnderEveryKind) {
    const inspect_kind kinds[] = {inspect_kind::unknown,     inspect_kind::blocked,
                                  inspect_kind::encrypted,   inspect_kind::factory,
                                  inspect_kind::development, inspect_kind::no_key,
                                  inspect_kind::key_file,    inspect_kind::disable_secure};
    const Bytes key = testutil::make_app(256);
    const Bytes shortKey(10, 7);
    const size_t sizes[] = {0, 1, 200, 255, 256, 259, 260, 520, 8192, 8193, 8448};
    for (size_t size : sizes) {
        const Bytes data = testutil::make_app(size, 0, 0, 0x01020304);
        for (inspect_kind k : kinds) {
            for (const Bytes *kf : {static_cast<const Bytes *>(nullptr), &key, &shortKey}) {
                std::optional<std::span<const uint8_t>> ks;
                if (kf != nullptr) ks = std::span<const uint8_t>(*kf);
                inspect_report r = inspect_bytes(data, ks, k);
                EXPECT_FALSE(r.ok()) << size << " " << inspect_kind_name(k);
                EXPECT_EQ(r.kind, k);
                EXPECT_FALSE(r.checks.empty());
                parse_json(inspect_render_json(r, "x"));
                EXPECT_NE(inspect_render_text(r, "x").find("result  FAIL"), std::string::npos);
                if (kf == &shortKey) {
                    EXPECT_EQ(r.checks.front().name, "key");
                }
            }
        }
    }
    for (inspect_kind k : kinds) {
        if (k == inspect_kind::unknown) continue;
        EXPECT_EQ(inspect_kind_from_name(inspect_kind_name(k)), k);
    }
    EXPECT_FALSE(inspect_kind_from_name("unknown").has_value());
}

// A file name is any bytes but NUL: the JSON report stays UTF-8, each byte
// outside a valid UTF-8 sequence standing as U+FFFD.
TEST(InspectBytes, JsonFileNameIsAlwaysUtf8) {
    const inspect_report r = inspect_bytes(testutil::ref_blocked(testutil::make_app(300)),
                                           std::nullopt, inspect_kind::unknown);
    // head, n times U+FFFD, tail; appended, since g++ 12 at -O3 warns
    // wrongly (-Wrestrict) about "head" + std::string.
    auto fffd = [](int n, const char *head = "", const char *tail = "") {
        std::string s = head;
        for (int i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
        return s.append(tail);
    };
    const std::pair<std::string, std::string> names[] = {
        {"plain.bin", "plain.bin"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91.bin", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91.bin"},
        {"caf\xE9.bin", fffd(1, "caf", ".bin")},           // Latin-1
        {"a\xE2\x82.bin", fffd(2, "a", ".bin")},           // cut short
        {"\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80", fffd(9)},  // overlong, surrogate, past U+10FFFF
        {"\x80\xBF\xFE\xFF", fffd(4)},
    };
    for (const auto &[name, shown] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(parse_json(inspect_render_json(r, name))["file"].str(), shown);
    }
}

}  // namespace
