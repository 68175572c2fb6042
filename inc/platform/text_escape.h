// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Text taken from outside the program (file names, words of the command
// line) made safe to print on a terminal or into a line-oriented report.
#pragma once

#include <string>
#include <string_view>

enum class escape_mode {
    // Every byte that is not printable ASCII shown as a backslash escape,
    // the way `ls --quoting-style=escape` shows names in the C locale: \a \b
    // \t \n \v \f \r for those control characters, \\ for a backslash, and
    // \ooo (three octal digits) for every other control character, DEL and
    // every byte from 0x80 up. A space stays a space. The result holds only
    // printable ASCII, so it can neither break a line nor send a terminal a
    // sequence. The checker's reports.
    report,
    // Only the control characters (0x01 to 0x1F) and DEL, as above; every
    // other byte, the backslash and UTF-8 included, as it is, so that an
    // ordinary name prints as it always did. sblimage's own lines.
    tool,
};

// s with the escapes of mode.
std::string escaped_text(std::string_view s, escape_mode mode = escape_mode::report);
