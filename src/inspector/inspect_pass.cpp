// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// One pass over a file's blocks through the digests, then the detection of
// its kind and that kind's checks; the in-memory entry point and the names
// of the kinds. No threads and no I/O.
#include <algorithm>

#include "format/crc_drv.h"
#include "format/crc_paths.h"
#include "inspector/analysis.h"
#include "crypto/key_derive.h"
#include "crypto/xxtea.h"
#include "platform/secret.h"

namespace {

// Appends the data bytes of the first blocks of blocks to d's lead until it
// holds three blocks' worth.
void add_lead(block_digest &d, std::span<const uint8_t> blocks) {
    auto &lead = d.lead.value;
    // A block is taken only when all of its 260 bytes are there and the lead has room. leadBytes
    // moves in steps of 256, so at 512 one more block fills the 768 bytes exactly and the copy
    // cannot run over.
    for (size_t b = 0; (b + 1) * blockBytes <= blocks.size() && d.leadBytes < lead.size(); ++b) {
        const auto data = blocks.subspan(b * blockBytes, blockDataBytes);
        std::copy(data.begin(), data.end(),
                  lead.begin() + static_cast<std::ptrdiff_t>(d.leadBytes));
        d.leadBytes += blockDataBytes;
    }
}

// Whether block 0 of head decrypts under key to a header and a trailer that
// holds: the file is read as an encrypted image.
bool head_decrypts(std::span<const uint8_t> head, const wiped<xxtea_key> &key) {
    if (head.size() < blockBytes) return false;
    wiped<std::array<uint8_t, blockBytes>> block0;
    std::copy_n(head.begin(), blockBytes, block0.value.begin());
    decrypt_blocks(block0.value, key.value.words);
    // Both must hold, because know_head gives up the digest of the stored blocks on this answer
    // alone.
    return has_marker(block0.value, offsetHeader) &&
           CRC32_Compute(block0.value.data(), static_cast<int32_t>(blockDataBytes)) ==
               load_le32(block0.value, blockDataBytes);
}

// What the checks of a kind need of the pass.
struct pass_view {
    const inspect_setup &setup;
    const wiped<xxtea_key> &key;
    bool key_usable() const { return key.value.ok; }
    std::span<const uint8_t, keyMaterialSize> material() const {
        return setup.keyFile->first<keyMaterialSize>();
    }
};

// The checks of an encrypted image: those of its decrypted blocks.
void check_encrypted(inspect_report &r, const pass_view &p, const block_digest *decrypted,
                     std::span<const uint8_t> head) {
    if (!p.key_usable() || !decrypted) {
        add_check(r, "key", false, -1, "an encrypted image can be checked only under its key file");
        return;
    }
    r.notes.push_back("the header and the trailers are those of the decrypted blocks");
    set_key_fingerprint(r, p.material(), "the first 64 bytes of the key file given");
    check_blocked(r, *decrypted, {}, may_carry_key_material(head));
    if (decrypted->blocks > 0 && decrypted->bad == decrypted->blocks &&
        !has_marker(decrypted->head.value, offsetHeader))
        note_wrong_key(r, "no block decrypts under the given key to a valid trailer, "
                          "nor block 0 to a header");
}

// The checks of a disable-secure file: those of its decrypted 256 bytes.
void check_disable_secure(inspect_report &r, const pass_view &p, std::span<const uint8_t> head) {
    if (!p.key_usable()) {
        add_check(r, "key", false, -1,
                  "a disable-secure file can be checked only under its key file");
        return;
    }
    wiped<key_block> plain;
    const bool whole = decrypt_key_block(head, p.key, &plain);
    r.notes.push_back("the header is that of the decrypted file");
    set_key_fingerprint(r, p.material(), "the first 64 bytes of the key file given");
    if (whole && !has_marker(plain.value, offsetHeader))
        note_wrong_key(r, "the file does not decrypt under the given key to a header at 192");
    check_key_block(r, whole ? std::span<const uint8_t>(plain.value) : std::span<const uint8_t>{},
                    IMG_DIS_SEC);
}

// The checks of r.kind.
void check_kind(inspect_report &r, const pass_view &p, std::span<const uint8_t> head,
                const block_digest &plain, const block_digest *decrypted) {
    std::optional<std::span<const uint8_t>> material;
    if (p.key_usable()) material = p.material();
    const std::span<const uint8_t> first256 = head.first(std::min(head.size(), keyFileSize));
    switch (r.kind) {
        case inspect_kind::unknown: explain_unknown(r, p.key_usable()); break;
        case inspect_kind::blocked:
            check_blocked(r, plain, head.first(std::min(head.size(), blockDataBytes)),
                          may_carry_key_material(head));
            break;
        case inspect_kind::encrypted: check_encrypted(r, p, decrypted, head); break;
        case inspect_kind::factory:
        case inspect_kind::development:
        case inspect_kind::no_key: check_factory(r, head, r.kind, material, p.setup.sbl); break;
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
    if (p.setup.sbl && !region) check_no_sbl_region(r);
}

}  // namespace

void derive_key(wiped<xxtea_key> *key, std::span<const uint8_t, keyMaterialSize> material) {
    key_derive_bytes(material, key->value.words);
    key->value.ok = true;
}

// Takes blocks in file order, starting with block 0, over as many calls as needed. Bytes after the
// last whole block of a call are dropped, so callers split the file at block boundaries.
void block_digest_acc::feed(std::span<const uint8_t> blocks) {
    const size_t n = blocks.size() / blockBytes;
    if (n == 0) return;
    // Starts from the counts so far, so that bad blocks add up and firstBad keeps its value from
    // one call to the next.
    crc_trailer_tally tally{digest.bad, digest.firstBad};
    std::span<const uint8_t> rest = blocks.first(n * blockBytes);
    if (digest.blocks == 0) {
        // Block 0 holds the header, and its bytes 204..207 the whole-image CRC.
        const std::span<const uint8_t> block0 = rest.first(blockBytes);
        std::copy_n(block0.begin(), blockDataBytes, digest.head.value.begin());
        state = crc_block0_state(block0);
        // The trailer covers the 256 data bytes as they stand, so it is computed apart from the
        // whole-image state, which treats block 0 specially.
        const uint32_t own = CRC32_Compute(block0.data(), static_cast<int32_t>(blockDataBytes));
        if (own != load_le32(block0, blockDataBytes)) tally = {1, 0};
        rest = rest.subspan(blockBytes);
        digest.blocks = 1;
    }
    // The data bytes of the first three blocks, where the application starts.
    add_lead(digest, blocks.first(n * blockBytes));
    // digest.blocks is the file index of the first block in rest, 1 right after block 0, which
    // makes firstBad a block number within the file.
    state = crc32_blocks_verify(state, rest, digest.blocks, &tally);
    digest.blocks += rest.size() / blockBytes;
    digest.bad = tally.bad;
    digest.firstBad = tally.firstBad;
}

// Digests one chunk on its own, so that chunks can be worked on in any order and joined later.
// Everything is reset first because ring slots are used again. The head is filled only by the run
// that starts at block 0.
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
    // For a run from block 2, leadBytes starts at 512 and its first block lands in bytes 512 to
    // 767; the bytes before that belong to earlier runs and are not set here. From block 3 on
    // leadBytes is already 768 and nothing is copied.
    add_lead(digest, blocks);
    crc_trailer_tally tally;
    // The state starts at 0, not at the state of the blocks before, which a worker does not know;
    // join makes up for it.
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
        state = crc32_shift256_times(state, d.blocks) ^ run.state;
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
    // The CRC is the inverted state; a file without whole blocks gets 0. The state itself is left
    // alone.
    digest.crc = digest.blocks > 0 ? ~state : 0;
    return digest;
}

// Decrypts a copy, leaving the caller's stored bytes as they were for the hash. The span returned
// points into plain and lasts only until the next feed.
std::span<const uint8_t> decrypted_digest_acc::feed(std::span<const uint8_t> blocks) {
    const size_t whole = blocks.size() / blockBytes * blockBytes;
    plain.value.assign(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(whole));
    decrypt_blocks(plain.value, key->value.words);
    acc.feed(plain.value);
    return plain.value;
}

void digest_run(const run_plan &plan, std::span<const uint8_t> stored, uint64_t firstBlock,
                std::span<uint8_t> plain, run_digests *out) {
    if (plan.digestStored) out->stored.digest_run(stored, firstBlock);
    if (plan.key == nullptr) return;
    std::copy(stored.begin(), stored.end(), plain.begin());
    decrypt_blocks(plain, plan.key->value.words);
    out->plain.digest_run(plain, firstBlock);
}

inspect_pass::inspect_pass(const inspect_setup &setup, std::span<const uint8_t> head,
                           uint64_t length)
    : setup_(setup), head_(head), length_(length) {
    if (setup_.keyFile && setup_.keyFile->size() >= keyMaterialSize)
        derive_key(&key_, setup_.keyFile->first<keyMaterialSize>());
    const bool detects = setup_.forced == inspect_kind::unknown;
    plan_.digestStored = detects || setup_.forced == inspect_kind::blocked;
    decrypting_ = key_.value.ok && (detects || setup_.forced == inspect_kind::encrypted);
    // What the head already tells, when the kind is detected: an image
    // that can only be factory-style is not decrypted; one whose block 0
    // decrypts is not also digested as stored.
    if (decrypting_ && detects) {
        if (!may_be_encrypted(head, length))
            decrypting_ = false;
        else if (head_decrypts(head, key_))
            plan_.digestStored = false;
    }
    if (decrypting_) {
        plan_.key = &key_;
        decrypted_.key = &key_;
    }
    appPlan_ = app_source_of(detects ? head_kind(head) : setup_.forced);
    if (appPlan_ == app_source::decrypted_blocks && !decrypting_) appPlan_ = app_source::none;
}

inspect_kind inspect_pass::head_kind(std::span<const uint8_t> head) const {
    const std::span<const uint8_t> blocks = head.first(head.size() / blockBytes * blockBytes);
    block_digest_acc plain;
    plain.feed(blocks);
    std::optional<decrypted_digest_acc> decrypted;
    if (decrypting_) {
        decrypted.emplace();
        decrypted->key = &key_;
        static_cast<void>(decrypted->feed(blocks));
    }
    return detect_kind({head, length_, &plain.finish(), decrypted ? &decrypted->finish() : nullptr, &key_})
        .kind;
}

app_source app_source_of(inspect_kind kind) {
    switch (kind) {
        case inspect_kind::application: return app_source::whole_file;
        case inspect_kind::blocked: return app_source::blocks;
        case inspect_kind::encrypted: return app_source::decrypted_blocks;
        case inspect_kind::factory:
        case inspect_kind::development:
        case inspect_kind::no_key: return app_source::after_sbl;
        case inspect_kind::key_file:
        case inspect_kind::disable_secure:
        case inspect_kind::unknown: break;
    }
    return app_source::none;
}

void app_digest_feed(application_sha256 *d, app_source source, uint64_t offset,
                     std::span<const uint8_t> bytes) {
    switch (source) {
        case app_source::none: return;
        case app_source::whole_file: application_sha256_feed(d, bytes); return;
        case app_source::after_sbl:
            if (offset + bytes.size() <= sblRegionSize) return;
            application_sha256_feed(
                d, bytes.subspan(offset >= sblRegionSize ? 0 : static_cast<size_t>(sblRegionSize - offset)));
            return;
        case app_source::blocks:
        case app_source::decrypted_blocks: application_sha256_feed_blocks(d, bytes); return;
    }
}

std::span<const uint8_t> inspect_pass::feed(std::span<const uint8_t> blocks) {
    if (plan_.digestStored) plain_.feed(blocks);
    if (!decrypting_) return {};
    return decrypted_.feed(blocks);
}

void inspect_pass::join(const run_digests &run) {
    if (plan_.digestStored) plain_.join(run.stored);
    if (decrypting_) decrypted_.acc.join(run.plain);
}

// The report's application_sha256, or why it is not known.
void set_app_digest(inspect_report &r, const file_hash &hash, const app_hash &app, bool haveKey) {
    const app_source want = app_source_of(r.kind);
    if (want == app_source::none) {
        if (r.kind == inspect_kind::unknown && hash.wanted)
            r.appSha256Why = haveKey ? "the file is of no known kind"
                                     : "the file is of no known kind; an encrypted image's "
                                       "application is known only under its key file (-k)";
        return;
    }
    if (!hash.wanted) return;  // nothing is shown
    if (app.source != want)
        r.appSha256Why = "its first bytes showed another kind than the whole file did";
    else if (!app.result)
        r.appSha256Why = "cannot compute: " + app.result.reason;
    else
        r.appSha256 = sha256_hex(app.digest);
}

inspect_report inspect_pass::finish(const file_hash &hash, const app_hash &app) {
    inspect_report r;
    r.length = length_;
    r.forced = setup_.forced != inspect_kind::unknown;
    if (hash.wanted) {
        if (hash.result)
            r.sha256 = sha256_hex(hash.digest);
        else
            add_check(r, "sha256", false, -1, "cannot compute: " + hash.result.reason);
    }
    if (setup_.keyFile && !key_.value.ok)
        add_check(r, "key", false, -1,
                  "the key file has " + std::to_string(setup_.keyFile->size()) +
                      " bytes, a key needs 64");
    const block_digest &plainDigest = plain_.finish();
    const block_digest *decryptedDigest = decrypting_ ? &decrypted_.finish() : nullptr;
    r.kind = setup_.forced;
    if (r.kind == inspect_kind::unknown) {
        const detection d = detect_kind({head_, length_, &plainDigest, decryptedDigest, &key_});
        r.kind = d.kind;
        if (d.note) r.notes.push_back(*d.note);
    }
    check_kind(r, pass_view{setup_, key_}, head_, plainDigest, decryptedDigest);
    set_app_digest(r, hash, app, key_.value.ok);
    return r;
}

// A file of unknown kind is not ok even if no check failed.
bool inspect_report::ok() const { return kind != inspect_kind::unknown && all_hold(*this); }

inspect_report inspect_bytes(std::span<const uint8_t> file,
                             std::optional<std::span<const uint8_t>> keyFile, inspect_kind forced,
                             std::optional<std::span<const uint8_t>> sbl) {
    const std::span<const uint8_t> head = file.first(std::min(file.size(), inspectHeadBytes));
    inspect_pass pass({keyFile, forced, sbl}, head, file.size());
    constexpr size_t chunk = inspectChunkBlocks * blockBytes;
    const size_t whole = file.size() / blockBytes * blockBytes;
    app_hash app;
    app.source = pass.app_plan();
    application_sha256 appDigest;
    for (size_t off = 0; off < whole; off += chunk) {
        const std::span<const uint8_t> run = file.subspan(off, std::min(chunk, whole - off));
        const std::span<const uint8_t> plain = pass.feed(run);
        app_digest_feed(&appDigest, app.source, off,
                        app.source == app_source::decrypted_blocks ? plain : run);
    }
    app_digest_feed(&appDigest, app.source, whole, file.subspan(whole));
    if (app.source != app_source::none) app.result = application_sha256_finish(&appDigest, &app.digest);
    file_hash hash;  // a failure is also a failing check of the report
    hash.result = sha256_of(file, &hash.digest);
    return pass.finish(hash, app);
}

std::span<const uint8_t> inspect_decrypt(std::span<uint8_t> file,
                                         std::span<const uint8_t, keyMaterialSize> keyMaterial) {
    wiped<xxtea_key> key;
    derive_key(&key, keyMaterial);
    // Bytes after the last whole block are left as stored and are not in the result: of 600 bytes
    // the first 520 are decrypted, in place.
    const std::span<uint8_t> whole = file.first(file.size() / blockBytes * blockBytes);
    decrypt_blocks(whole, key.value.words);
    return whole;
}

// inspect_kind_from_name compares against these strings, so changing one also changes the name
// that is accepted.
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
    // unknown is left out, so its name gives nullopt like any other word that is not a kind. A new
    // kind must be added here as well as to the switch above.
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
    // These are the two kinds whose checks look at decrypted bytes and fail without a usable key.
    return kind == inspect_kind::encrypted || kind == inspect_kind::disable_secure;
}
