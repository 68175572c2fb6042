// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// Fuzz target: the command lines of both programs, parsed one after another
// in one process, the parser started afresh for each. Each line is parsed
// by sblimage, then by sblimage-inspect, then by sblimage again (its files
// put back as they were): the two sblimage parses must agree in everything
// they return, print and leave behind (the permuted words, the names taken,
// the files made), so that no state survives a parse. Input: a byte of
// switches (POSIXLY_CORRECT), then one byte per word, choosing it from a
// vocabulary of both programs' options and of file names in a scratch
// folder; -g writes its keys there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "programs/cmdparse.h"
#include "fuzz_support.h"

// sblimage-inspect's command line, as the program has it.
#define main sblimage_inspect_main
#include "../src/programs/inspect_main.cpp"
#undef main

namespace {

namespace fs = std::filesystem;

constexpr const char *kWords[] = {
    "-g", "--no-replace", "--no-replace=x", "--no", "--no-rep", "--=x", "-e", "-f", "-d", "-v", "-h",
    "-gk.bin", "-ekey.bin", "--generate-key", "--generate-key=k.bin", "--gen", "--enc=key.bin",
    "--factory-image-create", "--dev", "--help", "--version", "--ver", "--", "-", "-x", "--bogus",
    "k.bin", "key.bin", "app.bin", "short.bin", "out.bin", "missing.bin", "-vh", "-ge",
    "-k", "-t", "-j", "-o", "-q", "-s", "-V", "--key=key.bin", "--type=encrypted", "--type=bad",
    "--json", "--decrypt", "--quiet", "--sbl", "-tkey", "-okey.out", "--k", "-:", "-W",
};

// What one parse of a line gave.
struct outcome {
    int returned = 0, stop = 0;
    std::string out, err;
    std::vector<std::string> words;  // the vector after the parse
    std::vector<std::string> names;  // what the context or the options took
    std::vector<std::string> files;  // the scratch folder afterwards
};

std::string text_of(const char *s) { return s == nullptr ? "(null)" : s; }

// The scratch folder as each parse finds it.
void fixture() {
    for (const auto &e : fs::directory_iterator(".")) fs::remove_all(e.path());
    std::vector<uint8_t> key(256, 7), app(3000, 1);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13);
    auto put = [](const char *name, const std::vector<uint8_t> &bytes) {
        FILE *f = std::fopen(name, "wb");
        FUZZ_CHECK(f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
        FUZZ_CHECK(std::fclose(f) == 0);
    };
    put("key.bin", key);
    put("app.bin", app);
    put("short.bin", std::vector<uint8_t>(10, 2));
}

std::vector<std::string> listing() {
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(".")) {
        std::error_code ec;
        files.push_back(e.path().filename().string() + ":" +
                        std::to_string(e.is_regular_file() ? fs::file_size(e.path(), ec) : 0));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Runs parse with standard output and standard error captured.
template <class F>
void captured(outcome *o, F parse) {
    char *outText = nullptr, *errText = nullptr;
    size_t outSize = 0, errSize = 0;
    FILE *out = open_memstream(&outText, &outSize), *err = open_memstream(&errText, &errSize);
    FUZZ_CHECK(out != nullptr && err != nullptr);
    FILE *const savedOut = stdout, *const savedErr = stderr;
    stdout = out;
    stderr = err;
    parse();
    std::fflush(out);
    std::fflush(err);
    stdout = savedOut;
    stderr = savedErr;
    std::fclose(out);
    std::fclose(err);
    o->out.assign(outText, outSize);
    o->err.assign(errText, errSize);
    std::free(outText);
    std::free(errText);
}

outcome parse_tool(const std::vector<std::string> &line) {
    fixture();
    std::vector<std::string> storage = line;
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    outcome o;
    TOV_IMG_CREATROR_T ctx{};
    captured(&o, [&] {
        o.returned = parse_cmd_line(static_cast<int>(storage.size()), argv.data(), &ctx, &o.stop);
    });
    for (size_t i = 0; i < storage.size(); ++i) o.words.push_back(argv[i]);
    o.names = {text_of(ctx.plainFileName), text_of(ctx.outFileName),
               text_of(ctx.encryptionKeyName), std::to_string(ctx.encrypt),
               std::to_string(static_cast<int>(ctx.factoryImageCreate)),
               std::to_string(static_cast<int>(ctx.error.fault)), ctx.error.name, ctx.error.reason};
    cleanup(&ctx);
    o.files = listing();
    return o;
}

outcome parse_checker(const std::vector<std::string> &line) {
    std::vector<std::string> storage = line;
    storage[0] = "sblimage-inspect";
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    outcome o;
    options opt;
    captured(&o, [&] { o.returned = parse(static_cast<int>(storage.size()), argv.data(), &opt); });
    for (size_t i = 0; i < storage.size(); ++i) o.words.push_back(argv[i]);
    o.names = {text_of(opt.key), text_of(opt.sbl), text_of(opt.decryptOut),
               std::to_string(opt.files.size()), std::to_string(static_cast<int>(opt.kind))};
    return o;
}

bool same(const outcome &a, const outcome &b) {
    return a.returned == b.returned && a.stop == b.stop && a.out == b.out && a.err == b.err &&
           a.words == b.words && a.names == b.names && a.files == b.files;
}

}  // namespace

// The scratch folder, made once; each input is parsed inside it and the
// working folder put back after.
const std::string &scratch() {
    static const std::string dir = [] {
        char d[] = "/tmp/sblimage-fuzz-cmdline-XXXXXX";
        FUZZ_CHECK(mkdtemp(d) != nullptr);
        return std::string(d);
    }();
    return dir;
}

struct in_scratch {
    int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    in_scratch() { FUZZ_CHECK(home != -1 && chdir(scratch().c_str()) == 0); }
    ~in_scratch() {
        FUZZ_CHECK(fchdir(home) == 0);
        close(home);
    }
};

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_CHECK(fuzz::quiet() != nullptr);
    FUZZ_CHECK(!scratch().empty());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const in_scratch here;
    fuzz::Reader in{std::span<const uint8_t>(data, size)};
    const uint32_t switches = in.u8();
    std::vector<std::string> line{"sblimage"};
    for (uint8_t b : in.bytes(10)) line.push_back(kWords[b % (sizeof kWords / sizeof kWords[0])]);
    if (switches & 1)
        setenv("POSIXLY_CORRECT", "1", 1);
    else
        unsetenv("POSIXLY_CORRECT");
    const outcome first = parse_tool(line);
    const outcome checker = parse_checker(line);
    const outcome again = parse_tool(line);
    const outcome checkerAgain = parse_checker(line);
    unsetenv("POSIXLY_CORRECT");
    if (!same(first, again)) {
        std::fprintf(stderr, "first:\n%s\nagain:\n%s\n", first.err.c_str(), again.err.c_str());
        for (const std::string &w : line) std::fprintf(stderr, "[%s] ", w.c_str());
        std::fprintf(stderr, "\n");
    }
    FUZZ_CHECK(same(first, again));
    FUZZ_CHECK(same(checker, checkerAgain));
    // -g ends sblimage's parse, with its statuses, and only -g writes.
    const bool wrote = first.files != std::vector<std::string>{"app.bin:3000", "key.bin:256",
                                                              "short.bin:10"};
    if (wrote) FUZZ_CHECK(first.returned == -1 && (first.stop == -1 || first.stop == 0));
    FUZZ_CHECK(first.stop == -1 || first.stop == 0 || first.stop == 1);
    FUZZ_CHECK(first.returned == 0 ? first.stop == -1 : first.returned == -1);
    return 0;
}
