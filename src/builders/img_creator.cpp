// Opening the files of a run and the factory build.
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fileio.h"
#include "image_buffer.h"
#include "image_output.h"
#include "img_creator.h"
#include "img_encrypt.h"
#include "insert_crclen.h"
#include "process.h"
#include "secret.h"

namespace {

constexpr const char sblFileName[] = "sbl_nfc.bin";

// Opens the image output name, never over one of inputs. Returns true, or
// false after printing why not.
bool create_image_output(output_file *out, const char *name, output_kind kind,
                         std::span<const file_id> inputs) {
    const status s = output_open(out, name, kind, inputs);
    if (s) return true;
    if (s.kind == fault::refused)
        std::fprintf(err_stream(), "ERROR: Refusing output file %s: %s\n", name, s.reason.c_str());
    else
        std::fprintf(err_stream(), "ERROR: Can't create output file: %s!\n", name);
    return false;
}

// Reads "sbl_nfc.bin" from the current directory into sbl. Returns false
// after printing the reason.
bool read_sbl(std::vector<uint8_t> *sbl, file_id *id) {
    input_file in;
    status s = open_input(&in, sblFileName);
    if (s && in.size > static_cast<int64_t>(sblRegionSize)) {
        std::fprintf(err_stream(), "ERROR: SBL file %s is too large: %lld bytes, the limit is %zu\n",
                     sblFileName, static_cast<long long>(in.size), sblRegionSize);
        return false;
    }
    if (s) {
        sbl->resize(static_cast<size_t>(in.size));
        s = read_exact(in, 0, *sbl);
    }
    if (!s) {
        std::fprintf(err_stream(), "ERROR: Can't read SBL file %s: %s\n", sblFileName,
                     s.reason.c_str());
        return false;
    }
    *id = in.id;
    return true;
}

// The key file's first 64 bytes, wiped when they go.
struct key_material {
    std::array<uint8_t, keyMaterialSize> bytes{};
    key_material() = default;
    key_material(const key_material &) = delete;
    key_material &operator=(const key_material &) = delete;
    ~key_material() { wipe(bytes); }
};

// Reads the application and, in the modes with a key, the key
// material, lays out the factory-style image and writes it to outFile.
// Returns 0, or 1 after printing why.
int factory_write(TOV_IMG_CREATROR_T *imgCtrl, const input_file &keyFile,
                  std::span<const uint8_t> sbl) {
    const int64_t size = imgCtrl->plainFile.size;
    if (!app_size_fits(imgCtrl->plainFileName, size)) return 1;
    const int32_t mode = imgCtrl->factoryImageCreate;
    key_material key;
    if (mode_has_key(mode)) {
        process_protect_secrets();
        if (status s = read_exact(keyFile, 0, key.bytes); !s) {
            std::fprintf(err_stream(), "ERROR: Can't read key file %s: %s\n",
                         imgCtrl->encryptionKeyName, s.reason.c_str());
            return 1;
        }
    }
    const size_t appSize = static_cast<size_t>(size);
    const size_t imgLen = (appSize + 255) & ~static_cast<size_t>(255);
    // Unfilled: the assembly writes every byte of the SBL region and of the
    // application's tail, the read all the rest.
    image_buffer buf;
    if (!buf.allocate(sblRegionSize + imgLen)) {
        std::fprintf(err_stream(), "ERROR: Couldn't allocate image buffer for %s\n",
                     imgCtrl->outFileName);
        return 1;
    }
    const std::span<uint8_t> image = buf.bytes();
    if (status s = read_exact(imgCtrl->plainFile, 0, image.subspan(sblRegionSize, appSize)); !s) {
        std::fprintf(err_stream(), "ERROR: Can't read %s: %s\n", imgCtrl->plainFileName,
                     s.reason.c_str());
        return 1;
    }
    if (factory_image_assemble(image, appSize, sbl, key.bytes, mode, stdout, stderr) != 0)
        return 1;
    return write_output(&imgCtrl->outFile, image) ? 0 : 1;
}

}  // namespace

int validateParams(TOV_IMG_CREATROR_T *pImgCtrl) {
    if (pImgCtrl->plainFileName[0] == '\0') return 22;
    std::printf("\nOpening %s\n", pImgCtrl->plainFileName);

    std::vector<file_id> inputs = pImgCtrl->optionFiles;
    if (status s = open_input(&pImgCtrl->plainFile, pImgCtrl->plainFileName); !s) {
        if (s.kind == fault::not_regular)
            std::fprintf(err_stream(), "ERROR: Can't open plaintext file %s: %s\n",
                         pImgCtrl->plainFileName, s.reason.c_str());
        else
            std::fputs("ERROR: Can't open plaintext file!\n", err_stream());
        return 9;
    }
    inputs.push_back(pImgCtrl->plainFile.id);

    return create_image_output(&pImgCtrl->outFile, pImgCtrl->outFileName, output_kind::image,
                               inputs)
               ? 0
               : 9;
}

void cleanup(TOV_IMG_CREATROR_T *pImgCtrl) {
    close_input(&pImgCtrl->plainFile);
    output_discard(&pImgCtrl->outFile);
}

int createFactoryImage(TOV_IMG_CREATROR_T *imgCtrl) {
    std::vector<uint8_t> sbl;
    file_id inputs[3] = {};
    if (!read_sbl(&sbl, &inputs[0])) return -1;

    if (status s = open_input(&imgCtrl->plainFile, imgCtrl->plainFileName); !s) {
        if (s.kind == fault::not_regular)
            std::fprintf(err_stream(), "ERROR: Can't open application file %s: %s\n",
                         imgCtrl->plainFileName, s.reason.c_str());
        else
            std::fputs("ERROR: Can't open application file!\n", err_stream());
        return -1;
    }
    inputs[1] = imgCtrl->plainFile.id;

    input_file keyFile;
    if (status s = open_input(&keyFile, imgCtrl->encryptionKeyName); !s) {
        std::fprintf(err_stream(), "ERROR OPEN [%s]: %s\r\n", imgCtrl->encryptionKeyName,
                     s.reason.c_str());
        return -1;
    }
    inputs[2] = keyFile.id;
    std::vector<file_id> allInputs(std::begin(inputs), std::end(inputs));
    allInputs.insert(allInputs.end(), imgCtrl->optionFiles.begin(), imgCtrl->optionFiles.end());

    // Images that carry key material are the user's alone.
    const bool withKey = mode_has_key(imgCtrl->factoryImageCreate);
    if (!create_image_output(&imgCtrl->outFile, imgCtrl->outFileName,
                             withKey ? output_kind::image_with_key : output_kind::image,
                             allInputs))
        return -1;

    int rc = factory_write(imgCtrl, keyFile, sbl);
    close_input(&imgCtrl->plainFile);
    output_discard(&imgCtrl->outFile);  // after a failure: the old file stays
    return rc;
}

