// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Backslash escapes for text taken from outside the program.
#include "platform/text_escape.h"

namespace {

// The letter of the C escape of c, or 0 when it has none.
char letter_escape(unsigned char c) {
    switch (c) {
        case '\a': return 'a';
        case '\b': return 'b';
        case '\t': return 't';
        case '\n': return 'n';
        case '\v': return 'v';
        case '\f': return 'f';
        case '\r': return 'r';
        case '\\': return '\\';
        default: return 0;
    }
}

}  // namespace

std::string escaped_text(std::string_view s, escape_mode mode) {
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (mode == escape_mode::tool && c != 0x7F && (c >= 0x20 || c == 0)) {
            out += ch;
        } else if (const char e = letter_escape(c); e != 0) {
            out += '\\';
            out += e;
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            out += '\\';
            out += static_cast<char>('0' + (c >> 6));
            out += static_cast<char>('0' + (c >> 3 & 7));
            out += static_cast<char>('0' + (c & 7));
        }
    }
    return out;
}
