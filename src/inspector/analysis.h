// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The checker's analysis, one of its two parts: the digest of a file's
// blocks, fed in runs of blocks (as stored or decrypted), the detection of
// the kind from the file's first bytes, its length and those digests, the
// checks of each kind, and inspect_pass, which ties them into one pass over
// a file. No threads and no I/O: it is called on bytes in memory, by
// inspect_bytes and the fuzzers at once and by the pipeline (pipeline.h)
// chunk by chunk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/app_digest.h"
#include "format/image_layout.h"
#include "format/img_header.h"
#include "inspector/inspect.h"
#include "platform/secret.h"
#include "crypto/sha256.h"

// How many bytes of a file's beginning the checks read besides its blocks:
// the SBL region and the part of a factory-style application its CRC covers.
inline constexpr size_t inspectHeadBytes = sblRegionSize + maxCrcLen;  // 40960
inline constexpr size_t factoryHeaderOffset = sblRegionSize + offsetHeader;  // 8384

// Formatting and recording of checks.
std::string hex32(uint32_t v);
std::string version_text(const IMG_HEADER_T &h);
void add_check(inspect_report &r, const char *name, bool ok, int64_t offset, std::string detail);
bool all_hold(const inspect_report &r);

bool has_marker(std::span<const uint8_t> bytes, size_t offset);
uint32_t crc_len_for(uint64_t imgLen);

// The factory-style kind a mode word names. A word that differs from a mode
// word in one byte only is taken as that mode, damaged; any other word means
// an image without key material.
inspect_kind mode_kind(uint32_t word);

// Whether bytes 512..575 of the file whose first bytes are head may be a key
// file's key material: a mode word, or one a byte off, lies at 764. No value
// computed from those bytes or stored in them may then be shown.
bool may_carry_key_material(std::span<const uint8_t> head);

// Bytes of a file, which may be key material: its chunks, its head and the
// decrypted forms of them. Every holder of them is a wiped<T>.
using file_bytes = std::vector<uint8_t>;

// The XXTEA key of a key file's first 64 bytes, held as wiped<xxtea_key>.
struct xxtea_key {
    bool ok = false;
    uint32_t words[4] = {};
};
void derive_key(wiped<xxtea_key> *key, std::span<const uint8_t, keyMaterialSize> material);

// What the checks of a blocked image need of the whole 260-byte blocks of a
// file, read as stored or decrypted: their trailers, the whole-image CRC as
// the build computes it (the data bytes of every block, 204..207 left out)
// and block 0's data bytes, which hold the header. Its bytes, which may be
// key material (512..575 lie in blocks 1 and 2), are wiped when it goes.
struct block_digest {
    uint64_t blocks = 0;
    uint64_t bad = 0;
    int64_t firstBad = -1;
    uint32_t crc = 0;                                    // when blocks > 0
    wiped<std::array<uint8_t, blockDataBytes>> head;     // when blocks > 0
    // The data bytes of the first blocks, as many as there are up to three:
    // the start of the application the image was built from.
    wiped<std::array<uint8_t, 3 * blockDataBytes>> lead;
    size_t leadBytes = 0;
};

// The digest of whole blocks fed in file order, in runs of any number; or
// of one run of them that starts at block firstIndex of the file, to be
// joined in file order to the digest of the blocks before it.
struct block_digest_acc {
    block_digest digest;
    uint32_t state = 0;  // raw CRC state over the data bytes fed so far

    void feed(std::span<const uint8_t> blocks);
    // This digest becomes that of blocks alone, which start at block
    // firstIndex: the digest of feed from a fresh start for block 0, else
    // the trailers and the raw CRC state of the blocks from zero.
    void digest_run(std::span<const uint8_t> blocks, uint64_t firstIndex);
    // Appends run, the digest_run of the blocks that follow those fed or
    // joined so far.
    void join(const block_digest_acc &run);
    // The digest of every block fed; once fed all, valid until the acc goes.
    const block_digest &finish();
};

// The digest of whole blocks, each decrypted under key first, in a buffer
// of its own that is wiped when it goes.
struct decrypted_digest_acc {
    const wiped<xxtea_key> *key = nullptr;
    wiped<file_bytes> plain;
    block_digest_acc acc;

    // Returns the decrypted blocks, valid until the next feed.
    std::span<const uint8_t> feed(std::span<const uint8_t> blocks);
    const block_digest &finish() { return acc.finish(); }
};

// A key file or disable-secure file's first 256 bytes decrypted.
using key_block = std::array<uint8_t, keyFileSize>;

// What the kind is decided from. decrypted is null when the blocks were
// not decrypted (no key, or a kind that is not detected).
struct detect_input {
    std::span<const uint8_t> head;  // the first min(length, inspectHeadBytes) bytes
    uint64_t length = 0;
    const block_digest *plain = nullptr;
    const block_digest *decrypted = nullptr;
    const wiped<xxtea_key> *key = nullptr;  // null or not ok: no usable key
};

struct detection {
    inspect_kind kind = inspect_kind::unknown;
    std::optional<std::string> note;
};

// The kind of a file by its content.
detection detect_kind(const detect_input &in);

// Whether a file of this head and length may be read as an encrypted image:
// not when it can only be a factory-style image.
bool may_be_encrypted(std::span<const uint8_t> head, uint64_t length);

// Decrypts a disable-secure file's first 256 bytes of head into *out;
// false when head is shorter.
bool decrypt_key_block(std::span<const uint8_t> head, const wiped<xxtea_key> &key,
                       wiped<key_block> *out);

// The checks of each kind, added to r (whose length is set).
// A blocked image: s is the digest of its whole blocks in plain form, head
// the bytes to take the header from when there is no whole block. withheld:
// the file may carry key material, so its whole-image CRC is not shown
// unless every check holds.
void check_blocked(inspect_report &r, const block_digest &s, std::span<const uint8_t> head,
                   bool withheld);
// A factory, development or key-less image; keyMaterial is the key file's
// first 64 bytes when a key file was given, sbl the SBL its region must hold
// when one was given.
void check_factory(inspect_report &r, std::span<const uint8_t> head, inspect_kind kind,
                   std::optional<std::span<const uint8_t>> keyMaterial,
                   std::optional<std::span<const uint8_t>> sbl);
// The sbl check of a kind without an SBL region.
void check_no_sbl_region(inspect_report &r);
// An application not yet built: head is its first bytes.
void check_application(inspect_report &r, std::span<const uint8_t> head);
// Whether app, the start of an image's application, is itself a blocked
// image: its second 260-byte block's trailer holds. (The first block's
// cannot: a build rewrites the header words in it.)
bool app_is_blocked(std::span<const uint8_t> app);
inline constexpr const char *doubleBlockedNote =
    "the application is itself a blocked image (the trailer of its block 1 holds): "
    "was a blocked image given as the input, the arguments in the wrong order?";
// Sets r's key fingerprint to that of the 64 key-material bytes, the first
// 16 hex digits of their SHA-256, with what they are; a failing
// key_fingerprint check when the digest cannot be computed.
void set_key_fingerprint(inspect_report &r, std::span<const uint8_t, keyMaterialSize> material,
                         const char *of);
// A key file or (decrypted) disable-secure file: block is its plain 256
// bytes, or fewer when the file is short.
void check_key_block(inspect_report &r, std::span<const uint8_t> block, uint32_t wantType);
// A file of no kind: why not each.
void explain_unknown(inspect_report &r, bool haveKey);
// The hint that the key given may be the wrong one, as a note.
void note_wrong_key(inspect_report &r, const char *what);

// Whether a factory-style file holds as a blocked image, and whether its
// application CRC holds.
bool holds_as_blocked(std::span<const uint8_t> head, uint64_t length, const block_digest &plain);
bool factory_crc_holds(std::span<const uint8_t> head, uint64_t length);

// How a run of blocks is digested: as stored (the kind may be blocked)
// and, under key, decrypted (it may be encrypted). The pass decides it from
// the file's head.
struct run_plan {
    bool digestStored = false;
    const wiped<xxtea_key> *key = nullptr;  // set: decrypt and digest the result
};

// The digests of one run of blocks made apart from the pass (on a worker
// thread of the pipeline), to be joined to it in file order.
struct run_digests {
    block_digest_acc stored, plain;
};

// Digests the run of whole blocks stored, which starts at block firstBlock
// of the file, as plan asks; under a key, decrypts it into plain (of
// stored.size() bytes) first.
void digest_run(const run_plan &plan, std::span<const uint8_t> stored, uint64_t firstBlock,
                std::span<uint8_t> plain, run_digests *out);

// What a file is checked with: keyFile and forced as for inspect_bytes, sbl
// the SBL its region must hold. Their bytes must stay until finish.
struct inspect_setup {
    std::optional<std::span<const uint8_t>> keyFile;
    inspect_kind forced = inspect_kind::unknown;
    std::optional<std::span<const uint8_t>> sbl;
};

// The file's SHA-256 as the caller computed it: not wanted, failed (its
// status says why) or made.
struct file_hash {
    bool wanted = true;
    status result;
    sha256_digest digest{};
};

// Where a file's application lies, for its application_sha256: the whole
// file (an application not yet built), the bytes from 8192 on (a
// factory-style image), the data bytes of its blocks as stored (a blocked
// image) or decrypted (an encrypted one); none for the other kinds.
enum class app_source { none, whole_file, after_sbl, blocks, decrypted_blocks };
app_source app_source_of(inspect_kind kind);

// Feeds the run of a file's bytes at offset to d as source takes them: the
// blocks' data bytes of runs of whole blocks (as stored or decrypted), or
// the bytes from 0 or 8192 on of any run. Runs come in file order; for the
// block sources, only runs of whole blocks.
void app_digest_feed(application_sha256 *d, app_source source, uint64_t offset,
                     std::span<const uint8_t> bytes);

// The application's digest as the caller computed it from the source the
// pass asked for (app_plan()); none: not computed.
struct app_hash {
    app_source source = app_source::none;
    status result;
    sha256_digest digest{};
};

// One pass over a file. It is made from the file's head and length, so that
// no block can be fed before the head is known: the head decides whether
// the blocks are decrypted (not when it already rules out an encrypted
// reading) and whether they are also digested as stored (not when, under
// the key, block 0 decrypts to a header and a trailer that holds). Then the
// file's whole 260-byte blocks go in, in file order, in runs of any whole
// number of blocks, each either fed here or digested apart (digest_run) and
// joined; then finish gives the report, which is inspect_bytes's of the
// same file.
class inspect_pass {
public:
    // head: the file's first min(length, inspectHeadBytes) bytes, kept
    // until finish.
    inspect_pass(const inspect_setup &setup, std::span<const uint8_t> head, uint64_t length);
    inspect_pass(const inspect_pass &) = delete;
    inspect_pass &operator=(const inspect_pass &) = delete;

    // How the runs are digested.
    const run_plan &plan() const { return plan_; }
    // Whether the runs are decrypted (a usable key, a kind that may be
    // encrypted).
    bool decrypts() const { return plan_.key != nullptr; }
    // Where the application's digest is to be taken from, as the head says
    // the kind will be: the forced kind's, or that of the kind the head's
    // blocks show. When the whole file shows another kind at its end, the
    // report's application_sha256 is not known.
    app_source app_plan() const { return appPlan_; }

    // Digests blocks here; returns them decrypted when decrypts(), else an
    // empty span; valid until the next feed.
    std::span<const uint8_t> feed(std::span<const uint8_t> blocks);
    // Appends the digests of the run that follows those fed or joined so
    // far, made by digest_run under plan().
    void join(const run_digests &run);

    // The report, once every whole block went in; app is the digest of
    // app_plan()'s bytes (inspect_bytes makes it itself).
    inspect_report finish(const file_hash &hash, const app_hash &app = {});

private:
    // The kind the whole blocks of head alone show.
    inspect_kind head_kind(std::span<const uint8_t> head) const;

    inspect_setup setup_;
    std::span<const uint8_t> head_;
    uint64_t length_ = 0;
    wiped<xxtea_key> key_;
    run_plan plan_;
    app_source appPlan_ = app_source::none;
    bool decrypting_ = false;
    block_digest_acc plain_;
    decrypted_digest_acc decrypted_;
};
