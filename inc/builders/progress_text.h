// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The builders' progress lines, as the tool prints them to the run
// context's progress stream, byte for byte with their line endings. Their
// failures are build_status values, put into words by the programs
// (inc/programs/messages.h).
#pragma once

namespace progress_text {

inline constexpr const char opening[] = "\nOpening %s\n";
inline constexpr const char fileSize[] = "File size = %d\n";
inline constexpr const char headerOffset[] = "Image header offset = 0x%x\n";
inline constexpr const char wholeFile[] = "Generating CRC32 for the entire file!\n";
inline constexpr const char aligning[] = "Aligning image to a 32-bit alignment, adding %d bytes\n";
inline constexpr const char crcLengthBytes[] = "CRC length (bytes) = 0x%x\n";
inline constexpr const char offsetCrcLine[] = "offsetCrc = %d\n";
inline constexpr const char version[] = "version    = %d.%d.%d\n";
inline constexpr const char crcFromZero[] = "Generating CRC on bytes 0 - 0x%x\n";
inline constexpr const char crcSkipped[] = "Skipping CRC at bytes 0x%x - 0x%x\n";
inline constexpr const char crcFrom[] = "Generating CRC on bytes 0x%x - 0x%x\n";
inline constexpr const char crcLength[] = "CRC length:\t0x%08x\n";
inline constexpr const char crcValue[] = "CRC value :\t0x%08x\n";
inline constexpr const char sblSizes[] = "SBL binary size: %i, application binary size: %i\n\r";
inline constexpr const char sblVersion[] = "SBL Version: v%i.%i\n\r";

}  // namespace progress_text
