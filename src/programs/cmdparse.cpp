// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Option table and command-line parsing.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/fileio.h"
#include "platform/process.h"
#include "programs/getopt_port.h"
#include "programs/cmdparse.h"
#include "builders/img_creator.h"
#include "builders/img_encrypt.h"
#include "programs/messages.h"
#include "programs/option_tables.h"

namespace {

constexpr const sbl_option *longOptions = option_tables::sblimageLong;
constexpr const char *shortOptions = option_tables::sblimageShort;
constexpr const char noReplaceWord[] = "--no-replace";

// What a look over the whole command line found of --no-replace, before the
// options are handled. The parse is run once more on a copy of argv,
// silently and with no handler, so that it sees each word as the real parse
// will (permutation, POSIXLY_CORRECT, arguments taken by options). The
// option counts only as the whole word on a command line whose -g the parse
// reaches; everywhere else each word is what it was before the option
// existed: an unrecognised option.
struct replace_words {
    bool generate = false;         // the parse reaches -g
    bool wanted = false;           // the whole word before or after -g
    bool argumentAfter = false;    // "--no-replace=x" after -g
    // Steps of the parse whose diagnostic is said here as it was said
    // before the option existed, each with its text.
    std::vector<std::pair<int, std::string>> said;
};

bool starts_with(const char *word, const char *prefix) {
    return std::strncmp(word, prefix, std::strlen(prefix)) == 0;
}

std::string unrecognised(const char *argv0, const char *word) {
    return std::string(argv0) + ": unrecognized option '" + word + "'\n";
}

// "--=x" names every option: the list is the six without this one.
std::string ambiguous(const char *argv0, const char *word) {
    std::string text = std::string(argv0) + ": option '" + word + "' is ambiguous; possibilities:";
    for (const sbl_option *o = longOptions; o->name != nullptr; ++o)
        if (o->val != 'N') text += std::string(" '--") + o->name + "'";
    return text + "\n";
}

// A step that is not --no-replace: false where the parse stops.
bool note_other_option(replace_words *r, int c) {
    if (c == 'g' && !r->generate) {
        r->generate = true;
        return true;
    }
    // Before -g the parse stops at an error, -h or -v.
    return r->generate || (c != '?' && c != 'h' && c != 'v');
}

// A step that is --no-replace, an abbreviation of it or it with an
// argument: false where the parse stops.
bool note_no_replace(replace_words *r, std::vector<std::pair<int, std::string>> *wholeBefore,
                     int step, const char *word, const char *argv0) {
    const bool whole = std::strcmp(word, noReplaceWord) == 0;
    const bool withArgument = starts_with(word, "--no-replace=");
    if (!whole && !withArgument) {
        // An abbreviation: never the option.
        if (r->generate) return true;
        r->said.emplace_back(step, unrecognised(argv0, word));
        return false;
    }
    if (r->generate) {
        if (whole) r->wanted = true;
        else r->argumentAfter = true;
        return true;
    }
    // Before -g: the option only if the parse reaches -g later.
    wholeBefore->emplace_back(step, unrecognised(argv0, word));
    if (whole) r->wanted = true;
    return true;
}

// One step of the look-ahead: false where the parse stops.
bool note_step(replace_words *r, std::vector<std::pair<int, std::string>> *wholeBefore, int step,
               int c, const sbl_getopt_state &st, char *const *copy, const char *argv0) {
    const char *last = st.optind > 0 ? copy[static_cast<size_t>(st.optind - 1)] : nullptr;
    if (!r->generate && c == '?' && st.optopt == 0 && last != nullptr && starts_with(last, "--=")) {
        r->said.emplace_back(step, ambiguous(argv0, last));
        return false;
    }
    const bool ours = c == 'N' || (c == '?' && st.optopt == 'N');
    if (!ours) return note_other_option(r, c);
    return note_no_replace(r, wholeBefore, step, last, argv0);
}

replace_words look_for_no_replace(int argc, char *argv[]) {
    replace_words r;
    std::vector<char *> copy(argv, argv + argc);
    copy.push_back(nullptr);
    sbl_getopt_state st;
    st.optind = 0;
    st.opterr = 0;
    std::vector<std::pair<int, std::string>> wholeBefore;
    for (int step = 0;; ++step) {
        int optionIndex = 0;
        const int c = getopt_long_fn(argc, copy.data(), shortOptions, longOptions, &optionIndex, &st);
        if (c == -1 || !note_step(&r, &wholeBefore, step, c, st, copy.data(), argv[0])) break;
    }
    if (!r.generate) {
        r.wanted = false;
        r.argumentAfter = false;
        r.said.insert(r.said.begin(), wholeBefore.begin(), wholeBefore.end());
    }
    return r;
}

// The diagnostic said here at step, or null.
const std::string *said_at(const replace_words &r, int step) {
    for (const auto &[at, text] : r.said)
        if (at == step) return &text;
    return nullptr;
}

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

namespace {

// -g, with or without --no-replace: the run stops here, with the status of
// a create-only pair in *stopStatus.
int take_generate(const replace_words &replace, const char *keyName, const char *argv0,
                  TOV_IMG_CREATROR_T *imgCtrl, int *stopStatus) {
    if (replace.argumentAfter) {
        report_error("%s: option '%s' doesn't allow an argument\n", argv0, noReplaceWord);
        print_help(argv0);
        return -1;
    }
    if (!replace.wanted) return handle_generate_key(keyName, imgCtrl);
    const int made = generate_key_pair(keyName, imgCtrl, true);
    if (stopStatus != nullptr) *stopStatus = made;
    return -1;
}

// One option: 0 to go on, -1 where the run stops.
int take_option(int c, const char *arg, const replace_words &replace, const char *argv0,
                TOV_IMG_CREATROR_T *imgCtrl, int *stopStatus) {
    switch (c) {
        case 'v':
            print_version();
            return -1;
        case 'g':
            return take_generate(replace, arg, argv0, imgCtrl, stopStatus);
        case 'N':  // --no-replace before -g: taken when -g comes
            return 0;
        case 'e':
            return handle_encrypt(arg, imgCtrl) != 0 ? -1 : 0;
        case 'f':
        case 'd':
            return handle_factory(arg, c == 'd', imgCtrl) != 0 ? -1 : 0;
        default:  // 'h', or '?' after the parser's own diagnostic
            print_help(argv0);
            return -1;
    }
}

// The input and output names from the words after the options.
int take_names(int argc, char *argv[], int first, TOV_IMG_CREATROR_T *imgCtrl) {
    const int k = argc - first;
    if (k == 0 || k > 2) return names_missing(argv[0]);
    if (imgCtrl->factoryImageCreate == factory_mode::no_key && k == 1) {
        // -f app.bin out.bin: the -f argument is the application itself.
        imgCtrl->plainFileName = imgCtrl->encryptionKeyName;
        imgCtrl->outFileName = argv[first];
    } else {
        if (k != 2) return names_missing(argv[0]);
        imgCtrl->plainFileName = argv[first];
        imgCtrl->outFileName = argv[first + 1];
    }
    imgCtrl->imageType = 1;
    return 0;
}

}  // namespace

int parse_cmd_line(int argc, char *argv[], TOV_IMG_CREATROR_T *imgCtrl, int *stopStatus) {
    *imgCtrl = TOV_IMG_CREATROR_T{};
    if (stopStatus != nullptr) *stopStatus = -1;
    const replace_words replace = look_for_no_replace(argc, argv);
    sbl_getopt_state st;
    st.optind = 0;  // full re-initialisation of the parser for this argument vector
    for (int step = 0;; ++step) {
        int optionIndex = 0;
        std::fflush(stdout);  // the banner comes before the parser's diagnostics
        const std::string *said = said_at(replace, step);
        st.opterr = said != nullptr ? 0 : 1;
        int c = getopt_long_fn(argc, argv, shortOptions, longOptions, &optionIndex, &st);
        if (said != nullptr) {
            report_error("%s", said->c_str());
            c = '?';
        }
        if (c == -1) break;
        if (take_option(c, st.optarg, replace, argv[0], imgCtrl, stopStatus) != 0) return -1;
    }
    return take_names(argc, argv, st.optind, imgCtrl);
}
