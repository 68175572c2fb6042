// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The parts of the inspector's analysis: the digest of a file's blocks, fed
// in runs of blocks (as stored or decrypted), the detection of the kind
// from the file's first bytes, its length and those digests, and the checks
// of each kind. inspect_pass ties them into one pass over a file.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image_layout.h"
#include "img_header.h"
#include "inspect.h"
#include "secret.h"
#include "sha256.h"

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

// One chunk of a file in inspect_file's ring: as read, decrypted, and the
// digests of its blocks, made on a worker thread or in line. A worker
// touches only the slot it was handed, until it is done.
struct chunk_slot {
    wiped<file_bytes> stored;  // the chunk as read, in its first size bytes
    wiped<file_bytes> plain;   // the chunk decrypted, when key is set
    size_t size = 0;
    uint64_t firstBlock = 0;                // the index of its first block in the file
    const wiped<xxtea_key> *key = nullptr;  // set: decrypt it and digest the result
    bool digestStored = false;              // digest it as stored
    block_digest_acc storedRun, plainRun;
    std::atomic<bool> done = true;  // set by the worker once its digests are made
};

// Decrypts and digests the chunk of slot as it asks.
void digest_chunk(chunk_slot &slot);

// Up to four worker threads that digest chunks handed to them, each chunk
// on one of them, in any order (inspect_workers.cpp).
struct chunk_workers;
// Starts count threads, or as many as can be started; null when fewer than
// two are asked for or none can be started: the chunks are digested in line.
chunk_workers *workers_start(unsigned count);
// Hands slot to a worker; with no workers, digests it now.
void workers_submit(chunk_workers *w, chunk_slot *slot);
// Waits until slot's chunk is digested.
void workers_wait(chunk_workers *w, const chunk_slot *slot);
// Stops the workers once each has finished the chunk it has, and joins them;
// chunks not yet taken are left. w may be null.
void workers_stop(chunk_workers *w);

// One pass over a file: its whole 260-byte blocks fed in file order, in runs
// of any whole number of blocks, then the report, which is inspect_bytes's
// of the same file. keyFile and forced as for inspect_bytes; keyFile's bytes
// must stay until finish. For inspect_file the pass also owns the buffers
// the file is read into (a ring of chunks, the head, the bytes after the
// last block) and the threads that read them: the SHA-256's and the
// workers'. Its end stops both before any buffer goes.
struct inspect_pass {
    inspect_kind forced = inspect_kind::unknown;
    std::optional<std::span<const uint8_t>> keyFile;
    std::optional<std::span<const uint8_t>> sbl;  // must stay until finish
    sha256_background sha;                        // of every byte fed
    bool hashFile = true;                         // false: no SHA-256 of the file
    wiped<xxtea_key> key;
    bool digestPlain = false;  // the kind may be blocked
    block_digest_acc plain;
    std::optional<decrypted_digest_acc> decrypted;  // the kind may be encrypted

    // inspect_file's reading: where the decrypted blocks go, the ring, the
    // file's first bytes and those after its last whole block.
    inspect_sink *sink = nullptr;
    std::unique_ptr<chunk_slot[]> ring;
    size_t ringSize = 0;
    unsigned workerCount = 1;
    chunk_workers *workers = nullptr;
    bool workersTried = false;
    uint64_t submitted = 0, retired = 0;  // chunks
    wiped<file_bytes> head, rest;

    inspect_pass(std::optional<std::span<const uint8_t>> keyFile, inspect_kind forced);
    inspect_pass(const inspect_pass &) = delete;
    inspect_pass &operator=(const inspect_pass &) = delete;
    ~inspect_pass();
    // Called with the file's head before the first feed: when the head
    // already rules out an encrypted reading (a factory-style image with key
    // material or a good application CRC), the blocks are not decrypted;
    // when, under the key, it shows an encrypted image (block 0 decrypts to
    // a header and a trailer that holds), they are not digested as stored.
    void know_head(std::span<const uint8_t> head, uint64_t length);
    // Whether feed decrypts the blocks (a usable key, a kind that may be
    // encrypted).
    bool decrypts() const { return decrypted.has_value(); }
    // Returns the blocks decrypted when decrypts(), else an empty span; valid
    // until the next feed. The file's SHA-256 goes on over blocks on a thread
    // of its own: they must stay unchanged, and alive, until
    // sha256BackgroundDepth more feeds, or feed_rest, finish or the pass's
    // end.
    std::span<const uint8_t> feed(std::span<const uint8_t> blocks);
    // The bytes after the last whole block, for the file's SHA-256.
    void feed_rest(std::span<const uint8_t> rest);

    // The ring for chunks of up to chunkBytes, decrypted and digested on up
    // to workers threads (1: in line); chunks that are not decrypted are
    // digested in line.
    void start_ring(size_t chunkBytes, unsigned workers);
    // The buffer to read the next chunk, of bytes, into: one whose chunk
    // has gone through every digest.
    std::span<uint8_t> next_chunk(size_t bytes);
    // Hands the chunk read into next_chunk's buffer to the digests: each
    // chunk is fed in file order, as feed does, once its blocks are digested.
    void submit_chunk();
    // Feeds every chunk submitted.
    void drain();

    // head: the file's first min(length, inspectHeadBytes) bytes. The
    // report's sha256 is empty when the digest failed; *hashed tells why.
    inspect_report finish(std::span<const uint8_t> head, uint64_t length, status *hashed);
    // Feeds the oldest chunk submitted, once it is digested.
    void retire_chunk();
};
