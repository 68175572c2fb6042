// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0

// Images as text: Intel HEX and Motorola S-record files, read as chunks of
// any size and decoded into the image's bytes in address order, from the
// lowest data address up to the highest, gaps filled. Pure: no I/O.
//
// The order of calls:
//
//   // 1. The format, from the file's first bytes; nullopt: call again
//   //    with a longer prefix (or the whole file):
//   std::optional<image_format> f = detect_format(head, headIsWholeFile, choice);
//   // 2. Binary: not for this reader. Text: decode it.
//   text_reader r;
//   text_reader_start(&r, text_options{*f}, sink);   // sink gets the bytes in order
//   for (each chunk of the file, in order)
//       switch (text_reader_feed(&r, chunk)) {
//       case text_step::ok: break;                   // next chunk
//       case text_step::restart: ...                 // forget every byte sink got;
//                                                    // feed again from the file's first byte
//       case text_step::failed: ...                  // r.error: line and reason
//       }
//   text_reader_finish(&r);                          // ok, restart or failed, as feed
//   // r.result: decoded length, lowest address, entry address.
//
// While the data records ascend (each one at or above the end of every
// earlier one), the bytes reach sink as their records are read and memory
// stays constant. The first record that does not ascend makes feed (or
// finish, for a last line without a line end) return restart: the reader
// has then switched to buffering, and the file must be fed again from its
// start; it is then held in memory (its data bytes and a little per run of
// adjacent records) until finish hands it to sink. With
// text_options::buffered the reader buffers from the start and never asks.
//
// Errors come back as text_step::failed with r.error set: the 1-based line
// of the record at fault and a reason in the checker's words, for
// "error: FILE:LINE: REASON". finish reports a missing end record, gaps
// without a fill byte and any error of a last line without a line end;
// feed reports every other error as it reads the line. The same file gives
// the same error whatever its chunks and whether it was buffered. Buffering
// allocates: feed and finish may throw std::bad_alloc, after which r is
// only fit to be started again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/image_layout.h"

enum class image_format { bin, ihex, srec };

// What the user asked for: the format from the file's first line, or one forced.
enum class format_choice { automatic, bin, ihex, srec };

// The largest image the tool writes: the blocked image of the largest
// application (blocked_image_size(maxAppSize)); a factory-style image of
// that application is smaller. No decoded image may be larger.
inline constexpr uint64_t largestImageBytes =
    static_cast<uint64_t>((maxAppSize + 255) / 256) * blockBytes;

// The longest record line without its line end: an Intel HEX record of 255
// data bytes (":", 4 bytes of length, address and type, 255 of data, the
// checksum, two digits each).
inline constexpr size_t textLineMax = 1 + 2 * (4 + 255 + 1);

// The format of a file whose first bytes are head (the whole file when
// whole). A forced choice is returned as it is. Otherwise the file is text
// of a format only when its first non-blank line is a record of it, with a
// length that agrees with the line and a correct checksum (whatever its
// type); anything else is bin, such as a binary image that starts with ':'
// or 'S'. Blank lines are empty lines, ending in LF or CRLF. nullopt: head
// ends inside what may still be such a line; call again with more bytes
// (at most the blank lines and textLineMax + 2 bytes are ever needed).
std::optional<image_format> detect_format(std::span<const uint8_t> head, bool whole,
                                          format_choice choice = format_choice::automatic);

// The decoded bytes, in address order, in pieces of up to 64 KiB.
using text_sink = std::function<void(std::span<const uint8_t>)>;

struct text_options {
    image_format format = image_format::ihex;  // ihex or srec
    std::optional<uint8_t> fill = 0xFF;        // gaps' byte; nullopt: a gap is an error
    uint64_t maxDecoded = largestImageBytes;   // a larger decoded image is an error
    bool buffered = false;                     // buffer from the start: feed never restarts
};

struct text_error {
    uint64_t line = 0;   // 1-based line of the record at fault
    std::string reason;  // e.g. "record checksum 0x3c, expected 0x3d"
};

struct text_result {
    uint64_t decodedLength = 0;            // bytes given to sink: highest end - lowest
    std::optional<uint32_t> lowestAddress; // none when the file holds no data byte
    std::optional<uint32_t> entryAddress;  // from a 03/05 or S7/S8/S9 record (the last)
    bool buffered = false;                 // decoded in memory (records out of order)
};

enum class text_step { ok, restart, failed };

// A run of adjacent data bytes, while buffering: [start, end) with the line
// of the record that begins it. Its bytes are bytes[head..]: the room before
// head lets records that come in descending order be put in front.
struct text_segment {
    uint64_t end = 0;
    uint64_t startLine = 0;
    std::vector<uint8_t> bytes;
    size_t head = 0;
};

// The reader's state. Callers read error and result; the rest is the
// reader's own.
struct text_reader {
    text_error error;
    text_result result;

    text_options opts;
    text_sink sink;
    std::vector<uint8_t> staging;           // bytes on their way to sink
    std::string line;                        // the line being read, up to textLineMax + 1
    bool lineTooLong = false;
    uint64_t lineNo = 1;                     // the line being read
    uint64_t lastRecordLine = 0;             // the last non-blank line
    bool ended = false;                      // the end record was read
    bool failed = false;
    // Intel HEX: the base of the data records' addresses.
    bool segmentBase = false;                // 02: offsets wrap within the segment
    uint64_t base = 0;
    // S-record: data records so far, for S5/S6.
    uint64_t dataRecords = 0;
    // The data: [lowest, highEnd) once haveData.
    bool haveData = false;
    uint64_t lowest = 0;
    uint64_t highEnd = 0;
    // Streaming: the first gap found without a fill byte, reported by finish.
    std::optional<text_error> gap;
    // Buffering: the runs of adjacent data, by start address.
    std::map<uint64_t, text_segment> segments;
};

// Starts r for one file in the format opts.format (ihex or srec).
void text_reader_start(text_reader *r, const text_options &opts, text_sink sink);

// Reads the next bytes of the file. ok: give the next chunk; restart: see
// above; failed: r->error says why (every later call fails the same).
text_step text_reader_feed(text_reader *r, std::span<const uint8_t> chunk);

// Ends the file: reads a last line without a line end, checks the end
// record, gives sink the bytes not given yet, sets r->result. ok, or as
// feed: restart (that last line did not ascend) or failed.
text_step text_reader_finish(text_reader *r);

// The whole file in one call (restarts handled): the decoded bytes into
// *bytes and the result, or false with *error set.
bool text_decode(std::span<const uint8_t> file, const text_options &opts,
                 std::vector<uint8_t> *bytes, text_result *result, text_error *error);
