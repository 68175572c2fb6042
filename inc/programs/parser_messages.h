// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The option parser's messages (getopt_port.cpp), in the words of the GNU C
// library's parser, so that both programs say the same on every C library.
#pragma once

namespace parser_msg {

// "PROGRAM: option '--NAME' is ambiguous; possibilities: '--A' '--B'\n",
// put together piece by piece since its length has no bound.
inline constexpr const char ambiguousOption[] = ": option '";
inline constexpr const char ambiguousEnd[] = "' is ambiguous; possibilities:";
inline constexpr const char possibilityOpen[] = " '";
inline constexpr const char possibilityClose[] = "'";
inline constexpr const char noArgumentAllowed[] = "%s: option '%s%s' doesn't allow an argument\n";
inline constexpr const char argumentRequired[] = "%s: option '%s%s' requires an argument\n";
inline constexpr const char unrecognized[] = "%s: unrecognized option '%s%s'\n";
inline constexpr const char shortArgumentRequired[] = "%s: option requires an argument -- '%c'\n";
inline constexpr const char invalid[] = "%s: invalid option -- '%c'\n";

}  // namespace parser_msg
