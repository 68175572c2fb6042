// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Key files, disable-secure files and image encryption.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fileio.h"
#include "builders/image_output.h"
#include "builders/img_encrypt.h"
#include "format/img_header.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/secret.h"
#include "crypto/xxtea_paths.h"

namespace {

void words_to_bytes(std::span<const uint32_t> words, std::span<uint8_t> bytes) {
    for (size_t i = 0; i < words.size(); ++i) store_le32(bytes, 4 * i, words[i]);
}

}  // namespace

status get_rand32(uint32_t *word) {
    wiped<std::array<uint8_t, 4>> b;
    status st = random_bytes(b.value);
    if (st) *word = load_le32(b.value, 0);
    return st;
}


status key_block_make(std::span<uint32_t, 64> words, uint32_t imgType) {
    // One draw for the block's 64 words, each taken little-endian from its
    // four bytes, as get_rand32 takes one.
    wiped<std::array<uint8_t, keyFileSize>> b;
    if (status st = random_bytes(b.value); !st) return st;
    for (size_t i = 0; i < words.size(); ++i) words[i] = load_le32(b.value, 4 * i);
    for (size_t i = 48; i <= 53; ++i) words[i] = 0;
    words[48] = IMG_HEADER_MARKER;
    words[49] = imgType;
    return success();
}

build_status key_generate(output_file *out, std::span<const uint32_t, 64> words) {
    wiped<std::array<uint8_t, keyFileSize>> bytes;
    words_to_bytes(words, bytes.value);
    return write_output_unpublished(out, bytes.value);
}

key_read_result key_file_read(const input_file &in, TOV_IMG_CREATROR_T *imgCtrl) {
    wiped<std::array<uint8_t, 4 * keyMaterialWords>> bytes;
    size_t got = 0;
    if (!read_upto(in, 0, bytes.value, &got)) got = 0;  // a read error yields no word
    got /= 4;
    key_read_result r{got == keyMaterialWords, static_cast<int>(got)};
    if (r.ok) key_derive_bytes(bytes.value, imgCtrl->key);
    return r;
}

build_status disable_secure_gen(output_file *out, TOV_IMG_CREATROR_T *imgCtrl,
                                std::span<const uint32_t, 64> words) {
    wiped<std::array<uint32_t, keyFileWords>> block;
    wiped<std::array<uint8_t, keyFileSize>> bytes;
    std::copy(words.begin(), words.end(), block.value.begin());
    encode_data(block.value.data(), keyFileWords, imgCtrl->key);
    words_to_bytes(block.value, bytes.value);
    return write_output_unpublished(out, bytes.value);
}

int img_encrypt(TOV_IMG_CREATROR_T *imgCtrl) {
    std::span<uint8_t> img(imgCtrl->imgBuf, static_cast<size_t>(imgCtrl->imgSz));
    encrypt_blocks(img, imgCtrl->key);
    imgCtrl->error =
        write_image(&imgCtrl->outFile, imgCtrl->imgTarget, imgCtrl->syncOutputFolder);
    return imgCtrl->error ? 0 : 1;
}

namespace {

// Derives imgCtrl->key from the key file name; *id is the key file's
// identity.
build_status load_key(const char *name, TOV_IMG_CREATROR_T *imgCtrl, file_id *id) {
    input_file in;
    if (status s = open_input(&in, name); !s)
        return build_failed(build_fault::open_option, name, s.reason);
    process_protect_secrets();
    key_read_result r = key_file_read(in, imgCtrl);
    *id = in.id;
    if (!r.ok) return build_failed(build_fault::invalid_key, name, {}, r.wordsRead);
    return build_ok();
}

// 64 random words of a key or disable-secure file, wiped when they go.
using key_block = wiped<std::array<uint32_t, keyFileWords>>;

// Opens one file of a key pair.
build_status open_key_output(output_file *out, const std::string &name) {
    const status s = output_open(out, name.c_str(), output_kind::key, {});
    return s ? build_ok() : build_failed(build_fault::open_option, name, s.reason);
}

constexpr const char notReplaced[] = "exists, not replaced";

// The first of the pair's names that something has, with *taken; none
// when both are free.
build_status pair_names_free(const std::string &dis, const char *name, bool *taken) {
    for (const std::string &n : {dis, std::string(name)}) {
        bool here = false;
        if (status s = output_name_taken(n.c_str(), &here); !s)
            return build_failed(build_fault::open_option, n, s.reason);
        if (here) {
            *taken = true;
            return build_failed(build_fault::open_option, n, notReplaced);
        }
    }
    return build_ok();
}

// Writes the key pair under temporary names, then renames the
// disable-secure file and the key file into place; with noReplace, only
// where neither name is taken (*taken says when one was).
build_status write_key_pair(const char *name, TOV_IMG_CREATROR_T *imgCtrl, bool noReplace,
                            bool syncFolder, bool lockKey, bool *taken) {
    key_block keyWords, disWords;
    status drawn = key_block_make(keyWords.value, IMG_EN_SEC);
    if (drawn) drawn = key_block_make(disWords.value, IMG_DIS_SEC);
    if (!drawn) return build_failed(build_fault::no_random, name, drawn.reason);
    // One key generation at a time for a key, so that two runs cannot
    // leave one's key beside the other's disable-secure file.
    output_lock lock;
    if (status l = lockKey ? output_lock_key(&lock, name) : success(); !l)
        return build_failed(build_fault::open_option, name, l.reason);
    const std::string disName = std::string(name) + disableSecureSuffix;
    if (noReplace) {
        if (build_status f = pair_names_free(disName, name, taken); !f) return f;
    }
    output_file keyOut, disOut;
    build_status s = open_key_output(&keyOut, name);
    if (s) s = key_generate(&keyOut, keyWords.value);
    if (!s) return s;

    // The key as a read of the file just written would give it.
    key_derive(std::span<const uint32_t, keyMaterialWords>(keyWords.value.data(),
                                                           keyMaterialWords),
               imgCtrl->key);
    s = open_key_output(&disOut, disName);
    if (s) s = disable_secure_gen(&disOut, imgCtrl, disWords.value);
    wipe(imgCtrl->key);
    if (!s) return s;
    const output_file *failed = nullptr;
    if (!noReplace) {
        if (status p = output_publish_pair(&disOut, &keyOut, &failed); !p)
            return build_failed(build_fault::close_output, failed->destination(), p.reason);
        return s;
    }
    // Put there by someone else since the look above.
    if (status p = output_publish_pair_new(&disOut, &keyOut, &failed, syncFolder); !p) {
        if (p.kind != fault::exists)
            return build_failed(build_fault::close_output, failed->destination(), p.reason);
        *taken = true;
        return build_failed(build_fault::open_option, failed->destination(), notReplaced);
    }
    return s;
}

}  // namespace

int handle_generate_key(const char *name, TOV_IMG_CREATROR_T *imgCtrl) {
    (void)generate_key_pair(name, imgCtrl, false);
    return -1;  // the run ends here, with or without a failure to report
}

int generate_key_pair(const char *name, TOV_IMG_CREATROR_T *imgCtrl, bool noReplace,
                      bool syncFolder, bool lockKey) {
    // Every random word is drawn before any file is touched, and both files
    // are written and synced under temporary names before either is renamed
    // into place: a failure on the way leaves the old pair as it was.
    process_protect_secrets();
    bool taken = false;
    imgCtrl->error = write_key_pair(name, imgCtrl, noReplace, syncFolder,
                                    lockKey || !noReplace, &taken);
    if (!noReplace) return -1;
    if (imgCtrl->error) return 0;
    return taken ? 1 : -1;
}

int handle_encrypt(const char *name, TOV_IMG_CREATROR_T *imgCtrl) {
    file_id id{};
    if (imgCtrl->error = load_key(name, imgCtrl, &id); !imgCtrl->error) return -1;
    imgCtrl->encrypt = 1;
    imgCtrl->optionFiles.push_back(id);
    return 0;
}
