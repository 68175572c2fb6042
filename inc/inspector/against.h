// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Whether a file holds an image: the image's bytes and the file's, fed in
// step chunk by chunk (in constant memory, whatever decoded them), and the
// first difference named in the image's own layout. Pure: no I/O, no
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "inspector/inspect.h"
#include "platform/secret.h"

// What the file holds: exactly the image; the image followed by erased
// bytes; too few of the image's bytes (and no difference in those); or
// something else.
enum class against_relation { same, erased_tail, ends_early, differs };
const char *against_relation_name(against_relation r);  // "same", "erased_tail", ...

// The bytes that may follow the image in the file: one byte value, or any.
struct erased_fill {
    bool any = false;
    uint8_t byte = 0xFF;
};

struct against_options {
    uint64_t at = 0;  // the file offset the image is compared at; bytes before it are not
    erased_fill erased;
};

// A place in the image: its offset (past the image's end for a byte of the
// file after it) and its name in the image's layout.
struct against_place {
    uint64_t offset = 0;
    std::string place;
};

struct against_result {
    against_relation relation = against_relation::same;
    bool atAddress = false;  // the file is text: at is an address in it
    bool holds = false;
    uint64_t imageLength = 0;
    uint64_t at = 0;
    erased_fill erased;
    // The file's bytes after the image's end (all erased when the relation
    // is erased_tail).
    uint64_t erasedBytes = 0;
    // When the file ends before the image does: how many of the image's
    // bytes it holds.
    std::optional<uint64_t> endsAt;
    std::optional<against_place> first;
    // Bytes that differ in all, outside the key material; bytes after the
    // image's end that are not erased count too.
    uint64_t bytesDiffering = 0;
    // A factory or development image's key material (bytes 512..575)
    // differs; which bytes is never said, nor how many.
    bool keyMaterialDiffers = false;
    bool keyMaterialApart = false;  // the image's key material is compared apart
    // Which parts of a factory-style image differ, for the note on two
    // images of one application.
    bool sblRegionDiffers = false;
    bool modeWordDiffers = false;
};

// The name of image offset offset in an image of kind and length bytes, and
// the offset it is shown with (an encrypted image's block's first byte).
against_place against_place_of(inspect_kind kind, uint64_t length, uint64_t offset);

// One comparison: the image's bytes fed with the file's bytes at the same
// place (the file's from at on), in image order, then the file's bytes
// after the image's end.
struct against_compare {
    inspect_kind kind = inspect_kind::unknown;  // the image's
    uint64_t imageLength = 0;
    against_options opt;
    uint64_t compared = 0;  // image bytes fed so far
    against_result result;
};

void against_start(against_compare *c, inspect_kind kind, uint64_t imageLength,
                   const against_options &opt);
// The next image bytes and the file's bytes at the same place; file may be
// shorter than image only where the file ends.
void against_feed(against_compare *c, std::span<const uint8_t> image, std::span<const uint8_t> file);
// The next bytes of the file after the image's end.
void against_feed_tail(against_compare *c, std::span<const uint8_t> file);
// The result, given the file's length.
against_result against_finish(against_compare *c, uint64_t fileLength);

// The comparison inspect_file makes as it reads a file: image is the open
// image, compare started with its kind and length. feed_file reads the
// image's bytes for each run of the file's bytes (constant memory: one run
// at a time) and compares them; runs come in file order.
struct inspect_against {
    const input_file *image = nullptr;
    // The image's bytes when they are not the file image's own (an Intel HEX
    // or S-record image, decoded): read from here instead.
    std::optional<std::span<const uint8_t>> decoded;
    against_compare compare;
    wiped<std::vector<uint8_t>> buf;  // the image's bytes of one run: may be key material
    status imageRead;                 // the image's reads: the first failure
    // When given, the read lease held on the image: a lease broken (another
    // process opened the image for writing) ends the reading as a changed
    // image.
    read_lease *imageLease = nullptr;
};
status against_feed_file(inspect_against *a, uint64_t fileOffset, std::span<const uint8_t> bytes);

// The decoded bytes of the Intel HEX or S-record image in, of format, gaps
// filled with 0xFF, into *bytes (whose holder wipes them), for
// inspect_against::decoded. A record at fault: fault::invalid,
// textRecordFault, with *err set; lease, when held, looked at before each
// read.
status against_decode_image(const input_file &in, image_format format, std::vector<uint8_t> *bytes,
                            text_error *err, read_lease *lease);

// Where the bytes of a file inspect_file reported end in the address space
// --at counts in: its length, or for a text file its highest address + 1.
inline uint64_t against_file_end(const inspect_report &r) {
    if (r.format == image_format::bin) return r.length;
    return r.lowestAddress.value_or(0) + r.decodedLength;
}

// The whole comparison of file with image, both in memory, fed as the
// checker feeds them: in chunks of chunkBytes.
against_result against_bytes(std::span<const uint8_t> image, inspect_kind kind,
                             std::span<const uint8_t> file, const against_options &opt,
                             size_t chunkBytes = 65536);

// The result's lines for the text report ("against IMAGE: ..."), each
// ending in a newline; the names escaped as the report shows names.
std::string against_render_text(const against_result &r, std::string_view fileName,
                                std::string_view imageName);

// When file differs from image but both carry one application (equal
// application_sha256): what differs, by name ("kind", "key material",
// "mode word", "SBL region"; else where the bytes first differ). Empty
// otherwise.
std::vector<std::string> against_same_application(const inspect_report &image,
                                                  const inspect_report &file,
                                                  const against_result &r);

// The report of a file compared with an image: the file's kind, length and
// digests, the comparison and a result line that says whether it holds
// the image; the file's own checks are not shown.
std::string inspect_render_text_against(const inspect_report &r, std::string_view fileName,
                                        const against_result &a, std::string_view imageName,
                                        const std::vector<std::string> &sameApp);
// The file's JSON report, its own checks included, with the comparison as
// its "against" object.
std::string inspect_render_json_against(const inspect_report &report, std::string_view fileName,
                                        const against_result &r, std::string_view imageName,
                                        const std::vector<std::string> &sameApp);
