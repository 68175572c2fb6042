// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The checker's reading of Intel HEX and S-record files: a file read in
// order through the reader of text_image.h, and the report of such a file.
#pragma once

#include <optional>
#include <span>

#include "inspector/inspect.h"
#include "format/text_image.h"

// Zeroes every byte the reader holds, decoded or read: a text file may hold
// key material.
void wipe_reader(text_reader *r);

// A reader whose bytes are wiped when it goes.
struct wiped_text_reader {
    text_reader r;
    wiped_text_reader() = default;
    wiped_text_reader(const wiped_text_reader &) = delete;
    wiped_text_reader &operator=(const wiped_text_reader &) = delete;
    ~wiped_text_reader() { wipe_reader(&r); }
};

// Reads the text file in through r, started, from its first byte to its
// last, and finishes r. When r asks to start again, the file is read again
// from its first byte if mayRestart (sha must then be null), else the file
// changed while it was read. sha, when given, takes the file's own bytes.
// A record at fault: fault::invalid, textRecordFault, with r's error in
// *err (without err: the line and reason as the status's reason). lease,
// when given, is looked at before each read: a broken one ends the reading
// as a changed file.
status read_text(const input_file &in, text_reader *r, bool mayRestart, sha256_ctx *sha,
                 text_error *err, read_lease *lease);

// The decoded length, addresses and order of the text file in, gaps
// filled with fill (nullopt: a gap is a fault); sink gets nothing.
status survey_text(const input_file &in, image_format format, std::optional<uint8_t> fill,
                   text_result *result, text_error *err, read_lease *lease);

// inspect_file of a text file in format.
status inspect_text_file(const input_file &in, image_format format, const inspect_request &req,
                         inspect_report *report);

// inspect_replay of a text file in format.
status replay_text(const input_file &in, image_format format,
                   std::span<const uint8_t, keyMaterialSize> keyMaterial,
                   const inspect_chunk_digests &chunks, inspect_sink *sink);
