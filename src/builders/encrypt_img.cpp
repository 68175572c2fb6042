// Key files, disable-secure files and image encryption.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "fileio.h"
#include "image_output.h"
#include "img_encrypt.h"
#include "img_header.h"
#include "process.h"
#include "random.h"
#include "secret.h"
#include "xxtea_paths.h"

namespace {

void words_to_bytes(std::span<const uint32_t> words, std::span<uint8_t> bytes) {
    for (size_t i = 0; i < words.size(); ++i) store_le32(bytes, 4 * i, words[i]);
}

// Overwrites secrets before their memory is released.
template <typename T, size_t N>
void wipe(std::array<T, N> &a) {
    wipe_all(a);
}

}  // namespace

status get_rand32(uint32_t *word) {
    std::array<uint8_t, 4> b{};
    status st = random_bytes(b);
    if (st) *word = load_le32(b, 0);
    wipe(b);
    return st;
}


status key_block_make(std::span<uint32_t, 64> words, uint32_t imgType) {
    for (uint32_t &w : words)
        if (status st = get_rand32(&w); !st) return st;
    for (size_t i = 48; i <= 53; ++i) words[i] = 0;
    words[48] = IMG_HEADER_MARKER;
    words[49] = imgType;
    return success();
}

int key_generate(output_file *out, std::span<const uint32_t, 64> words) {
    std::array<uint8_t, keyFileSize> bytes{};
    words_to_bytes(words, bytes);
    const int rc = write_output_unpublished(out, bytes) ? 0 : -1;
    wipe(bytes);
    return rc;
}

key_read_result key_file_read(const input_file &in, TOV_IMG_CREATROR_T *imgCtrl) {
    std::array<uint8_t, 4 * keyMaterialWords> bytes{};
    size_t got = 0;
    if (!read_upto(in, 0, bytes, &got)) got = 0;  // a read error yields no word
    got /= 4;
    key_read_result r{got == keyMaterialWords, static_cast<int>(got)};
    if (r.ok) key_derive_bytes(bytes, imgCtrl->key);
    wipe(bytes);
    return r;
}

int disable_secure_gen(output_file *out, TOV_IMG_CREATROR_T *imgCtrl,
                       std::span<const uint32_t, 64> words) {
    std::array<uint32_t, keyFileWords> block{};
    std::array<uint8_t, keyFileSize> bytes{};
    std::copy(words.begin(), words.end(), block.begin());
    encode_data(block.data(), keyFileWords, imgCtrl->key);
    words_to_bytes(block, bytes);
    const int rc = write_output_unpublished(out, bytes) ? 0 : -1;
    wipe(block);
    wipe(bytes);
    return rc;
}


int img_encrypt(TOV_IMG_CREATROR_T *imgCtrl) {
    std::span<uint8_t> img(imgCtrl->imgBuf, static_cast<size_t>(imgCtrl->imgSz));
    encrypt_blocks(img, imgCtrl->key);
    return write_output(&imgCtrl->outFile, img) ? 0 : 1;
}

namespace {

// Derives imgCtrl->key from the key file name, printing why when it cannot.
// Returns 0 or -1; *id (when given) is the key file's identity.
int load_key(const char *name, TOV_IMG_CREATROR_T *imgCtrl, file_id *id) {
    input_file in;
    if (status s = open_input(&in, name); !s) {
        std::fprintf(err_stream(), "ERROR OPEN [%s]: %s\r\n", name, s.reason.c_str());
        return -1;
    }
    process_protect_secrets();
    key_read_result r = key_file_read(in, imgCtrl);
    if (id != nullptr) *id = in.id;
    if (!r.ok) {
        std::fprintf(err_stream(), "ERROR: Invalid Key in file [%s]! %d\r\n", name, r.wordsRead);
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
    ~key_block() { wipe(words); }
};

// Opens one file of a key pair. Returns true, or false after the
// "ERROR OPEN" line.
bool open_key_output(output_file *out, const std::string &name) {
    const status s = output_open(out, name.c_str(), output_kind::key, {});
    if (s) return true;
    std::fprintf(err_stream(), "ERROR OPEN [%s]: %s\r\n", name.c_str(), s.reason.c_str());
    return false;
}

}  // namespace

int handle_generate_key(const char *name, TOV_IMG_CREATROR_T *imgCtrl) {
    // Every random word is drawn before any file is touched, and both files
    // are written and synced under temporary names before either is renamed
    // into place: a failure on the way leaves the old pair as it was.
    process_protect_secrets();
    key_block keyWords, disWords;
    status drawn = key_block_make(keyWords.words, IMG_EN_SEC);
    if (drawn) drawn = key_block_make(disWords.words, IMG_DIS_SEC);
    if (!drawn) {
        std::fprintf(err_stream(), "ERROR: Can't generate key file %s: no random numbers: %s\n",
                     name, drawn.reason.c_str());
        return -1;
    }
    output_file keyOut, disOut;
    if (!open_key_output(&keyOut, name) || key_generate(&keyOut, keyWords.words) != 0) return -1;

    // The key as a read of the file just written would give it.
    key_derive(std::span<const uint32_t, keyMaterialWords>(keyWords.words.data(),
                                                           keyMaterialWords),
               imgCtrl->key);
    const std::string disName = std::string(name) + disableSecureSuffix;
    const bool disWritten = open_key_output(&disOut, disName) &&
                            disable_secure_gen(&disOut, imgCtrl, disWords.words) == 0;
    wipe(imgCtrl->key);
    if (!disWritten) return -1;

    for (output_file *out : {&disOut, &keyOut}) {
        if (status s = output_publish(out); !s) {
            std::fprintf(err_stream(), "ERROR: Can't close output file %s: %s\n",
                         out->name.c_str(), s.reason.c_str());
            return -1;
        }
    }
    return -1;
}

int handle_encrypt(const char *name, TOV_IMG_CREATROR_T *imgCtrl) {
    file_id id{};
    if (load_key(name, imgCtrl, &id) != 0) return -1;
    imgCtrl->encrypt = 1;
    imgCtrl->optionFiles.push_back(id);
    return 0;
}
