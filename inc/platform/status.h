// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The result of every library function that can fail: what went wrong, and
// why in words fit for a message after the file's name. The programs alone
// turn it into a message and an exit status.
#pragma once

#include <string>
#include <utility>

enum class fault {
    none,
    io,           // a read, write, sync, close or rename failed
    refused,      // an output that may not be written (an input, the run's own streams)
    not_regular,  // a file that is not a regular file where one is needed
    no_memory,    // an allocation failed
    no_random,    // the random source failed
    invalid,      // the content is not what it must be
    exists,       // a name to be created only is taken
};

struct [[nodiscard]] status {
    fault kind = fault::none;
    std::string reason;

    explicit operator bool() const { return kind == fault::none; }
};

inline status success() { return {}; }
inline status failure(fault kind, std::string reason) { return {kind, std::move(reason)}; }
