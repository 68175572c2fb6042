// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Option table and command-line parsing.
#include <cstdio>
#include <string>

#include "fileio.h"
#include "process.h"
#include "getopt_port.h"
#include "cmdparse.h"
#include "img_creator.h"
#include "img_encrypt.h"
#include "messages.h"

namespace {

const sbl_option longOptions[] = {
    {"generate-key", sbl_required_argument, nullptr, 'g'},
    {"factory-image-create", sbl_required_argument, nullptr, 'f'},
    {"dev-image-create", sbl_required_argument, nullptr, 'd'},
    {"version", sbl_no_argument, nullptr, 'v'},
    {"encrypt", sbl_required_argument, nullptr, 'e'},
    {"help", sbl_no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// -f and -d: a file of exactly 256 bytes is a key file (the factory or
// development mode); any other file selects the image without key material.
int handle_factory(const char *name, bool development, TOV_IMG_CREATROR_T *imgCtrl) {
    imgCtrl->encryptionKeyName = name;
    input_file in;
    if (status s = open_input(&in, name); !s) {
        imgCtrl->error = build_failed(build_fault::open_option, name, s.reason);
        return -1;
    }
    const int64_t size = in.size;
    const file_id id = in.id;
    imgCtrl->optionFiles.push_back(id);
    if (size == static_cast<int64_t>(keyFileSize)) {
        imgCtrl->factoryImageCreate = development ? factory_mode::development : factory_mode::factory;
        imgCtrl->imageType = 1;
    } else {
        imgCtrl->factoryImageCreate = factory_mode::no_key;
    }
    return 0;
}

int names_missing(const char *argv0) {
    report_error("%s", msg::names_missing);
    print_help(argv0);
    return -1;
}

}  // namespace

void print_help(const char *argv0) { report_error(msg::usage, argv0); }

// The build time is the build's, given by CMake in the layout of __DATE__ and
// __TIME__ (cmake/build-date.cmake): the same for every build of one commit.
#if !defined(SBLIMAGE_BUILD_DATE) || !defined(SBLIMAGE_BUILD_TIME)
#error "SBLIMAGE_BUILD_DATE and SBLIMAGE_BUILD_TIME must be defined"
#endif
void print_version() { report_error(msg::version, toolVersionMajor, toolVersionMinor, SBLIMAGE_BUILD_DATE, SBLIMAGE_BUILD_TIME); }

int parse_cmd_line(int argc, char *argv[], TOV_IMG_CREATROR_T *imgCtrl) {
    *imgCtrl = TOV_IMG_CREATROR_T{};
    sbl_getopt_state st;
    st.optind = 0;  // full re-initialisation of the parser for this argument vector
    for (;;) {
        int optionIndex = 0;
        std::fflush(stdout);  // the banner comes before the parser's diagnostics
        int c = getopt_long_fn(argc, argv, "g:e:f:d:vh", longOptions, &optionIndex, &st);
        if (c == -1) break;
        switch (c) {
            case 'v':
                print_version();
                return -1;
            case 'g':
                return handle_generate_key(st.optarg, imgCtrl);
            case 'e':
                if (handle_encrypt(st.optarg, imgCtrl) != 0) return -1;
                break;
            case 'f':
            case 'd':
                if (handle_factory(st.optarg, c == 'd', imgCtrl) != 0) return -1;
                break;
            default:  // 'h', or '?' after the parser's own diagnostic
                print_help(argv[0]);
                return -1;
        }
    }

    const int k = argc - st.optind;
    if (k == 0 || k > 2) return names_missing(argv[0]);
    if (imgCtrl->factoryImageCreate == factory_mode::no_key && k == 1) {
        // -f app.bin out.bin: the -f argument is the application itself.
        imgCtrl->plainFileName = imgCtrl->encryptionKeyName;
        imgCtrl->outFileName = argv[st.optind];
    } else {
        if (k != 2) return names_missing(argv[0]);
        imgCtrl->plainFileName = argv[st.optind];
        imgCtrl->outFileName = argv[st.optind + 1];
    }
    imgCtrl->imageType = 1;
    return 0;
}
