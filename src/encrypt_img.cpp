// Key files, disable-secure files and image encryption.
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "fileio.h"
#include "img_encrypt.h"
#include "xxtea_paths.h"

namespace {

void words_to_bytes(std::span<const uint32_t> words, std::span<uint8_t> bytes) {
    for (size_t i = 0; i < words.size(); ++i) store_le32(bytes, 4 * i, words[i]);
}

// Overwrites secrets before their memory is released.
template <typename T, size_t N>
void wipe(std::array<T, N> &a) {
    // explicit_bzero is not optimized away, as a memset of memory about to go out of use may be.
    explicit_bzero(a.data(), sizeof(T) * N);
}

}  // namespace

// Returns 0 with out filled, or -1 with errno as getrandom set it; out may then be partly filled.
int get_random_bytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // asks again for what is left.
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int get_rand32(uint32_t *word) {
    std::array<uint8_t, 4> b{};
    if (get_random_bytes(b) != 0) return -1;
    *word = load_le32(b, 0);
    wipe(b);
    return 0;
}

// Folds each group of four words into one key word and leaves the fourth out: key[1] = material[4]
// ^ material[5] ^ material[6], so material[7] has no effect.
void key_derive(std::span<const uint32_t, 16> material, uint32_t key[4]) {
    for (size_t i = 0; i < 4; ++i)
        key[i] = material[4 * i] ^ material[4 * i + 1] ^ material[4 * i + 2];
}

void key_derive_bytes(std::span<const uint8_t, 64> material, uint32_t key[4]) {
    std::array<uint32_t, keyMaterialWords> words{};
    for (size_t i = 0; i < words.size(); ++i) words[i] = load_le32(material, 4 * i);
    key_derive(words, key);
    wipe(words);
}

// The marker, the type and four zero words (50 to 53) replace random ones. The key is derived from
// words 0 to 15, which stay random. On -1 the block may be partly filled.
int key_block_make(std::span<uint32_t, 64> words, uint32_t imgType) {
    for (uint32_t &w : words)
        if (get_rand32(&w) != 0) return -1;
    for (size_t i = 48; i <= 53; ++i) words[i] = 0;
    words[48] = IMG_HEADER_MARKER;
    words[49] = imgType;
    return 0;
}

int key_generate(FILE *fp, const char *name, std::span<const uint32_t, 64> words) {
    std::array<uint8_t, keyFileSize> bytes{};
    words_to_bytes(words, bytes);
    const int rc = write_output(fp, name, bytes) ? 0 : -1;
    wipe(bytes);
    return rc;
}

// Reads only the first 64 bytes, so a longer file is accepted. fread counts whole words: a 10-byte
// file gives ok false and wordsRead 2. imgCtrl->key is set only on success.
key_read_result key_file_read(FILE *fp, TOV_IMG_CREATROR_T *imgCtrl) {
    std::array<uint8_t, 4 * keyMaterialWords> bytes{};
    size_t got = std::fread(bytes.data(), 4, keyMaterialWords, fp);
    key_read_result r{got == keyMaterialWords, static_cast<int>(got)};
    if (r.ok) key_derive_bytes(bytes, imgCtrl->key);
    wipe(bytes);
    return r;
}

int disable_secure_gen(FILE *fp, const char *name, TOV_IMG_CREATROR_T *imgCtrl,
                       std::span<const uint32_t, 64> words) {
    std::array<uint32_t, keyFileWords> block{};
    std::array<uint8_t, keyFileSize> bytes{};
    std::copy(words.begin(), words.end(), block.begin());
    // The 64 words are encrypted as a single block, with 6 + 52 / 64 = 6 rounds, in a copy because
    // words is read-only here.
    encode_data(block.data(), keyFileWords, imgCtrl->key);
    words_to_bytes(block, bytes);
    const int rc = write_output(fp, name, bytes) ? 0 : -1;
    wipe(block);
    wipe(bytes);
    return rc;
}

void encrypt_blocks(std::span<uint8_t> bytes, const uint32_t key[4]) {
#if defined(SBLIMAGE_XXTEA_AVX2)
    static const bool avx2 = xxtea_avx2_supported();
    if (avx2) {
        xxtea_encrypt_blocks_avx2(bytes, key);
        return;
    }
#endif
    xxtea_encrypt_blocks_scalar(bytes, key);
}

void decrypt_chunks(std::span<uint8_t> bytes, size_t chunkLen, const uint32_t key[4]) {
    if (chunkLen == 0 || chunkLen % 4 != 0 || chunkLen > blockSize) return;
    xxtea_chunks(bytes, chunkLen, key, decode_data);
}

// Encrypts imgBuf in place, so the plain image is gone even when the write fails. Bytes after the
// last whole block are written as they were. Failure is 1 here, not -1.
int img_encrypt(TOV_IMG_CREATROR_T *imgCtrl) {
    std::span<uint8_t> img(imgCtrl->imgBuf, static_cast<size_t>(imgCtrl->imgSz));
    encrypt_blocks(img, imgCtrl->key);
    return write_output(imgCtrl->outFile, imgCtrl->outFileName, img) ? 0 : 1;
}

namespace {

// Derives imgCtrl->key from the key file name, printing why when it cannot.
// Returns 0 or -1; *id (when given) is the key file's identity.
int load_key(const char *name, TOV_IMG_CREATROR_T *imgCtrl, file_id *id) {
    std::string reason;
    FILE *fp = open_input(name, id, nullptr, &reason);
    if (fp == nullptr) {
        std::fprintf(stderr, "ERROR OPEN [%s]: %s\r\n", name, reason.c_str());
        return -1;
    }
    key_read_result r = key_file_read(fp, imgCtrl);
    // Closed before the result is checked, so a short file does not leave the stream open.
    close_input(&fp);
    if (!r.ok) {
        std::fprintf(stderr, "ERROR: Invalid Key in file [%s]! %d\r\n", name, r.wordsRead);
        return -1;
    }
    return 0;
}

// 64 random words of a key or disable-secure file, wiped when they go.
struct key_block {
    std::array<uint32_t, keyFileWords> words{};
    key_block() = default;
    key_block(const key_block &) = delete;
    key_block &operator=(const key_block &) = delete;
    // Runs on every return of handle_generate_key, so its early failures need no wipe of their
    // own.
    ~key_block() { wipe(words); }
};

}  // namespace

int handle_generate_key(const char *name, TOV_IMG_CREATROR_T *imgCtrl) {
    // Every random word is drawn before any file is touched: when the source
    // fails, an existing key file of that name is left as it was.
    key_block keyWords, disWords;
    // The || stops at the first failure, so the message still finds the errno that getrandom set.
    if (key_block_make(keyWords.words, IMG_EN_SEC) != 0 ||
        key_block_make(disWords.words, IMG_DIS_SEC) != 0) {
        std::fprintf(stderr, "ERROR: Can't generate key file %s: no random numbers: %s\n", name,
                     std::strerror(errno));
        return -1;
    }
    std::string reason;
    bool refused = false;
    FILE *fp = create_output(name, 0600, true, {}, &reason, &refused);
    if (fp == nullptr) {
        std::fprintf(stderr, "ERROR OPEN [%s]: %s\r\n", name, reason.c_str());
        return -1;
    }
    bool written = key_generate(fp, name, keyWords.words) == 0;
    // close_output stands first so that && cannot skip it after a failed write.
    written = close_output(&fp, name) && written;
    if (!written) return -1;

    file_id keyId{};
    // The key is derived by reading back the file just written, the same way handle_encrypt gets
    // it; this also yields the file's identity for the next output.
    if (load_key(name, imgCtrl, &keyId) != 0) return -1;

    std::string disName = std::string(name) + disableSecureSuffix;
    // The key file counts as an input of the second output. It is known by device and inode, so
    // another name for the same file can be recognized.
    const file_id inputs[] = {keyId};
    fp = create_output(disName.c_str(), 0600, true, inputs, &reason, &refused);
    if (fp == nullptr) {
        std::fprintf(stderr, "ERROR OPEN [%s]: %s\r\n", disName.c_str(), reason.c_str());
    } else {
        disable_secure_gen(fp, disName.c_str(), imgCtrl, disWords.words);
        close_output(&fp, disName.c_str());
    }
    // The key was needed only to encrypt the disable-secure block; the caller finds it zeroed
    // afterwards.
    explicit_bzero(imgCtrl->key, sizeof imgCtrl->key);
    return -1;
}

int handle_encrypt(const char *name, TOV_IMG_CREATROR_T *imgCtrl) {
    file_id id{};
    // Returns before encrypt or optionFiles change, so encrypt is set here only once a key is
    // loaded.
    if (load_key(name, imgCtrl, &id) != 0) return -1;
    imgCtrl->encrypt = 1;
    imgCtrl->optionFiles.push_back(id);
    return 0;
}
