// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// Fuzz target: the project's own getopt_long against the C library's, call
// by call over one command line: the value returned, optind, optarg (the
// same pointer into the same words), optopt after an error, the long
// option's index, a flag's value, every diagnostic, and the argument vector
// as each has permuted it. Input: a byte of switches (POSIXLY_CORRECT,
// opterr, what optstring starts with), a byte counting optstring's letters
// and one byte for each, a byte counting the long options and two bytes for
// each, then the words of the command line, separated by zero bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "programs/getopt_port.h"

namespace {

// The letters of optstring, each with what follows it: nothing, ':', '::'
// or (for W) ';'. Not '?': as an option letter it returns what an error
// returns, and optopt then tells only what an earlier error left in it.
constexpr char kLetters[] = "abcdhvWx:;-+";
// Long option names that prefix each other, differ in one letter or repeat.
constexpr const char *kNames[] = {"alpha", "alp",   "beta", "b",       "al",       "color",
                                  "colour", "help", "no-replace", "version", "verbose", "a"};

struct Outcome {
    std::vector<std::string> calls;
    std::string diagnostics;
    std::vector<char *> argv;
};

using getopt_fn = int (*)(int, char **, const char *, const sbl_option *, int *,
                          sbl_getopt_state *);

Outcome scan(getopt_fn fn, const std::vector<char *> &words, const std::string &optstring,
             std::vector<sbl_option> options, int flagOption, bool opterr) {
    int flag = 0;
    if (flagOption >= 0) options[static_cast<size_t>(flagOption)].flag = &flag;
    Outcome o;
    o.argv = words;
    const int argc = static_cast<int>(words.size()) - 1;
    char *text = nullptr;
    size_t textSize = 0;
    FILE *capture = open_memstream(&text, &textSize);
    FUZZ_CHECK(capture != nullptr);
    FILE *const saved = stderr;
    stderr = capture;
    sbl_getopt_state st;
    st.optind = 0;
    st.opterr = opterr ? 1 : 0;
    for (int guard = 0; guard < 64; ++guard) {
        int index = -1;
        flag = 0;
        const int c = fn(argc, o.argv.data(), optstring.c_str(),
                         options.size() > 1 ? options.data() : nullptr, &index, &st);
        std::string line = "c=" + std::to_string(c) + " optind=" + std::to_string(st.optind);
        if (c == '?' || c == ':') line += " optopt=" + std::to_string(st.optopt);
        line += " index=" + std::to_string(index) + " flag=" + std::to_string(flag);
        char where[32];
        std::snprintf(where, sizeof where, " optarg=%p", static_cast<void *>(st.optarg));
        line += where;
        // The argument vector as it stands after the call.
        for (int i = 0; i < argc; ++i) {
            std::snprintf(where, sizeof where, " %p", static_cast<void *>(o.argv[static_cast<size_t>(i)]));
            line += where;
        }
        o.calls.push_back(line);
        if (c == -1) break;
    }
    std::fflush(capture);
    stderr = saved;
    std::fclose(capture);
    o.diagnostics.assign(text, textSize);
    std::free(text);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader in{std::span<const uint8_t>(data, size)};
    const uint32_t switches = in.u8();
    std::string optstring;
    switch (switches >> 2 & 3) {
        case 1: optstring = "+"; break;
        case 2: optstring = "-"; break;
        case 3: optstring = ":"; break;
        default: break;
    }
    if (switches & 16) optstring += ":";
    for (uint32_t n = in.u8() % 8; n > 0; --n) {
        const uint32_t b = in.u8();
        const char letter = kLetters[b % (sizeof kLetters - 1)];
        optstring += letter;
        switch (b / 16 % 4) {
            case 1: optstring += ':'; break;
            case 2: optstring += "::"; break;
            case 3: if (letter == 'W') optstring += ';'; break;
            default: break;
        }
    }
    std::vector<sbl_option> options;
    int flagOption = -1;
    for (uint32_t n = in.u8() % 6; n > 0; --n) {
        const uint32_t a = in.u8(), b = in.u8();
        options.push_back({kNames[a % (sizeof kNames / sizeof kNames[0])], static_cast<int>(b % 3),
                           nullptr, static_cast<int>("abhvx\x01"[b / 3 % 6])});
        if ((b & 128) != 0 && flagOption < 0) flagOption = static_cast<int>(options.size() - 1);
    }
    options.push_back({nullptr, 0, nullptr, 0});

    // The words, kept in one place: both scans see the same pointers.
    std::vector<std::string> storage{"prog"};
    std::string word;
    for (uint8_t byte : in.rest) {
        if (byte == 0) {
            storage.push_back(word);
            word.clear();
            if (storage.size() == 12) break;
        } else {
            word += static_cast<char>(byte);
        }
    }
    if (storage.size() < 12 && !word.empty()) storage.push_back(word);
    std::vector<char *> words;
    for (std::string &s : storage) words.push_back(s.data());
    words.push_back(nullptr);

    if (switches & 1)
        setenv("POSIXLY_CORRECT", "1", 1);
    else
        unsetenv("POSIXLY_CORRECT");
    const bool opterr = (switches & 2) != 0;
    const Outcome own = scan(&sbl_getopt_long, words, optstring, options, flagOption, opterr);
    const Outcome libc = scan(&sbl_getopt_long_glibc, words, optstring, options, flagOption, opterr);
    unsetenv("POSIXLY_CORRECT");
    if (own.calls != libc.calls || own.diagnostics != libc.diagnostics) {
        std::fprintf(stderr, "optstring '%s'\n", optstring.c_str());
        for (size_t i = 0; i < std::max(own.calls.size(), libc.calls.size()); ++i)
            std::fprintf(stderr, "own  %s\nlibc %s\n", i < own.calls.size() ? own.calls[i].c_str() : "-",
                         i < libc.calls.size() ? libc.calls[i].c_str() : "-");
        std::fprintf(stderr, "own:\n%slibc:\n%s", own.diagnostics.c_str(), libc.diagnostics.c_str());
    }
    FUZZ_CHECK(own.calls == libc.calls);
    FUZZ_CHECK(own.diagnostics == libc.diagnostics);
    return 0;
}
