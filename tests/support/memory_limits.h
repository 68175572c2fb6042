// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// What the tests of the programs' memory need: whether a sanitizer runs
// (its shadow memory grows with what is touched, its reservations pass any
// address-space limit), and the peak resident set of a run.
#pragma once

#include <string>
#include <vector>

namespace testutil {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer) || \
    __has_feature(thread_sanitizer)
inline constexpr bool kSanitizer = true;
#else
inline constexpr bool kSanitizer = false;
#endif
#else
inline constexpr bool kSanitizer = false;
#endif

// Why an address-space limit (RLIMIT_AS) on a run shows nothing here, or ""
// when it holds: Windows has none, AddressSanitizer reserves far more than
// any limit that would show a fault, and an emulator ignores its guest's.
std::string address_limit_unheld();

#ifndef _WIN32
// Peak resident set of sblimage-inspect run with args (standard output to
// /dev/null), in KiB, from wait4; the run must end with status 0 or 1.
long inspect_peak_kib(const std::vector<std::string> &args);
#endif

}  // namespace testutil
