// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// One pass over a file's blocks through the digests, then the detection of
// its kind and that kind's checks; the in-memory entry point and the names
// of the kinds.
#include <algorithm>

#include "crc_drv.h"
#include "crc_paths.h"
#include "inspect_checks.h"
#include "key_derive.h"
#include "xxtea.h"
#include "secret.h"

namespace {

// Appends the data bytes of the first blocks of blocks to d's lead until it
// holds three blocks' worth.
void add_lead(block_digest &d, std::span<const uint8_t> blocks) {
    auto &lead = d.lead.value;
    for (size_t b = 0; (b + 1) * blockBytes <= blocks.size() && d.leadBytes < lead.size(); ++b) {
        const auto data = blocks.subspan(b * blockBytes, blockDataBytes);
        std::copy(data.begin(), data.end(),
                  lead.begin() + static_cast<std::ptrdiff_t>(d.leadBytes));
        d.leadBytes += blockDataBytes;
    }
}

// Writes decrypted blocks to the sink until a write fails.
void pass_on(inspect_sink *sink, std::span<const uint8_t> blocks) {
    if (sink == nullptr || sink->out == nullptr || !sink->written || blocks.empty()) return;
    sink->written = output_write(sink->out, blocks);
}

// Whether block 0 of head decrypts under key to a header and a trailer that
// holds: the file is read as an encrypted image.
bool head_decrypts(std::span<const uint8_t> head, const wiped<xxtea_key> &key) {
    if (head.size() < blockBytes) return false;
    wiped<std::array<uint8_t, blockBytes>> block0;
    std::copy_n(head.begin(), blockBytes, block0.value.begin());
    decrypt_blocks(block0.value, key.value.words);
    return has_marker(block0.value, offsetHeader) &&
           CRC32_Compute(block0.value.data(), static_cast<int32_t>(blockDataBytes)) ==
               load_le32(block0.value, blockDataBytes);
}

bool key_usable(const inspect_pass &p) { return p.key.value.ok; }

// The checks of an encrypted image: those of its decrypted blocks.
void check_encrypted(inspect_report &r, const inspect_pass &p, const block_digest *decrypted,
                     std::span<const uint8_t> head) {
    if (!key_usable(p) || !decrypted) {
        add_check(r, "key", false, -1, "an encrypted image can be checked only under its key file");
        return;
    }
    r.notes.push_back("the header and the trailers are those of the decrypted blocks");
    set_key_fingerprint(r, p.keyFile->first<keyMaterialSize>(), "the first 64 bytes of the key file given");
    check_blocked(r, *decrypted, {}, may_carry_key_material(head));
    if (decrypted->blocks > 0 && decrypted->bad == decrypted->blocks &&
        !has_marker(decrypted->head.value, offsetHeader))
        note_wrong_key(r, "no block decrypts under the given key to a valid trailer, "
                          "nor block 0 to a header");
}

// The checks of a disable-secure file: those of its decrypted 256 bytes.
void check_disable_secure(inspect_report &r, const inspect_pass &p, std::span<const uint8_t> head) {
    if (!key_usable(p)) {
        add_check(r, "key", false, -1,
                  "a disable-secure file can be checked only under its key file");
        return;
    }
    wiped<key_block> plain;
    const bool whole = decrypt_key_block(head, p.key, &plain);
    r.notes.push_back("the header is that of the decrypted file");
    set_key_fingerprint(r, p.keyFile->first<keyMaterialSize>(), "the first 64 bytes of the key file given");
    if (whole && !has_marker(plain.value, offsetHeader))
        note_wrong_key(r, "the file does not decrypt under the given key to a header at 192");
    check_key_block(r, whole ? std::span<const uint8_t>(plain.value) : std::span<const uint8_t>{},
                    IMG_DIS_SEC);
}

// The checks of r.kind.
void check_kind(inspect_report &r, const inspect_pass &p, std::span<const uint8_t> head,
                const block_digest &plain, const block_digest *decrypted) {
    std::optional<std::span<const uint8_t>> material;
    if (key_usable(p)) material = p.keyFile->first(keyMaterialSize);
    const std::span<const uint8_t> first256 = head.first(std::min(head.size(), keyFileSize));
    switch (r.kind) {
        case inspect_kind::unknown: explain_unknown(r, key_usable(p)); break;
        case inspect_kind::blocked:
            check_blocked(r, plain, head.first(std::min(head.size(), blockDataBytes)),
                          may_carry_key_material(head));
            break;
        case inspect_kind::encrypted: check_encrypted(r, p, decrypted, head); break;
        case inspect_kind::factory:
        case inspect_kind::development:
        case inspect_kind::no_key: check_factory(r, head, r.kind, material, p.sbl); break;
        case inspect_kind::key_file:
            if (head.size() >= keyMaterialSize)
                set_key_fingerprint(r, head.first<keyMaterialSize>(),
                                    "the key file's first 64 bytes");
            check_key_block(r, first256, IMG_EN_SEC);
            break;
        case inspect_kind::disable_secure: check_disable_secure(r, p, head); break;
        case inspect_kind::application: check_application(r, head); break;
    }
    const bool region = r.kind == inspect_kind::factory || r.kind == inspect_kind::development ||
                        r.kind == inspect_kind::no_key;
    if (p.sbl && !region) check_no_sbl_region(r);
}

}  // namespace

void derive_key(wiped<xxtea_key> *key, std::span<const uint8_t, keyMaterialSize> material) {
    key_derive_bytes(material, key->value.words);
    key->value.ok = true;
}

void block_digest_acc::feed(std::span<const uint8_t> blocks) {
    const size_t n = blocks.size() / blockBytes;
    if (n == 0) return;
    crc_trailer_tally tally{digest.bad, digest.firstBad};
    std::span<const uint8_t> rest = blocks.first(n * blockBytes);
    if (digest.blocks == 0) {
        // Block 0 holds the header, and its bytes 204..207 the whole-image CRC.
        const std::span<const uint8_t> block0 = rest.first(blockBytes);
        std::copy_n(block0.begin(), blockDataBytes, digest.head.value.begin());
        state = crc_block0_state(block0);
        const uint32_t own = CRC32_Compute(block0.data(), static_cast<int32_t>(blockDataBytes));
        if (own != load_le32(block0, blockDataBytes)) tally = {1, 0};
        rest = rest.subspan(blockBytes);
        digest.blocks = 1;
    }
    // The data bytes of the first three blocks, where the application starts.
    add_lead(digest, blocks.first(n * blockBytes));
    state = crc32_blocks_verify(state, rest, digest.blocks, &tally);
    digest.blocks += rest.size() / blockBytes;
    digest.bad = tally.bad;
    digest.firstBad = tally.firstBad;
}

void block_digest_acc::digest_run(std::span<const uint8_t> blocks, uint64_t firstIndex) {
    digest.blocks = 0;
    digest.bad = 0;
    digest.firstBad = -1;
    digest.leadBytes = 0;
    state = 0;
    if (firstIndex == 0) {
        feed(blocks);
        return;
    }
    // The lead of a run that starts within the first three blocks.
    digest.leadBytes = static_cast<size_t>(
        std::min<uint64_t>(digest.lead.value.size(), firstIndex * blockDataBytes));
    add_lead(digest, blocks);
    crc_trailer_tally tally;
    state = crc32_blocks_verify(0, blocks, firstIndex, &tally);
    digest.blocks = blocks.size() / blockBytes;
    digest.bad = tally.bad;
    digest.firstBad = tally.firstBad;
}

void block_digest_acc::join(const block_digest_acc &run) {
    const block_digest &d = run.digest;
    if (digest.blocks == 0) {
        // The first run, of block 0 on: its digest as it is.
        digest.head.value = d.head.value;
        digest.lead.value = d.lead.value;
        digest.leadBytes = d.leadBytes;
        state = run.state;
    } else {
        // Feeding data D to state s gives shift(s) ^ raw(D), raw(D) being
        // D fed to the state 0: the run's state.
        for (uint64_t b = 0; b < d.blocks; ++b) state = crc32_shift256(state);
        state ^= run.state;
        const size_t from = std::min(digest.leadBytes, d.leadBytes);
        std::copy(d.lead.value.begin() + static_cast<std::ptrdiff_t>(from),
                  d.lead.value.begin() + static_cast<std::ptrdiff_t>(d.leadBytes),
                  digest.lead.value.begin() + static_cast<std::ptrdiff_t>(from));
        digest.leadBytes = std::max(digest.leadBytes, d.leadBytes);
    }
    if (digest.firstBad < 0) digest.firstBad = d.firstBad;
    digest.bad += d.bad;
    digest.blocks += d.blocks;
}

const block_digest &block_digest_acc::finish() {
    digest.crc = digest.blocks > 0 ? ~state : 0;
    return digest;
}

std::span<const uint8_t> decrypted_digest_acc::feed(std::span<const uint8_t> blocks) {
    const size_t whole = blocks.size() / blockBytes * blockBytes;
    plain.value.assign(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(whole));
    decrypt_blocks(plain.value, key->value.words);
    acc.feed(plain.value);
    return plain.value;
}

inspect_pass::inspect_pass(std::optional<std::span<const uint8_t>> keyFile_, inspect_kind forced_)
    : forced(forced_), keyFile(keyFile_) {
    if (keyFile && keyFile->size() >= keyMaterialSize)
        derive_key(&key, keyFile->first<keyMaterialSize>());
    const bool detects = forced == inspect_kind::unknown;
    digestPlain = detects || forced == inspect_kind::blocked;
    if (key.value.ok && (detects || forced == inspect_kind::encrypted)) {
        decrypted.emplace();
        decrypted->key = &key;
    }
}

inspect_pass::~inspect_pass() {
    // The threads go first, so that no buffer goes while one reads it.
    workers_stop(workers);
    workers = nullptr;
    sha256_bg_wait(&sha);
}

void inspect_pass::know_head(std::span<const uint8_t> head_, uint64_t length) {
    if (forced != inspect_kind::unknown || !decrypted) return;
    if (!may_be_encrypted(head_, length))
        decrypted.reset();
    else if (head_decrypts(head_, key))
        digestPlain = false;
}

std::span<const uint8_t> inspect_pass::feed(std::span<const uint8_t> blocks) {
    if (hashFile) sha256_bg_feed(&sha, blocks);
    if (digestPlain) plain.feed(blocks);
    if (!decrypted) return {};
    return decrypted->feed(blocks);
}

void inspect_pass::feed_rest(std::span<const uint8_t> rest_) {
    if (hashFile) sha256_bg_feed(&sha, rest_);
}

void inspect_pass::start_ring(size_t chunkBytes, unsigned workers_) {
    // One chunk for each worker, and one for each the SHA-256 may still be
    // working on: a chunk's buffer is taken again only after it has been
    // fed, and sha256BackgroundDepth more after it.
    workerCount = std::max(1u, workers_);
    ringSize = workerCount + sha256BackgroundDepth;
    ring = std::make_unique<chunk_slot[]>(ringSize);
    for (size_t i = 0; i < ringSize; ++i) {
        ring[i].stored.value.resize(chunkBytes);
        if (decrypted) ring[i].plain.value.resize(chunkBytes);
    }
}

std::span<uint8_t> inspect_pass::next_chunk(size_t bytes) {
    while (submitted - retired >= workerCount) retire_chunk();
    chunk_slot &slot = ring[static_cast<size_t>(submitted % ringSize)];
    slot.size = bytes;
    return std::span<uint8_t>(slot.stored.value).first(bytes);
}

void inspect_pass::submit_chunk() {
    chunk_slot &slot = ring[static_cast<size_t>(submitted % ringSize)];
    // The chunk before this one: its slot is not taken again before this.
    const chunk_slot &before = ring[static_cast<size_t>((submitted + ringSize - 1) % ringSize)];
    slot.firstBlock = submitted == 0 ? 0 : before.firstBlock + before.size / blockBytes;
    slot.digestStored = digestPlain;
    slot.key = decrypted ? &key : nullptr;
    // The workers decrypt: the CRC of a chunk alone takes less time than
    // handing it over.
    if (!workersTried && slot.key != nullptr) {
        workers = workers_start(workerCount);
        workersTried = true;
    }
    workers_submit(workers, &slot);
    ++submitted;
}

void inspect_pass::retire_chunk() {
    chunk_slot &slot = ring[static_cast<size_t>(retired % ringSize)];
    workers_wait(workers, &slot);
    const std::span<const uint8_t> stored =
        std::span<const uint8_t>(slot.stored.value).first(slot.size);
    if (slot.digestStored) plain.join(slot.storedRun);
    if (slot.key != nullptr) {
        decrypted->acc.join(slot.plainRun);
        pass_on(sink, std::span<const uint8_t>(slot.plain.value).first(slot.size));
    }
    if (hashFile) sha256_bg_feed(&sha, stored);
    ++retired;
}

void inspect_pass::drain() {
    while (retired < submitted) retire_chunk();
}

inspect_report inspect_pass::finish(std::span<const uint8_t> head, uint64_t length,
                                    status *hashed) {
    inspect_report r;
    r.length = length;
    r.forced = forced != inspect_kind::unknown;
    sha256_digest digest{};
    *hashed = success();
    if (hashFile) {
        *hashed = sha256_bg_finish(&sha, &digest);
        if (*hashed)
            r.sha256 = sha256_hex(digest);
        else
            add_check(r, "sha256", false, -1, "cannot compute: " + hashed->reason);
    }
    if (keyFile && !key.value.ok)
        add_check(r, "key", false, -1,
                  "the key file has " + std::to_string(keyFile->size()) + " bytes, a key needs 64");
    const block_digest &plainDigest = plain.finish();
    const block_digest *decryptedDigest = decrypted ? &decrypted->finish() : nullptr;
    r.kind = forced;
    if (r.kind == inspect_kind::unknown) {
        const detection d = detect_kind(
            {head, length, &plainDigest, decryptedDigest, &key});
        r.kind = d.kind;
        if (d.note) r.notes.push_back(*d.note);
    }
    check_kind(r, *this, head, plainDigest, decryptedDigest);
    return r;
}

bool inspect_report::ok() const { return kind != inspect_kind::unknown && all_hold(*this); }

inspect_report inspect_bytes(std::span<const uint8_t> file,
                             std::optional<std::span<const uint8_t>> keyFile, inspect_kind forced,
                             std::optional<std::span<const uint8_t>> sbl) {
    inspect_pass pass(keyFile, forced);
    pass.sbl = sbl;
    const std::span<const uint8_t> head = file.first(std::min(file.size(), inspectHeadBytes));
    pass.know_head(head, file.size());
    constexpr size_t chunk = inspectChunkBlocks * blockBytes;
    const size_t whole = file.size() / blockBytes * blockBytes;
    for (size_t off = 0; off < whole; off += chunk)
        static_cast<void>(pass.feed(file.subspan(off, std::min(chunk, whole - off))));
    pass.feed_rest(file.subspan(whole));
    status hashed;  // a failure is also a failing check of the report
    return pass.finish(head, file.size(), &hashed);
}

std::span<const uint8_t> inspect_decrypt(std::span<uint8_t> file,
                                         std::span<const uint8_t, keyMaterialSize> keyMaterial) {
    wiped<xxtea_key> key;
    derive_key(&key, keyMaterial);
    const std::span<uint8_t> whole = file.first(file.size() / blockBytes * blockBytes);
    decrypt_blocks(whole, key.value.words);
    return whole;
}

const char *inspect_kind_name(inspect_kind kind) {
    switch (kind) {
        case inspect_kind::blocked: return "blocked";
        case inspect_kind::encrypted: return "encrypted";
        case inspect_kind::factory: return "factory";
        case inspect_kind::development: return "development";
        case inspect_kind::no_key: return "no-key";
        case inspect_kind::key_file: return "key";
        case inspect_kind::disable_secure: return "disable-secure";
        case inspect_kind::application: return "application";
        case inspect_kind::unknown: break;
    }
    return "unknown";
}

std::optional<inspect_kind> inspect_kind_from_name(std::string_view name) {
    static constexpr inspect_kind kinds[] = {
        inspect_kind::blocked,     inspect_kind::encrypted, inspect_kind::factory,
        inspect_kind::development, inspect_kind::no_key,    inspect_kind::key_file,
        inspect_kind::disable_secure, inspect_kind::application};
    const auto *it = std::find_if(std::begin(kinds), std::end(kinds),
                                  [name](inspect_kind k) { return name == inspect_kind_name(k); });
    if (it == std::end(kinds)) return std::nullopt;
    return *it;
}

bool inspect_kind_needs_key(inspect_kind kind) {
    return kind == inspect_kind::encrypted || kind == inspect_kind::disable_secure;
}
