// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// A small, strict JSON reader, enough for the inspector's reports, shared by
// the tests and the fuzz targets: one value, strings in valid UTF-8 without
// control characters; anything else throws std::runtime_error.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace testutil {

struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
// A parsed value. Arrays and objects sit behind shared pointers since Json cannot hold itself by
// value, so copies share them; an accessor for another kind than the one held throws
// std::bad_variant_access.
struct Json {
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>,
                 std::shared_ptr<JsonObject>>
        v;
    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
    bool boolean() const { return std::get<bool>(v); }
    double num() const { return std::get<double>(v); }
    const std::string &str() const { return std::get<std::string>(v); }
    const JsonArray &arr() const { return *std::get<std::shared_ptr<JsonArray>>(v); }
    const Json &operator[](const std::string &k) const {
        const JsonObject &o = *std::get<std::shared_ptr<JsonObject>>(v);
        auto it = o.find(k);
        if (it == o.end()) throw std::runtime_error("no field " + k);
        return it->second;
    }
};

// A recursive-descent reader: value() calls itself for the parts of arrays and objects, and the
// methods share the position i_, which moves past what has been read. The text is held by
// reference and must outlive the reader.
class JsonReader {
public:
    explicit JsonReader(const std::string &s) : s_(s) {}
    Json document() {
        Json j = value();
        ws();
        if (i_ != s_.size()) fail("trailing text");
        return j;
    }

private:
    const std::string &s_;
    size_t i_ = 0;

    [[noreturn]] void fail(const char *what) {
        throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(i_));
    }
    void ws() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    // Skips white space even when c does not follow; only a match is consumed beyond it.
    bool eat(char c) {
        ws();
        if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
        return false;
    }
    void expect(char c) {
        if (!eat(c)) fail("unexpected character");
    }
    // Does not look at what follows the word: in nullx, null is taken and the x makes the caller
    // fail.
    bool word(const char *w) {
        size_t n = std::strlen(w);
        if (s_.compare(i_, n, w) != 0) return false;
        i_ += n;
        return true;
    }
    // The rest of the UTF-8 sequence that lead starts, appended to out: no
    // overlong forms, surrogates or code points past U+10FFFF.
    void utf8(unsigned char lead, std::string &out) {
        // How many continuation bytes lead calls for; 0x80 to 0xC1 and 0xF5 upwards start no valid
        // sequence.
        const int more = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 && lead <= 0xEF ? 2
                         : lead >= 0xC2 && lead <= 0xDF ? 1 : -1;
        if (more < 0) fail("bad UTF-8 lead byte");
        out += static_cast<char>(lead);
        // The mask keeps the lead's payload: 5, 4 or 3 bits for 1, 2 or 3 more bytes. For C3 A9, 3
        // is shifted left by six and joined with 0x29, giving 0xE9.
        uint32_t cp = lead & (0x3Fu >> more);
        for (int k = 0; k < more; ++k, ++i_) {
            if (i_ >= s_.size() || (static_cast<unsigned char>(s_[i_]) & 0xC0) != 0x80)
                fail("bad UTF-8 continuation");
            cp = cp << 6 | (static_cast<unsigned char>(s_[i_]) & 0x3Fu);
            out += s_[i_];
        }
        // Indexed by more: the smallest code point that needs that length, so E0 80 80, which
        // decodes to 0, is refused as overlong.
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            fail("bad UTF-8 code point");
    }
    std::string string() {
        expect('"');
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
            if (static_cast<unsigned char>(c) >= 0x80) {
                utf8(static_cast<unsigned char>(c), out);
                continue;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) fail("bad escape");
            char e = s_[i_++];
            if (e == 'u') {
                if (i_ + 4 > s_.size()) fail("bad \\u");
                unsigned long cp = std::stoul(s_.substr(i_, 4), nullptr, 16);
                // Below 0x80 a code point is its own single UTF-8 byte, so it can be appended as
                // one char.
                if (cp >= 0x80) fail("\\u beyond ASCII not expected");
                out += static_cast<char>(cp);
                i_ += 4;
            } else if (e == '"' || e == '\\' || e == '/') {
                out += e;
            } else {
                fail("unexpected escape");
            }
        }
        // The loop also ends when the text does; an unterminated string fails here.
        expect('"');
        return out;
    }
    Json value() {
        ws();
        if (i_ >= s_.size()) fail("end of text");
        char c = s_[i_];
        if (c == '"') return Json{string()};
        if (word("null")) return Json{nullptr};
        if (word("true")) return Json{true};
        if (word("false")) return Json{false};
        if (c == '[') {
            ++i_;
            auto a = std::make_shared<JsonArray>();
            // The empty array is taken here, because value() in the loop requires an element; for
            // the same reason [1,] throws.
            if (!eat(']')) {
                do a->push_back(value());
                while (eat(','));
                expect(']');
            }
            return Json{a};
        }
        if (c == '{') {
            ++i_;
            auto o = std::make_shared<JsonObject>();
            if (!eat('}')) {
                do {
                    ws();
                    std::string k = string();
                    expect(':');
                    // emplace leaves the first entry in place when k is already there, so its
                    // result must be checked to notice a duplicate.
                    if (!o->emplace(k, value()).second) fail("duplicate key");
                } while (eat(','));
                expect('}');
            }
            return Json{o};
        }
        size_t used = 0;
        double d = std::stod(s_.substr(i_), &used);
        if (used == 0) fail("bad value");
        // used is what stod consumed, so 12] moves on by two and leaves the bracket to the caller.
        i_ += used;
        return Json{d};
    }
};

// The result holds its own copies of the strings, so s need not outlive it.
inline Json parse_json(const std::string &s) { return JsonReader(s).document(); }

}  // namespace testutil
