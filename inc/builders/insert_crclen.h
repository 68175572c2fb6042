// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The builders that complete an application's header and insert CRCs: the
// blocked CRC image and the application part of a factory-style image. The
// in-memory steps print progress and failures only to the streams given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "builders/build_status.h"
#include "platform/fileio.h"
#include "builders/img_creator.h"

// Whether an application of size bytes fits an image (at most maxAppSize).
build_status app_size_fits(const char *name, int64_t size);

// Reads the in.size bytes of the file into the 256-byte slots of the
// blocked image img (blocked_image_size(in.size) bytes of any content) and
// fills the last slot past them with 0xFF; the trailers are left to
// blocked_image_complete. A file that ends first is fault::io "file ended
// after N of M bytes"; a short read is retried.
status blocked_input_read(const input_file &in, std::span<uint8_t> img);

// Blocked build: plainFile into outFile, encrypted when encrypt is 1.
// Returns 0 on success, 1 on failure (the output is then left as it was),
// with the failure in imgCtrl->error for the program to report.
int GenAndInsertCrcImage(TOV_IMG_CREATROR_T *imgCtrl);

// Completes a blocked image in memory: img holds the application's bytes in
// 256-byte slots at 260k, 0xFF in the slots past them (the trailers may hold
// anything), and size is the application's length. Verifies and completes
// the header, stores the whole-image CRC and every block trailer, printing
// progress on out (a stream given, so that tests and fuzzers can capture
// it). Fails when the header does not verify (img then unchanged but for
// crc_value).
build_status blocked_image_complete(std::span<uint8_t> img, int64_t size, FILE *out);

// The application part of a factory-style image: app is the application's
// buffer (a multiple of 256 bytes) whose first size bytes came from the file.
// Fills the rest with 0xFF, verifies the header, writes crc_len and
// img_type, and stores the CRC over [0, crc_len) without bytes 204..207.
// Progress goes to out, a stream given rather than stdout so that tests and
// fuzzers can capture it. Fails when the header does not verify.
build_status GenAndInsertCrcBinaryArray(std::span<uint8_t> app, size_t size, FILE *out);

// Completes a factory-style image in memory. image is sblRegionSize + A bytes
// (A a multiple of 256) and holds the application's appSize bytes at 8192.
// Prints the SBL lines, places the SBL, fills the rest of the SBL region and
// the application's tail with 0xFF, places keyMaterial and the mode word for
// the factory and development modes, and completes the application's
// header. Fails when the application's header does not verify.
build_status factory_image_assemble(std::span<uint8_t> image, size_t appSize,
                                    std::span<const uint8_t> sbl,
                                    std::span<const uint8_t> keyMaterial, factory_mode mode,
                                    FILE *out);
