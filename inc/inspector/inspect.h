// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Analysis of what a file holds (blocked, encrypted, factory-style image, key
// file or disable-secure file) and the report of its checks, as text or JSON:
// of bytes in memory, or of a file read once in chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileio.h"
#include "format/image_layout.h"
#include "format/img_header.h"
#include "crypto/sha256.h"
#include "format/text_image.h"

enum class inspect_kind {
    unknown,         // not recognised; as a forced kind: detect by content
    blocked,         // blocked CRC image
    encrypted,       // encrypted blocked image
    factory,         // SBL region with key material and the factory mode word
    development,     // the same with the development mode word
    no_key,          // SBL region without key material or mode word
    key_file,        // 256-byte key file
    disable_secure,  // 256-byte disable-secure file
    application,     // an application with its header at 192, not yet built
};

// One judged property of the file. offset is the file offset the check is
// about (for the first fault where there are several), -1 when none.
struct inspect_check {
    std::string name;  // stable: "length", "header_marker", "crc_value", ...
    bool ok = false;
    int64_t offset = -1;
    std::string detail;
};

struct inspect_report {
    inspect_kind kind = inspect_kind::unknown;
    bool forced = false;  // kind given by the caller, not detected
    uint64_t length = 0;

    // SHA-256 of the whole file, lowercase hex; empty when it could not be
    // computed.
    std::string sha256;

    // What the file is written as. The checks, and every offset they name,
    // are of its decoded bytes: for a binary file its own bytes, for an
    // Intel HEX or S-record file the bytes from its lowest data address up
    // to its highest, gaps filled with 0xFF (compared with an image, with
    // the erased byte). length and sha256 stay those of the file's own bytes.
    image_format format = image_format::bin;
    // Text files: the SHA-256 (empty when not hashed) and length of the
    // decoded bytes; a binary file's are its sha256 and length.
    std::string decodedSha256;
    uint64_t decodedLength = 0;
    std::optional<uint32_t> lowestAddress;  // text files that hold data
    std::optional<uint32_t> entryAddress;   // text files with a start address
    // Applications and images of one: application_sha256 (app_digest.h),
    // the digest of the application whatever image holds it, lowercase hex.
    // Empty when it is not known; appSha256Why then says why (empty too for
    // kinds that hold no application: key files, disable-secure files).
    std::string appSha256;
    std::string appSha256Why;

    // Key files, factory and development images with key material, and
    // encrypted images and disable-secure files under a key: the first 16
    // hex digits of the SHA-256 of the 64 key-material bytes (of the file,
    // of bytes 512..575, or of the key file given), and what they are of.
    // Empty when there is none.
    std::string keyFingerprint;
    std::string keyFingerprintOf;

    // Images, key files and disable-secure files (decrypted where encrypted).
    bool hasHeader = false;
    uint64_t headerOffset = 0;
    IMG_HEADER_T header{};

    // Blocked and encrypted images: whole 260-byte blocks and their trailers.
    bool hasBlocks = false;
    uint64_t blocks = 0;
    uint64_t badBlocks = 0;
    int64_t firstBadBlock = -1;

    // crcComputed holds the recomputed whole-image CRC; never for a blocked or
    // encrypted reading of a file that may carry key material.
    bool hasCrc = false;
    uint32_t crcComputed = 0;

    // Factory-style images.
    bool hasMode = false;
    uint32_t modeWord = 0;
    std::string mode;         // "factory", "development" or "none"
    std::string keyMaterial;  // "matches", "differs", "present", "absent", "none"

    // Factory-style images whose crc_len stops short of the application's
    // end: application bytes [uncoveredFrom, uncoveredTo] (offsets in the
    // application, which starts at 8192) that no CRC covers.
    bool hasUncovered = false;
    uint64_t uncoveredFrom = 0, uncoveredTo = 0;

    // Applications: what their build will write.
    bool hasBuilt = false;
    uint32_t builtCrcLen = 0;
    uint64_t builtBlocks = 0;

    std::vector<inspect_check> checks;
    std::vector<std::string> notes;

    // True when the kind is known and every check holds.
    bool ok() const;
};

// Inspects file. keyFile, when given, is the key file's bytes (at least 64
// for a key; only the first 64 are used). forced names the kind to check the
// file as; inspect_kind::unknown detects it by content. sbl, when given, is
// the SBL (at most 8192 bytes) the SBL region of a factory-style image must
// hold. Never prints and never keeps key material or derived keys in the
// report.
inspect_report inspect_bytes(std::span<const uint8_t> file,
                             std::optional<std::span<const uint8_t>> keyFile, inspect_kind forced,
                             std::optional<std::span<const uint8_t>> sbl = std::nullopt);

// Blocks read and checked at a time by inspect_file: 65 KiB, a multiple of
// the 16 blocks the AVX2 path decrypts together, small enough that the
// buffer and the page-cache lines it is copied from stay in the L2 cache
// (260 KiB chunks made the kernel's copy twice as slow per byte).
inline constexpr size_t inspectChunkBlocks = 256;

// At most this many threads decrypt and digest the chunks inspect_file
// reads, beside the thread that reads them and the SHA-256's.
inline constexpr unsigned inspectMaxWorkers = 4;

// Where inspect_file writes the decrypted blocks of an image it decrypts,
// and how the writes went: the first failure stops them.
struct inspect_sink {
    output_file *out = nullptr;
    status written;
};

// The SHA-256 of each chunk of whole blocks of a file as inspect_file read
// it, in file order: what a second reading must find again (32 bytes for
// every 65 KiB).
using inspect_chunk_digests = std::vector<sha256_digest>;

// A comparison of the file inspect_file reads with an image (against.h):
// each run of the file's bytes, in file order, is compared with the image's
// bytes at the same place, read from the image as it goes.
struct inspect_against;

// What inspect_file reads a file for. keyFile, forced and sbl as for
// inspect_bytes; they must stay until it returns.
struct inspect_request {
    std::optional<std::span<const uint8_t>> keyFile;
    inspect_kind forced = inspect_kind::unknown;
    std::optional<std::span<const uint8_t>> sbl;
    // false: the file is not hashed and the report's sha256 stays empty.
    bool hashFile = true;
    // When given and the blocks are decrypted (a key, and a kind that may be
    // encrypted), the decrypted whole blocks are written to sink->out as
    // they are checked, whatever the checks find.
    inspect_sink *sink = nullptr;
    // When given, set to the digests of the chunks read, for inspect_replay.
    inspect_chunk_digests *chunks = nullptr;
    // When given, a read lease held on the file: looked at before each
    // chunk, and a lease broken (another process opened the file for
    // writing) ends the reading as a changed file, the lease released at
    // once.
    read_lease *lease = nullptr;
    // When given, the file is also compared with an image as it is read;
    // a failed read of the image ends the reading with its status.
    inspect_against *against = nullptr;
    // How many threads decrypt and digest the chunks: 0 as many as
    // inspectMaxWorkers, 1 in line on the reading thread; never more than
    // inspectMaxWorkers, nor than the CPUs the run may use
    // (cpu_usable_count()); with one of those, no thread at all.
    unsigned workers = 0;
    // The file's format: from its first line (inspect_file_format), or as
    // given. A text file is read twice, both times in order: for its decoded
    // length, then for the checks, which see its decoded bytes as they see a
    // binary file's; its records ascending, in memory that does not grow
    // with it, otherwise in memory of its decoded size.
    format_choice format = format_choice::automatic;
    // Where a text file's fault goes: the line of the record at fault and
    // why. inspect_file then returns fault::invalid, textRecordFault.
    text_error *textError = nullptr;
    // The caller allows a large file to be read in contiguous ranges at
    // once, not in order: a regular file whose bytes need no digest in
    // order. Taken only with no SHA-256, sink, chunks or image to compare
    // with asked for, for a binary file (a text one found from its head
    // is read as text).
    bool anyOrder = false;
};

inline constexpr const char *textRecordFault = "a record is at fault";

// The format of the file in, from its first bytes, or choice when it is
// forced (detect_format).
status inspect_file_format(const input_file &in, format_choice choice, image_format *format);

// Names of the formats, as --format takes them and the report shows them:
// "bin", "ihex", "srec".
const char *image_format_name(image_format f);

// inspect_bytes of the file in (of in.size bytes), read once in order
// through a ring of buffers of inspectChunkBlocks blocks (or, where
// req.anyOrder allows, a large file in up to inspectMaxWorkers ranges at
// once, each so): memory does not grow with the file. Every check and the SHA-256 are of that one reading,
// the first bytes included. Returns the status of the reads and of the
// digest, and for a file whose size or times are not at the end what they
// were at the start fault::invalid, "changed while it was read"; *report is
// set when they succeed.
status inspect_file(const input_file &in, const inspect_request &req, inspect_report *report);

inline constexpr const char *changedWhileRead = "changed while it was read";
inline bool changed_while_read(const status &s) {
    return s.kind == fault::invalid && s.reason == changedWhileRead;
}

// Reads the whole blocks of in again, chunk by chunk as inspect_file read
// them, and writes them to sink->out decrypted under the key of keyMaterial,
// each chunk only once its SHA-256 is the one chunks holds for it. A chunk
// that differs, or a file that now ends earlier, stops the reading before
// its bytes are written: fault::invalid, "changed while it was read". Other
// failures of the reads are returned, those of the writes kept in
// sink->written (the first stops them).
// A text file (format) is decoded again, and its decoded blocks compared.
status inspect_replay(const input_file &in, std::span<const uint8_t, keyMaterialSize> keyMaterial,
                      const inspect_chunk_digests &chunks, inspect_sink *sink,
                      image_format format = image_format::bin);

// Decrypts the whole 260-byte blocks of file in place, as inspect_bytes reads
// an encrypted image under the key file whose first 64 bytes are
// keyMaterial, and returns them: the decrypted blocked image.
std::span<const uint8_t> inspect_decrypt(std::span<uint8_t> file,
                                         std::span<const uint8_t, keyMaterialSize> keyMaterial);

// Stable name of a kind ("blocked", "encrypted", "factory", "development",
// "no-key", "key", "disable-secure", "application", "unknown") and its reverse; the reverse
// accepts every name but "unknown".
const char *inspect_kind_name(inspect_kind kind);
std::optional<inspect_kind> inspect_kind_from_name(std::string_view name);

// Whether checking a file as kind needs a key file.
bool inspect_kind_needs_key(inspect_kind kind);

// The report as readable text, one line per check, ending in a result line.
// fileName is shown with escaped_text: one line, printable ASCII.
std::string inspect_render_text(const inspect_report &report, std::string_view fileName);

// The version of the JSON report's fields, its "schema" member.
inline constexpr int inspectJsonSchema = 1;

// The report as one JSON object on one line, followed by a newline.
std::string inspect_render_json(const inspect_report &report, std::string_view fileName);
