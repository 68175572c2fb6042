// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Opening the files of the blocked build, and the factory build.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "platform/image_buffer.h"
#include "builders/image_output.h"
#include "builders/img_creator.h"
#include "builders/img_encrypt.h"
#include "builders/insert_crclen.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "platform/text_escape.h"
#include "builders/progress_text.h"

namespace {

constexpr const char sblFileName[] = "sbl_nfc.bin";

// Opens the image output name, never over one of inputs.
build_status create_image_output(output_file *out, const char *name, output_kind kind,
                                 std::span<const file_id> inputs) {
    const status s = output_open(out, name, kind, inputs);
    if (s) return build_ok();
    return build_failed(s.kind == fault::refused ? build_fault::refuse_output
                                                 : build_fault::create_output,
                        name, s.reason);
}

// Reads "sbl_nfc.bin" from the current directory into sbl, with its
// identity and permissions in *like. A link of another user to it is not
// followed: the folder may be shared, and the image would carry whatever
// file that user chose.
build_status read_sbl(std::vector<uint8_t> *sbl, input_file *like) {
    input_file in;
    status s = open_input(&in, sblFileName, true);
    if (!s && s.kind == fault::refused) return build_failed(build_fault::open_sbl, sblFileName, s.reason);
    if (s && in.size > static_cast<int64_t>(sblRegionSize))
        return build_failed(build_fault::sbl_too_large, sblFileName, {}, in.size,
                            static_cast<long long>(sblRegionSize));
    if (s) {
        sbl->resize(static_cast<size_t>(in.size));
        s = read_exact(in, 0, *sbl);
    }
    if (!s) return build_failed(build_fault::read_sbl, sblFileName, s.reason);
    like->id = in.id;
    like->perms = in.perms;
    like->group = in.group;
    return build_ok();
}

// Opens an input of the factory build: the application, or the file named
// to -f/-d (open_option).
build_status open_factory_input(input_file *in, const char *name, bool application) {
    const status s = open_input(in, name);
    if (s) return build_ok();
    if (!application) return build_failed(build_fault::open_option, name, s.reason);
    return s.kind == fault::not_regular
               ? build_failed(build_fault::open_app_not_regular, name, s.reason)
               : build_failed(build_fault::open_app, name, s.reason);
}

// Reads the application and, in the modes with a key, the key material,
// lays out the factory-style image and writes it to outFile.
build_status factory_write(TOV_IMG_CREATROR_T *imgCtrl, const input_file &keyFile,
                           std::span<const uint8_t> sbl) {
    const int64_t size = imgCtrl->plainFile.size;
    if (build_status s = app_size_fits(imgCtrl->plainFileName, size); !s) return s;
    const factory_mode mode = imgCtrl->factoryImageCreate;
    wiped<std::array<uint8_t, keyMaterialSize>> key;  // the key file's first 64 bytes
    if (mode_has_key(mode)) {
        process_protect_secrets();
        if (status s = read_exact(keyFile, 0, key.value); !s)
            return build_failed(build_fault::read_key, imgCtrl->encryptionKeyName, s.reason);
    }
    const size_t appSize = static_cast<size_t>(size);
    const size_t imgLen = (appSize + 255) & ~static_cast<size_t>(255);
    // Unfilled: the assembly writes every byte of the SBL region and of the
    // application's tail, the read all the rest.
    image_target target;
    if (!image_target_make(&target, &imgCtrl->outFile, sblRegionSize + imgLen))
        return build_failed(build_fault::no_image_buffer, imgCtrl->outFileName);
    const std::span<uint8_t> image = target.buf.bytes();
    if (status s = read_exact(imgCtrl->plainFile, 0, image.subspan(sblRegionSize, appSize)); !s)
        return build_failed(build_fault::read_input, imgCtrl->plainFileName, s.reason);
    if (build_status s = factory_image_assemble(image, appSize, sbl, key.value, mode,
                                                  imgCtrl->progress); !s)
        return s;
    return write_image(&imgCtrl->outFile, &target, imgCtrl->syncOutputFolder);
}

}  // namespace

int validateParams(TOV_IMG_CREATROR_T *pImgCtrl) {
    if (pImgCtrl->plainFileName[0] == '\0') return 22;
    std::fprintf(pImgCtrl->progress, progress_text::opening,
                 escaped_text(pImgCtrl->plainFileName, escape_mode::tool).c_str());

    std::vector<file_id> inputs = pImgCtrl->optionFiles;
    if (status s = open_input(&pImgCtrl->plainFile, pImgCtrl->plainFileName); !s) {
        pImgCtrl->error = build_failed(s.kind == fault::not_regular
                                           ? build_fault::open_plain_not_regular
                                           : build_fault::open_plain,
                                       pImgCtrl->plainFileName, s.reason);
        return 9;
    }
    inputs.push_back(pImgCtrl->plainFile.id);
    pImgCtrl->error = create_image_output(&pImgCtrl->outFile, pImgCtrl->outFileName,
                                          output_kind::image, inputs);
    return pImgCtrl->error ? 0 : 9;
}

void cleanup(TOV_IMG_CREATROR_T *pImgCtrl) {
    close_input(&pImgCtrl->plainFile);
    output_discard(&pImgCtrl->outFile);
    wipe(pImgCtrl->key);  // the key of -e, kept in the run context
}

int createFactoryImage(TOV_IMG_CREATROR_T *imgCtrl) {
    std::vector<uint8_t> sbl;
    input_file sblFile;  // closed: its identity and permissions alone
    if (!(imgCtrl->error = read_sbl(&sbl, &sblFile))) return -1;
    return factory_image_from_sbl(imgCtrl, sbl, sblFile);
}

int factory_image_from_sbl(TOV_IMG_CREATROR_T *imgCtrl, std::span<const uint8_t> sbl,
                           const input_file &sblFile) {
    file_id inputs[3] = {};
    input_file keyFile;
    build_status &s = imgCtrl->error;
    if (!(s = open_factory_input(&imgCtrl->plainFile, imgCtrl->plainFileName, true)) ||
        !(s = open_factory_input(&keyFile, imgCtrl->encryptionKeyName, false)))
        return -1;
    inputs[0] = sblFile.id;
    inputs[1] = imgCtrl->plainFile.id;
    inputs[2] = keyFile.id;
    std::vector<file_id> allInputs(std::begin(inputs), std::end(inputs));
    allInputs.insert(allInputs.end(), imgCtrl->optionFiles.begin(), imgCtrl->optionFiles.end());

    // Images that carry key material are the user's alone.
    const output_kind kind =
        mode_has_key(imgCtrl->factoryImageCreate) ? output_kind::image_with_key : output_kind::image;
    if (s = create_image_output(&imgCtrl->outFile, imgCtrl->outFileName, kind, allInputs); !s)
        return -1;
    // Never readable by more users than the SBL it embeds.
    output_limit_readers(&imgCtrl->outFile, sblFile);

    // After a failure outFile is discarded by cleanup: the old file stays.
    s = factory_write(imgCtrl, keyFile, sbl);
    return s ? 0 : 1;
}
