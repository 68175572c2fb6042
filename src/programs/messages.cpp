// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The messages of sblimage's failures, in one place.
#include "programs/messages.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text_escape.h"

#if !defined(SBLIMAGE_PROJECT_VERSION_MAJOR) || !defined(SBLIMAGE_PROJECT_VERSION_MINOR)
#error "the project's version (SBLIMAGE_PROJECT_VERSION_MAJOR, _MINOR) is not defined"
#endif
// Turns a build_status into the text a user sees and writes it out. build_message picks the
// wording by fault and fills it in through format and vformat; report_failure sends the result to
// a stream, while a caller such as provision.cpp takes the string itself and trims it for its own
// line. report_error skips the status and prints straight to the error stream. No state is kept
// between calls. The assertion stops the build when the two version definitions disagree.
static_assert(toolVersionMajor == SBLIMAGE_PROJECT_VERSION_MAJOR &&
                  toolVersionMinor == SBLIMAGE_PROJECT_VERSION_MINOR,
              "the tool's version (messages.h) and the project's version (CMakeLists.txt) differ");

namespace {

// printf into a string.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 0)))
#endif
std::string vformat(const char *format, va_list args) {
    va_list again;
    // The measuring call below uses up args, so the second pass needs its own copy, taken before
    // that call.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    // A negative n is a formatting error and zero is empty output; both return an empty string.
    if (n > 0) {
        // One byte more than the text, for the terminator vsnprintf writes: "abc" gives n = 3, a
        // buffer of 4, and 3 characters kept.
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, again);
        text.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(again);
    return text;
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

}  // namespace

std::string build_message(const build_status &s) {
    // A name with control characters in it cannot forge a line or send the
    // terminal a sequence; every other name prints as it is.
    const std::string shown = escaped_text(s.name, escape_mode::tool);
    // Both pointers borrow from strings that outlive the switch, and each case returns its own
    // std::string.
    const char *name = shown.c_str(), *reason = s.reason.c_str();
    switch (s.fault) {
        case build_fault::none: return {};
        case build_fault::open_option: return format(msg::open_option, name, reason);
        case build_fault::invalid_key: return format(msg::invalid_key, name, s.value);
        case build_fault::no_random: return format(msg::no_random, name, reason);
        case build_fault::create_output: return format(msg::create_output, name);
        case build_fault::refuse_output: return format(msg::refuse_output, name, reason);
        case build_fault::write_output: return format(msg::write_output, name, reason);
        case build_fault::close_output: return format(msg::close_output, name, reason);
        case build_fault::open_plain: return msg::open_plain;
        case build_fault::open_plain_not_regular:
            return format(msg::open_plain_not_regular, name, reason);
        case build_fault::open_app: return msg::open_app;
        case build_fault::open_app_not_regular:
            return format(msg::open_app_not_regular, name, reason);
        case build_fault::open_sbl: return format(msg::open_sbl, name, reason);
        case build_fault::read_sbl: return format(msg::read_sbl, name, reason);
        case build_fault::sbl_too_large: return format(msg::sbl_too_large, name, s.value, s.limit);
        case build_fault::read_key: return format(msg::read_key, name, reason);
        case build_fault::read_input: return format(msg::read_input, name, reason);
        case build_fault::app_too_large: return format(msg::app_too_large, name, s.value, s.limit);
        case build_fault::no_file_buffer: return msg::no_file_buffer;
        case build_fault::no_image_buffer: return format(msg::no_image_buffer, name);
        case build_fault::header_missing:
            // Variadic arguments are not converted to the type the format names, so the cast fixes
            // it here.
            return format(msg::header_missing, static_cast<unsigned long long>(s.value));
        case build_fault::version_unset: return msg::version_unset;
    }
    // Reached only by a value outside the cases above; it yields an empty message.
    return {};
}

void report_failure(const build_status &s) {
    // A successful status prints nothing, so run() can call this after every build.
    if (s) return;
    const std::string text = build_message(s);
    // The allocation failure of the blocked build is the one message on
    // standard output.
    FILE *to = s.fault == build_fault::no_file_buffer ? stdout : err_stream();
    // Written by length, not as a format, so a '%' in a file name stays literal.
    std::fwrite(text.data(), 1, text.size(), to);
}

// Arguments print as given: the escaping build_message does for names is not applied here.
void report_error(const char *format, ...) {
    FILE *err = err_stream();
    va_list args;
    va_start(args, format);
    std::vfprintf(err, format, args);
    va_end(args);
}
