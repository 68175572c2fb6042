// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The result of a build step: nothing, or which of the tool's failures
// happened, about which file, why, and the numbers its message shows. The
// builders print nothing but their progress; the program says the failure
// (src/programs/messages.cpp holds every message text).
#pragma once

#include <string>
#include <utility>

enum class build_fault {
    none,
    open_option,             // a file named to an option cannot be opened or created
    invalid_key,             // a key file of fewer than 64 bytes (value: words read)
    no_random,               // the random source failed (name: the key file)
    create_output,           // the output cannot be created
    refuse_output,           // the output is an input or the run's own stream
    write_output,            // a write or sync of the output failed
    close_output,            // the rename of the output failed
    open_plain,              // the blocked build's input cannot be opened
    open_plain_not_regular,  // ... or is not a regular file
    open_app,                // the factory build's application cannot be opened
    open_app_not_regular,    // ... or is not a regular file
    open_sbl,                // "sbl_nfc.bin" may not be opened (a link of another user)
    read_sbl,                // "sbl_nfc.bin" cannot be read
    sbl_too_large,           // ... or is longer than the SBL region (value, limit)
    read_key,                // the key material cannot be read
    read_input,              // the application cannot be read
    app_too_large,           // the application is too large for an image (value, limit)
    no_file_buffer,          // the blocked build's buffer cannot be had
    no_image_buffer,         // the factory build's buffer cannot be had
    header_missing,          // no marker at 192 (value: the word found there)
    version_unset,           // the version was not set by the application's build
};

struct [[nodiscard]] build_status {
    build_fault fault = build_fault::none;
    std::string name;    // the file it is about
    std::string reason;  // why, in the system's words
    long long value = 0;
    long long limit = 0;

    explicit operator bool() const { return fault == build_fault::none; }
};

inline build_status build_ok() { return {}; }
inline build_status build_failed(build_fault fault, std::string name, std::string reason = {},
                                 long long value = 0, long long limit = 0) {
    return {fault, std::move(name), std::move(reason), value, limit};
}
