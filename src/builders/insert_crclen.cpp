// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The two builders that complete an application's header and insert CRCs:
// the blocked image (256-byte blocks with CRC trailers) and the application
// part of a factory-style image.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "format/crc_drv.h"
#include "format/crc_paths.h"
#include "platform/fileio.h"
#include "builders/image_output.h"
#include "platform/process.h"
#include "builders/img_creator.h"
#include "format/img_header.h"
#include "builders/insert_crclen.h"
#include "platform/image_buffer.h"
#include "builders/img_encrypt.h"
#include "builders/progress_text.h"

namespace {

// Writes crc_len and img_type into the verified header at byte 192 of img
// and prints them with the version.
void header_complete(std::span<uint8_t> img, uint32_t crcLen, FILE *out) {
    // Both fields must be in place before the CRC is computed: the whole-image CRC skips only the
    // crc_value word, so a later store here would make it stale.
    store_le32(img, offsetHeader + hdrCrcLen, crcLen);
    store_le32(img, offsetHeader + hdrImgType, IMG_NORMAL);
    std::fprintf(out, progress_text::crcLengthBytes, crcLen);
    std::fprintf(out, progress_text::offsetCrcLine, static_cast<int>(offsetCrc));
    const img_version v = img_header_version(img_header_load(img));
    std::fprintf(out, progress_text::version, v.versionMajor, v.versionMinor, v.revision);
}

// The three lines that tell which bytes the whole-image CRC covers.
void print_crc_ranges(uint32_t crcLen, FILE *out) {
    std::fprintf(out, progress_text::crcFromZero, static_cast<unsigned>(offsetCrc));
    // The skipped word is crc_value itself, which cannot be part of the CRC stored in it; the
    // second bound is the word's last byte, hence + 3.
    std::fprintf(out, progress_text::crcSkipped, static_cast<unsigned>(offsetCrc),
                 static_cast<unsigned>(offsetCrc + 3));
    std::fprintf(out, progress_text::crcFrom,
                 static_cast<unsigned>(offsetCrc + 4), crcLen);
}

// Stores crc as crc_value of img and prints the result lines.
void crc_store(std::span<uint8_t> img, uint32_t crc, uint32_t crcLen, FILE *out) {
    // Comes after the whole-image CRC is known and, in a blocked image, before block 0's trailer,
    // which covers this word too.
    store_le32(img, offsetCrc, crc);
    std::fprintf(out, progress_text::crcLength, crcLen);
    std::fprintf(out, progress_text::crcValue, crc);
}

// The failure of a header that did not verify.
build_status header_failure(header_fault fault, std::span<const uint8_t> img) {
    // Only a missing marker carries the word that was found there; every other fault is reported
    // as an unset version, so a new header_fault value would need its own case here.
    if (fault == header_fault::no_marker)
        return build_failed(build_fault::header_missing, {}, {}, img_header_load(img).header_marker);
    return build_failed(build_fault::version_unset, {});
}

}  // namespace

// Completes img in place, with size used only for the printed line. The application's bytes must
// already sit in their slots, as blocked_input_read leaves them; the trailers and the header
// fields are filled in here.
build_status blocked_image_complete(std::span<uint8_t> img, int64_t size, FILE *out) {
    // crc_len counts data bytes only: three blocks give 3 * blockDataBytes, without the trailers
    // between them. A partial block at the end is not counted.
    const size_t blocks = img.size() / blockBytes;
    const uint64_t imgLen = blocks * blockDataBytes;
    const uint32_t crcCompLen =
        imgLen > maxCrcLen ? maxCrcLen : static_cast<uint32_t>(imgLen);

    std::fprintf(out, progress_text::fileSize, static_cast<int>(size));
    std::fprintf(out, progress_text::headerOffset, static_cast<unsigned>(offsetHeader));
    // first() with more than img.size() bytes is undefined, so a short image gives a short block0
    // for the header check to judge.
    std::span<uint8_t> block0 = img.first(std::min(img.size(), blockDataBytes));
    // A bad header ends the work before this function has stored anything in img.
    if (header_fault f = img_header_verify(block0); f != header_fault::none)
        return header_failure(f, block0);

    header_complete(block0, crcCompLen, out);
    print_crc_ranges(crcCompLen, out);
    // Blocks 1 .. N-1 in one pass: each one's trailer, and the whole CRC.
    uint32_t crc = crc_block0_state(block0);
    // Carries on from block 0's running state, so the result is one CRC over all blocks; with a
    // single block there is nothing to add.
    if (blocks > 1) crc = crc32_blocks_with_trailers(crc, img.subspan(blockBytes));
    // Turns the running state into the final value, so it runs once, after the last block.
    CRC32_Complete(&crc);
    crc_store(block0, crc, crcCompLen, out);

    // Block 0's trailer comes last because its data holds crc_len, img_type and crc_value, all
    // written above; computed any earlier it would not match the block.
    store_le32(img, blockDataBytes,
               CRC32_Compute(block0.data(), static_cast<int32_t>(blockDataBytes)));
    return build_ok();
}

status blocked_input_read(const input_file &in, std::span<uint8_t> img) {
    const size_t size = static_cast<size_t>(in.size);
    // One read of the whole file into the image's tail, then each block
    // moved into its slot: faster than a read spread over the slots.
    if (status s = read_exact(in, 0, blocked_input_area(img, size)); !s) return s;
    blocked_slots_spread(img, size);
    return success();
}

build_status app_size_fits(const char *name, int64_t size) {
    // The limit is inclusive: a file of exactly maxAppSize bytes passes. The failure carries both
    // the size and the limit.
    if (size <= maxAppSize) return build_ok();
    return build_failed(build_fault::app_too_large, name, {}, size, maxAppSize);
}

// Returns 0 on success and 1 on the failures found here, with the reason in imgCtrl->error; when
// encrypting, the result is that of img_encrypt.
int GenAndInsertCrcImage(TOV_IMG_CREATROR_T *imgCtrl) {
    const char *inName = imgCtrl->plainFileName;
    const int64_t size = imgCtrl->plainFile.size;
    // Checked before the size is used to work out and allocate the output buffer.
    if (imgCtrl->error = app_size_fits(inName, size); !imgCtrl->error) return 1;
    const size_t outSize = static_cast<size_t>(blocked_image_size(size));

    image_target target;
    if (!image_target_make(&target, &imgCtrl->outFile, outSize)) {
        imgCtrl->error = build_failed(build_fault::no_file_buffer, inName);
        return 1;
    }
    // img is only a view into target's buffer, so target has to outlive every use of it.
    const std::span<uint8_t> img = target.buf.bytes();
    std::fputs(progress_text::wholeFile, imgCtrl->progress);
    if (status s = blocked_input_read(imgCtrl->plainFile, img); !s) {
        imgCtrl->error = build_failed(build_fault::read_input, inName, s.reason);
        return 1;
    }
    // The CRCs are computed over the plain bytes, so this has to come before encryption.
    if (imgCtrl->error = blocked_image_complete(img, size, imgCtrl->progress); !imgCtrl->error) return 1;

    if (imgCtrl->encrypt == 1) {
        // Lends the local buffer and target to img_encrypt through imgCtrl. The three fields are
        // cleared right after the call, since they would otherwise point at a local that is gone
        // once this function returns.
        imgCtrl->imgBuf = img.data();
        imgCtrl->imgSz = static_cast<int32_t>(img.size());
        imgCtrl->imgTarget = &target;
        int rc = img_encrypt(imgCtrl);
        imgCtrl->imgBuf = nullptr;
        imgCtrl->imgSz = 0;
        imgCtrl->imgTarget = nullptr;
        return rc;
    }
    imgCtrl->error = write_image(&imgCtrl->outFile, &target, imgCtrl->syncOutputFolder);
    return imgCtrl->error ? 0 : 1;
}

// app is the whole padded area and size the bytes of it that the application fills. Unlike the
// blocked image, the data is one flat run without trailers.
build_status GenAndInsertCrcBinaryArray(std::span<uint8_t> app, size_t size, FILE *out) {
    std::fputs(progress_text::wholeFile, out);
    std::fprintf(out, progress_text::headerOffset, static_cast<unsigned>(offsetHeader));
    const size_t imgLen = app.size();
    // Padding comes before the CRC, which covers it. With an area of 1024 bytes and a size of
    // 1000, bytes 1000 to 1023 become 0xFF and the aligning line prints 24.
    std::fill(app.begin() + static_cast<std::ptrdiff_t>(std::min(size, imgLen)), app.end(),
              uint8_t{0xFF});
    if (header_fault f = img_header_verify(app); f != header_fault::none)
        return header_failure(f, app);
    std::fprintf(out, progress_text::aligning,
                 static_cast<int>(imgLen - size));

    const uint32_t crcCompLen = imgLen > maxCrcLen ? maxCrcLen : static_cast<uint32_t>(imgLen);
    header_complete(app, crcCompLen, out);
    print_crc_ranges(crcCompLen, out);
    // factory_app_crc runs as an argument, so the CRC is taken after header_complete has changed
    // the header and before crc_value is stored.
    crc_store(app, factory_app_crc(app, crcCompLen), crcCompLen, out);
    return build_ok();
}

// Lays out image as the SBL region of sblRegionSize bytes followed by the application. The
// application's appSize bytes must already be in place behind the region: here they only get
// padding, header fields and a CRC.
build_status factory_image_assemble(std::span<uint8_t> image, size_t appSize,
                                    std::span<const uint8_t> sbl,
                                    std::span<const uint8_t> keyMaterial, factory_mode mode,
                                    FILE *out) {
    // The first test keeps first() and subspan() below in range, the second keeps the copy of sbl
    // inside its region; both give the same fault.
    if (image.size() < sblRegionSize || sbl.size() > sblRegionSize)
        return build_failed(build_fault::sbl_too_large, "sbl_nfc.bin", {},
                            static_cast<long long>(sbl.size()),
                            static_cast<long long>(sblRegionSize));
    std::fprintf(out, progress_text::sblSizes,
                 static_cast<int>(sbl.size()), static_cast<int>(appSize));
    std::fprintf(out, progress_text::sblVersion, SBLVersionMajor, SBLVersionMinor);

    std::span<uint8_t> region = image.first(sblRegionSize);
    std::copy(sbl.begin(), sbl.end(), region.begin());
    std::fill(region.begin() + static_cast<std::ptrdiff_t>(sbl.size()), region.end(),
              uint8_t{0xFF});
    // Key material and mode word go in after the copy and the fill, which would otherwise
    // overwrite them. A mode without a key leaves both places as the SBL or the fill set them.
    if (mode_has_key(mode)) {
        std::copy_n(keyMaterial.begin(), std::min(keyMaterial.size(), keyMaterialSize),
                    region.begin() + keyMaterialOffset);
        // Any mode with a key other than factory gets the development word.
        store_le32(region, modeWordOffset, mode == factory_mode::factory ? factoryModeWord : devModeWord);
    }
    // The application's offsets, and so its CRC, count from the end of the SBL region; the
    // region's own bytes are not covered.
    return GenAndInsertCrcBinaryArray(image.subspan(sblRegionSize), appSize, out);
}
