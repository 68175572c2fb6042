// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// XXTEA, key files, disable-secure files and image encryption.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "builders/build_status.h"
#include "platform/fileio.h"
#include "format/image_layout.h"
#include "builders/img_creator.h"
#include "crypto/key_derive.h"
#include "platform/status.h"
#include "crypto/xxtea.h"



// One random word from the operating system's cryptographic source into
// *word (fault::no_random when the source fails).
status get_rand32(uint32_t *word);


// A 64-word key block (key file, or disable-secure file before encryption):
// random words with the header at words 48..53 of the given img_type.
// Fails (nothing printed) when the random source failed.
status key_block_make(std::span<uint32_t, 64> words, uint32_t imgType);

// Writes one key file, the 64 words of key_block_make, to out and syncs it,
// not yet under its name (output_publish does that).
build_status key_generate(output_file *out, std::span<const uint32_t, 64> words);

struct key_read_result {
    bool ok;
    int wordsRead;  // 0 .. 16
};
// Reads the first 16 words of in and derives imgCtrl->key from them; with
// fewer than 16 words, fails with the count and leaves key unchanged.
key_read_result key_file_read(const input_file &in, TOV_IMG_CREATROR_T *imgCtrl);

// Writes one disable-secure file, the 64 words of key_block_make encrypted
// under imgCtrl->key, to out and syncs it, not yet under its name.
build_status disable_secure_gen(output_file *out, TOV_IMG_CREATROR_T *imgCtrl,
                                std::span<const uint32_t, 64> words);

// Encrypts imgSz bytes at imgBuf (the bytes of imgTarget) in 260-byte blocks
// in place and writes them to outFile. Returns 0, or 1 when the write failed (output left as it was;
// the failure in imgCtrl->error).
int img_encrypt(TOV_IMG_CREATROR_T *imgCtrl);

// Handlers of -g and -e inside parse_cmd_line. Return 0 to go on, -1 to stop;
// a failure to report is in imgCtrl->error (-g always stops the run).
int handle_generate_key(const char *name, TOV_IMG_CREATROR_T *imgCtrl);
int handle_encrypt(const char *name, TOV_IMG_CREATROR_T *imgCtrl);

// -g's work: a new key pair under name (and name + "_dis_sec"). With
// noReplace, neither name is replaced: returns 0 when the pair was made, 1
// when a name was taken (nothing left of this run), -1 on any other
// failure. Without it, the pair replaces what is there and it returns -1.
// A failure to report is in imgCtrl->error.
// With syncFolder false (create-only pairs only) the key's folder is left
// for the caller to sync, as output_publish_pair_new says. With lockKey
// false (create-only pairs only) the key's lock file is not taken: for a
// caller that holds a lock of its own that keeps every other run of its
// kind out of the folder. A -g that replaces the pair meanwhile still
// takes the lock file, and whichever rename comes second finds the name
// taken, so that the pair left is one run's; the caller checks the pair
// it reads back all the same.
int generate_key_pair(const char *name, TOV_IMG_CREATROR_T *imgCtrl, bool noReplace,
                      bool syncFolder = true, bool lockKey = true);
