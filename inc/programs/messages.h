// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Every message of sblimage, as the tool prints it, byte for byte with its
// line ending, and the helpers that print them. The builders report a
// failure as a build_status; only the programs turn it into words.
#pragma once

#include <string>

#include "builders/build_status.h"

// The tool's version, which the banner and -v show. The project's version
// (CMake's) must agree: messages.cpp fails to compile otherwise.
inline constexpr int toolVersionMajor = 1;
inline constexpr int toolVersionMinor = 0;

namespace msg {

inline constexpr const char banner[] = "Secondary Boot Loader Image Creator Utility v%d.%d\r\n";
inline constexpr const char version[] = "Version: %d.%d (built on %s %s)\r\n";
inline constexpr const char names_missing[] =
    "ERROR: Input and output file names must be provided\r\n";
inline constexpr const char usage[] =
    "Usage: %s [options] <input_file> <output_file>\r\n"
    "\r\n"
    "Options:\r\n"
    "    --version or -v                       : Prints version of the tool\r\n"
    "    --help or -h                          : Prints this help message\r\n"
    "    --encrypt=<keyfile> or -e<keyfile>    : Encrypt image using the given key.\r\n"
    "    --factory-image-create <key file name> or -f <key file name>\r\n"
    "    --dev-image-create <key file name> or -d <key file name>\r\n"
    "          :Generates and outputs key file under <key file name>'\r\n"
    "          :Expects SBL binary under the name 'sbl_nfc.bin'\r\n"
    "          :Generates a CRC for given <input_file>\r\n"
    "          :Outputs SBL + key + <input_file> with CRC under <output_file>\r\n"
    "    --generate-key or -g                  : Generate key for encryption\r\n"
    "    <input_file> Input binary image file\r\n"
    "    <output_file> Output file to which the image/key be written to\r\n";
inline constexpr const char stdout_failed[] = "ERROR: Can't write standard output: %s\n";

// The failures of the builds, in the order of build_fault.
inline constexpr const char open_option[] = "ERROR OPEN [%s]: %s\r\n";
inline constexpr const char invalid_key[] = "ERROR: Invalid Key in file [%s]! %lld\r\n";
inline constexpr const char no_random[] = "ERROR: Can't generate key file %s: no random numbers: %s\n";
inline constexpr const char create_output[] = "ERROR: Can't create output file: %s!\n";
inline constexpr const char refuse_output[] = "ERROR: Refusing output file %s: %s\n";
inline constexpr const char write_output[] = "ERROR: Can't write output file %s: %s\n";
inline constexpr const char close_output[] = "ERROR: Can't close output file %s: %s\n";
inline constexpr const char open_plain[] = "ERROR: Can't open plaintext file!\n";
inline constexpr const char open_plain_not_regular[] = "ERROR: Can't open plaintext file %s: %s\n";
inline constexpr const char open_app[] = "ERROR: Can't open application file!\n";
inline constexpr const char open_app_not_regular[] = "ERROR: Can't open application file %s: %s\n";
inline constexpr const char open_sbl[] = "ERROR: Can't open SBL file %s: %s\n";
inline constexpr const char read_sbl[] = "ERROR: Can't read SBL file %s: %s\n";
inline constexpr const char sbl_too_large[] =
    "ERROR: SBL file %s is too large: %lld bytes, the limit is %lld\n";
inline constexpr const char read_key[] = "ERROR: Can't read key file %s: %s\n";
inline constexpr const char read_input[] = "ERROR: Can't read %s: %s\n";
inline constexpr const char app_too_large[] =
    "ERROR: Application file %s is too large: %lld bytes, the limit is %lld\n";
inline constexpr const char no_file_buffer[] = "Couldn't allocate file buffer, exiting...\n";
inline constexpr const char no_image_buffer[] = "ERROR: Couldn't allocate image buffer for %s\n";
inline constexpr const char header_missing[] = "ERROR: Image header missing in original file %llx\r\n";
inline constexpr const char version_unset[] = "ERROR: Firmware Version number is not updated \r\n";

}  // namespace msg

// The message of a failed build step, as the tool prints it.
std::string build_message(const build_status &s);

// Prints the message of a failed build step where the tool prints it: on
// standard error after flushing standard output, or (the one exception, the
// blocked build's allocation failure) on standard output. Nothing for a
// success.
void report_failure(const build_status &s);

// Prints a message of the programs' own on standard error, after flushing
// standard output so that a shared pipe keeps the order of events.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void report_error(const char *format, ...);
