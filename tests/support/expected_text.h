// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The tool's fixed texts as the tests expect them, byte for byte: the
// tests' own copies, kept apart from the program's (a test that compared a
// constant with itself could not fail), in one place for every test file.
#pragma once

#include <string>

namespace expected {

inline const std::string kBanner = "Secondary Boot Loader Image Creator Utility v1.0\r\n";

inline const std::string kUsage =
    "Usage: sblimage [options] <input_file> <output_file>\r\n"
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

inline const std::string kNames = "ERROR: Input and output file names must be provided\r\n";

}  // namespace expected
