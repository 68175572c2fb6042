// Opening the files of a run and the factory build.
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fileio.h"
#include "image_buffer.h"
#include "img_creator.h"
#include "img_encrypt.h"

namespace {

constexpr const char sblFileName[] = "sbl_nfc.bin";

// Opens the image output name, never over one of inputs. Returns true, or
// false after printing why not.
bool create_image_output(output_file *out, const char *name, output_kind kind,
                         std::span<const file_id> inputs) {
    std::string reason;
    bool refused = false;
    if (output_open(out, name, kind, inputs, &reason, &refused)) return true;
    // A refusal prints the reason output_open gave; other failures get only the general message.
    if (refused)
        std::fprintf(err_stream(), "ERROR: Refusing output file %s: %s\n", name, reason.c_str());
    else
        std::fprintf(err_stream(), "ERROR: Can't create output file: %s!\n", name);
    return false;
}

// Reads "sbl_nfc.bin" from the current directory into sbl. Returns false
// after printing the reason.
bool read_sbl(std::vector<uint8_t> *sbl, file_id *id) {
    std::string reason;
    int64_t size = 0;
    FILE *fp = open_input(sblFileName, id, &size, &reason);
    if (fp == nullptr) {
        std::fprintf(err_stream(), "ERROR: Can't read SBL file %s: %s\n", sblFileName, reason.c_str());
        return false;
    }
    bool ok = true;
    // The size is checked before the buffer grows, so sbl never exceeds its region in the image. A
    // file of exactly sblRegionSize bytes passes, and so does a shorter one.
    if (size > static_cast<int64_t>(sblRegionSize)) {
        std::fprintf(err_stream(), "ERROR: SBL file %s is too large: %lld bytes, the limit is %zu\n",
                     sblFileName, static_cast<long long>(size), sblRegionSize);
        // Failures set a flag instead of returning, so that the one close_input below runs on
        // every path once the file is open.
        ok = false;
    } else {
        sbl->resize(static_cast<size_t>(size));
        if (!read_exact(fp, *sbl, &reason)) {
            std::fprintf(err_stream(), "ERROR: Can't read SBL file %s: %s\n", sblFileName,
                         reason.c_str());
            ok = false;
        }
    }
    close_input(&fp);
    return ok;
}

// The key file's first 64 bytes, wiped when they go.
struct key_material {
    std::array<uint8_t, keyMaterialSize> bytes{};
    key_material() = default;
    // Copying is deleted so that no second copy of the bytes escapes the wipe in the destructor.
    key_material(const key_material &) = delete;
    key_material &operator=(const key_material &) = delete;
    // A plain memset of an object about to die may be optimised away; explicit_bzero is not. As a
    // local of factory_write, the key is wiped on each of its returns.
    ~key_material() { explicit_bzero(bytes.data(), bytes.size()); }
};

// Reads the application (size bytes) and, in modes 1 and 3, the key
// material, lays out the factory-style image and writes it to outFile.
// Returns 0, or 1 after printing why.
int factory_write(TOV_IMG_CREATROR_T *imgCtrl, FILE *keyFile, std::span<const uint8_t> sbl,
                  int64_t size) {
    if (!app_size_fits(imgCtrl->plainFileName, size)) return 1;
    const int32_t mode = imgCtrl->factoryImageCreate;
    std::string reason;
    key_material key;
    // This has to come before the read below, which brings the key material into memory. In other
    // modes keyFile is open but is not read.
    if (mode == 1 || mode == 3) process_protect_secrets();
    if ((mode == 1 || mode == 3) && !read_exact(keyFile, key.bytes, &reason)) {
        std::fprintf(err_stream(), "ERROR: Can't read key file %s: %s\n", imgCtrl->encryptionKeyName,
                     reason.c_str());
        return 1;
    }
    const size_t appSize = static_cast<size_t>(size);
    // Rounds the application up to whole 256-byte units: 1000 bytes give 1255 with the low eight
    // bits cleared, 1024, while 1024 stays 1024.
    const size_t imgLen = (appSize + 255) & ~static_cast<size_t>(255);
    // Unfilled: the assembly writes every byte of the SBL region and of the
    // application's tail, the read all the rest.
    image_buffer buf;
    // The buffer holds the SBL region followed by the rounded application, so the application
    // starts at sblRegionSize however short the SBL file is.
    if (!buf.allocate(sblRegionSize + imgLen)) {
        std::fprintf(err_stream(), "ERROR: Couldn't allocate image buffer for %s\n",
                     imgCtrl->outFileName);
        return 1;
    }
    const std::span<uint8_t> image = buf.bytes();
    // The application is read straight into its final place. Only appSize bytes come from the
    // file; the rest, up to imgLen, is the tail left to the assembly.
    if (!read_exact(imgCtrl->plainFile, image.subspan(sblRegionSize, appSize), &reason)) {
        std::fprintf(err_stream(), "ERROR: Can't read %s: %s\n", imgCtrl->plainFileName, reason.c_str());
        return 1;
    }
    if (factory_image_assemble(image, appSize, sbl, key.bytes, mode, stdout, stderr) != 0)
        return 1;
    // The output gets its first bytes only here, once every read and the assembly have succeeded.
    return write_output(&imgCtrl->outFile, image) ? 0 : 1;
}

}  // namespace

// Opens the plaintext input and the output of a run. Returns 0, 22 when no plaintext name is
// given, or 9 when either file can't be opened. What was opened stays in pImgCtrl, also when the
// output fails, and cleanup() releases it.
int validateParams(TOV_IMG_CREATROR_T *pImgCtrl) {
    if (pImgCtrl->plainFileName[0] == '\0') return 22;
    std::printf("\nOpening %s\n", pImgCtrl->plainFileName);

    std::string reason;
    bool notRegular = false;
    // Works on a copy, so adding the plaintext file below leaves the caller's optionFiles as they
    // were.
    std::vector<file_id> inputs = pImgCtrl->optionFiles;
    file_id plainId{};
    pImgCtrl->plainFile = open_input(pImgCtrl->plainFileName, &plainId, nullptr, &reason,
                                     &notRegular);
    if (pImgCtrl->plainFile == nullptr) {
        if (notRegular)
            std::fprintf(err_stream(), "ERROR: Can't open plaintext file %s: %s\n",
                         pImgCtrl->plainFileName, reason.c_str());
        else
            std::fputs("ERROR: Can't open plaintext file!\n", err_stream());
        return 9;
    }
    // The plaintext file joins the list before the output is opened, so that the output can't
    // replace the file it is made from.
    inputs.push_back(plainId);

    return create_image_output(&pImgCtrl->outFile, pImgCtrl->outFileName, output_kind::image,
                               inputs)
               ? 0
               : 9;
}

void cleanup(TOV_IMG_CREATROR_T *pImgCtrl) {
    close_input(&pImgCtrl->plainFile);
    output_discard(&pImgCtrl->outFile);
}

// Opens the three inputs first and the output last, because the output is checked against the
// identity of each input. Returns -1 when the SBL can't be read or a file can't be opened,
// otherwise the 0 or 1 of factory_write.
int createFactoryImage(TOV_IMG_CREATROR_T *imgCtrl) {
    std::vector<uint8_t> sbl;
    // Slot 0 is the SBL, 1 the application and 2 the key file.
    file_id inputs[3] = {};
    if (!read_sbl(&sbl, &inputs[0])) return -1;

    std::string reason;
    bool notRegular = false;
    int64_t size = 0;
    imgCtrl->plainFile = open_input(imgCtrl->plainFileName, &inputs[1], &size, &reason, &notRegular);
    if (imgCtrl->plainFile == nullptr) {
        if (notRegular)
            std::fprintf(err_stream(), "ERROR: Can't open application file %s: %s\n",
                         imgCtrl->plainFileName, reason.c_str());
        else
            std::fputs("ERROR: Can't open application file!\n", err_stream());
        return -1;
    }

    // The key file must open in every mode, although factory_write reads it only in modes 1 and 3.
    FILE *keyFile = open_input(imgCtrl->encryptionKeyName, &inputs[2], nullptr, &reason);
    if (keyFile == nullptr) {
        std::fprintf(err_stream(), "ERROR OPEN [%s]: %s\r\n", imgCtrl->encryptionKeyName, reason.c_str());
        return -1;
    }
    std::vector<file_id> allInputs(std::begin(inputs), std::end(inputs));
    allInputs.insert(allInputs.end(), imgCtrl->optionFiles.begin(), imgCtrl->optionFiles.end());

    // Images that carry key material are the user's alone.
    const bool withKey = imgCtrl->factoryImageCreate == 1 || imgCtrl->factoryImageCreate == 3;
    if (!create_image_output(&imgCtrl->outFile, imgCtrl->outFileName,
                             withKey ? output_kind::image_with_key : output_kind::image,
                             allInputs)) {
        // keyFile is a local that cleanup() can't reach, so it is closed here as well as after the
        // build.
        close_input(&keyFile);
        return -1;
    }

    // The result is held back until the files are closed, so success and failure share the same
    // release steps.
    int rc = factory_write(imgCtrl, keyFile, sbl, size);
    close_input(&keyFile);
    close_input(&imgCtrl->plainFile);
    output_discard(&imgCtrl->outFile);  // after a failure: the old file stays
    return rc;
}

