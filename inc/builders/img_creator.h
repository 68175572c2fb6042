// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The run context of one invocation, and the builds that open their own
// files: the blocked build's files, and the factory build.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "builders/build_status.h"
#include "platform/fileio.h"
#include "format/image_layout.h"
#include "builders/image_output.h"

typedef struct _Tov_Img_creator {
    int32_t imageType;              // 1: header at byte 192, the only layout
    output_file outFile;            // output of the blocked build
    const char *outFileName;        // borrowed from argv
    FILE *factorySBL;               // unused
    const char *factorySBLName;     // unused: the SBL is always "sbl_nfc.bin"
    const char *encryptionKeyName;  // file named to -f / -d, borrowed from argv
    input_file plainFile;           // input of the blocked build
    const char *plainFileName;      // borrowed from argv
    uint32_t key[4];                // XXTEA key derived from a key file
    int32_t encrypt;                // 1 after a valid -e
    factory_mode factoryImageCreate;  // what the run builds (0 .. 3 as a 32-bit int)
    uint8_t *imgBuf;                // finished blocked image for the encryption step
    int32_t imgSz;                  // length of imgBuf
    image_target *imgTarget = nullptr; // the buffer holding imgBuf, which img_encrypt writes
    std::vector<file_id> optionFiles; // every file read by -e, -f and -d: never an output
    build_status error;             // why the run stopped, for the program to say
    FILE *progress = nullptr;       // where the builds print their progress (the program's
                                    // standard output), set before a build runs
    // false: the image's folder is not synced when it is published; the
    // program syncs the folder once for everything it published there.
    bool syncOutputFolder = true;
} TOV_IMG_CREATROR_T;


// Opens the input and creates the output of the blocked build.
// Returns 0, 9 (input or output cannot be opened; the failure in
// pImgCtrl->error) or 22 (empty input name).
int validateParams(TOV_IMG_CREATROR_T *pImgCtrl);
// Closes plainFile, discards outFile unless it was committed, and wipes the
// key: the one release of the run context's files (their destructors are
// the safety net) and secret.
void cleanup(TOV_IMG_CREATROR_T *pImgCtrl);

// Factory branch: builds the factory or development image. Returns 0, -1
// (a file cannot be opened or is refused) or 1 (the build failed), with the
// failure in imgCtrl->error.
int createFactoryImage(TOV_IMG_CREATROR_T *imgCtrl);

// The factory build with the SBL's bytes given instead of read from
// "sbl_nfc.bin" (createFactoryImage reads them, then calls this): sbl is at
// most sblRegionSize bytes, sblFile the SBL's identity (never an output)
// and permissions (the image is never readable by more users). Returns and
// reports as createFactoryImage.
int factory_image_from_sbl(TOV_IMG_CREATROR_T *imgCtrl, std::span<const uint8_t> sbl,
                           const input_file &sblFile);
