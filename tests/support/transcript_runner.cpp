// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Runs one command-line case (tests/cli/NAME.case) and compares what its
// runs gave, byte for byte, with the transcripts stored beside it:
//   NAME.stdout.exact  NAME.stderr.exact  NAME.status  NAME.files.exact
// Each transcript holds, for every run of the case in order, the line
// "$ " + the run's words as the case writes them, then that run's standard
// output, standard error, exit status (a line), or what it changed in the
// case's folder (a line per entry: "+ " made, "~ " changed, "- " removed,
// then the name and, for a file, its size and SHA-256).
//
// A case file holds one directive a line ('#' starts a comment line):
//   app NAME SIZE [version=N] [revision=N] [marker=N]
//                     an application image (the tests' make_app)
//   copy NAME FROM    a copy of the file FROM
//   random NAME...    these files' content is random: listed without their
//                     digest
//   run [VAR=VALUE...] PROGRAM WORD...
//                     runs sblimage or sblimage-inspect in the case's
//                     folder, VAR=VALUE added to its environment
// Words are split at spaces; "..." makes one word (so "" is an empty one).
// In words, {TMP} is the case's folder and {SRC} the source folder.
//
// What varies between runs is replaced in what a run gave before the
// comparison, by a named placeholder: the case's folder by {TMP}, the build
// folder by {BUILD}, the source folder by {SRC}, a build date (as -v prints
// it) by {BUILD_DATE}, the random part of a temporary's name by {RANDOM}.
//
// With --update, or SBLIMAGE_TRANSCRIPTS=update in the environment, the
// transcripts are written from what the runs gave, to be reviewed in the
// diff; otherwise a case without its transcripts is refused.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

struct Run {
    std::string written;  // the words as the case writes them
    std::vector<std::string> env;
    std::string program;
    std::vector<std::string> args;  // after the program's name
};

struct Fixture {
    std::vector<std::string> words;
    size_t line;
};

struct Case {
    std::vector<Fixture> fixtures;  // made before the first run
    std::vector<Run> runs;
    std::vector<std::string> randomFiles;
};

struct CaseError {
    std::string what;
};

[[noreturn]] void fail_at(const std::string &file, size_t line, const std::string &what) {
    throw CaseError{file + ":" + std::to_string(line) + ": " + what};
}

std::vector<std::string> split_words(const std::string &text, const std::string &file, size_t line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        while (i < text.size() && text[i] != ' ') {
            if (text[i] == '"') {
                const size_t end = text.find('"', i + 1);
                if (end == std::string::npos) fail_at(file, line, "a \" is not closed");
                word += text.substr(i + 1, end - i - 1);
                i = end + 1;
            } else {
                word += text[i++];
            }
        }
        words.push_back(word);
    }
    return words;
}

std::string substitute(std::string word, const std::map<std::string, std::string> &names) {
    for (const auto &[name, value] : names)
        for (size_t at = word.find(name); at != std::string::npos; at = word.find(name, at + value.size()))
            word.replace(at, name.size(), value);
    return word;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CaseError{"cannot read " + path};
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw CaseError{"cannot write " + path};
}

uint32_t number(const std::string &text, const std::string &file, size_t line) {
    char *end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul) fail_at(file, line, "not a number: " + text);
    return static_cast<uint32_t>(v);
}

Case parse_case(const std::string &file) {
    std::istringstream in(read_text(file));
    Case c;
    std::string text;
    for (size_t line = 1; std::getline(in, text); ++line) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty() || text[0] == '#') continue;
        const std::vector<std::string> words = split_words(text, file, line);
        const std::string &verb = words[0];
        if (verb == "run") {
            Run r;
            size_t w = 1;
            for (; w < words.size() && words[w].find('=') != std::string::npos; ++w)
                r.env.push_back(words[w]);
            if (w == words.size() || (words[w] != "sblimage" && words[w] != "sblimage-inspect"))
                fail_at(file, line, "run names sblimage or sblimage-inspect");
            r.written = text.substr(text.find("run") + 4);
            r.program = words[w];
            r.args.assign(words.begin() + static_cast<std::ptrdiff_t>(w) + 1, words.end());
            c.runs.push_back(r);
        } else if (!c.runs.empty()) {
            fail_at(file, line, "the files are made before the first run");
        } else if ((verb == "app" && words.size() >= 3) || (verb == "copy" && words.size() == 3)) {
            c.fixtures.push_back({words, line});
        } else if (verb == "random" && words.size() >= 2) {
            c.randomFiles.insert(c.randomFiles.end(), words.begin() + 1, words.end());
        } else {
            fail_at(file, line, "not a directive, or not its words: " + text);
        }
    }
    if (c.runs.empty()) throw CaseError{file + ": the case runs nothing"};
    return c;
}

void make_fixture(const Fixture &f, const fs::path &dir, const std::map<std::string, std::string> &names,
                  const std::string &file) {
    const std::vector<std::string> &words = f.words;
    const std::string target = (dir / words[1]).string();
    if (words[0] == "copy") {
        testutil::write_file(target, testutil::read_file(substitute(words[2], names)));
    } else {  // app
        uint32_t version = 0x00010002, revision = 3, marker = 0xFEEDA5A5;
        for (size_t w = 3; w < words.size(); ++w) {
            const size_t eq = words[w].find('=');
            const std::string key = words[w].substr(0, eq);
            uint32_t *slot = key == "version"    ? &version
                             : key == "revision" ? &revision
                             : key == "marker"   ? &marker
                                                 : nullptr;
            if (eq == std::string::npos || slot == nullptr)
                fail_at(file, f.line, "app takes version=, revision=, marker=");
            *slot = number(words[w].substr(eq + 1), file, f.line);
        }
        const uint32_t size = number(words[2], file, f.line);
        testutil::write_file(target, testutil::make_app(size, version, revision, marker));
    }
}

// What varies from run to run, replaced by its placeholder.
std::string normalise(std::string text, const std::vector<std::pair<std::string, std::string>> &paths) {
    for (const auto &[path, name] : paths)
        for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + name.size()))
            text.replace(at, path.size(), name);
    static const std::regex date("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    static const std::regex temporary("\\.sblimage-tmp-[0-9a-z]+");
    text = std::regex_replace(text, date, "{BUILD_DATE}");
    return std::regex_replace(text, temporary, ".sblimage-tmp-{RANDOM}");
}

std::string hex(const sha256_digest &d) {
    std::string s;
    for (uint8_t b : d) {
        s += "0123456789abcdef"[b >> 4];
        s += "0123456789abcdef"[b & 15];
    }
    return s;
}

// An entry of the case's folder: how it is listed, and what tells a change
// (the digest even where the listing hides it).
struct Entry {
    std::string shown, content;
};

// The case's folder: each entry's name, and for a file its size and
// SHA-256 (or {RANDOM}, for a file whose content is random).
std::map<std::string, Entry> entries(const fs::path &dir, const Case &c,
                                           const std::vector<std::pair<std::string, std::string>> &paths) {
    std::map<std::string, Entry> found;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
        const std::string name = normalise(fs::relative(e.path(), dir).generic_string(), paths);
        if (e.is_directory()) {
            found[name + "/"] = {};
        } else if (e.is_regular_file()) {
            const testutil::Bytes bytes = testutil::read_file(e.path().string());
            sha256_digest d{};
            if (!sha256_of(bytes, &d)) throw CaseError{"cannot hash " + e.path().string()};
            const bool random =
                std::find(c.randomFiles.begin(), c.randomFiles.end(), name) != c.randomFiles.end();
            const std::string size = " " + std::to_string(bytes.size()) + " ";
            found[name] = {size + (random ? "{RANDOM}" : hex(d)), size + hex(d)};
        } else {
            found[name] = {" (neither a file nor a folder)", ""};
        }
    }
    return found;
}

// What a run changed in the case's folder, a line per entry in name order:
// "+ " made, "~ " changed, "- " removed.
std::string changes(const std::map<std::string, Entry> &before, const std::map<std::string, Entry> &after) {
    std::string text;
    for (const auto &[name, what] : after) {
        const auto was = before.find(name);
        if (was == before.end())
            text += "+ " + name + what.shown + "\n";
        else if (was->second.content != what.content)
            text += "~ " + name + what.shown + "\n";
    }
    for (const auto &[name, what] : before)
        if (after.count(name) == 0) text += "- " + name + "\n";
    return text;
}

// Text on one line: line endings and other control bytes spelled out.
std::string visible(const std::string &text) {
    std::string s;
    for (const char c : text) {
        const auto ch = static_cast<unsigned char>(c);
        if (ch == '\n') {
            s += "\\n";
        } else if (ch == '\r') {
            s += "\\r";
        } else if (ch == '\t') {
            s += "\\t";
        } else if (ch < 0x20 || ch == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", ch);
            s += b;
        } else {
            s += c;
        }
    }
    return s;
}

int run_case(const std::string &file, bool update) {
    if (file.size() < 5 || file.compare(file.size() - 5, 5, ".case") != 0)
        throw CaseError{file + ": a case file's name ends in .case"};
    const Case c = parse_case(file);
    const std::string stem = file.substr(0, file.size() - std::string(".case").size());
    testutil::TempDir dir;
    const std::string tmp = dir.path().string();
    const std::map<std::string, std::string> names = {{"{TMP}", tmp}, {"{SRC}", SBLIMAGE_SOURCE_DIR}};
    // The longest first: the build folder may lie in the source folder.
    std::vector<std::pair<std::string, std::string>> paths = {
        {tmp, "{TMP}"}, {SBLIMAGE_BINARY_DIR, "{BUILD}"}, {SBLIMAGE_SOURCE_DIR, "{SRC}"}};
    std::sort(paths.begin(), paths.end(),
              [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
    for (const Fixture &f : c.fixtures) make_fixture(f, dir.path(), names, file);

    std::map<std::string, std::string> got;  // transcript suffix -> text
    std::map<std::string, Entry> folder = entries(dir.path(), c, paths);
    for (const Run &r : c.runs) {
        std::vector<std::string> argv{r.program};
        for (const std::string &a : r.args) argv.push_back(substitute(a, names));
        testutil::RunOptions opt;
        opt.in(dir.path()).within(20);
        for (const std::string &e : r.env) opt.setenv(e);
        const testutil::RunResult res =
            testutil::run(r.program == "sblimage" ? SBLIMAGE_EXE : SBLIMAGE_INSPECT_EXE, argv, opt);
        if (res.timedOut) throw CaseError{file + ": run timed out: " + r.written};
        const std::string head = "$ " + r.written + "\n";
        got[".stdout.exact"] += head + normalise(res.out, paths);
        got[".stderr.exact"] += head + normalise(res.err, paths);
        got[".status"] += head + std::to_string(res.status) + "\n";
        std::map<std::string, Entry> now = entries(dir.path(), c, paths);
        got[".files.exact"] += head + changes(folder, now);
        folder = std::move(now);
    }

    int failures = 0;
    for (const auto &[suffix, text] : got) {
        const std::string path = stem + suffix;
        if (update) {
            write_text(path, text);
            continue;
        }
        if (!fs::exists(path)) {
            std::fprintf(stderr,
                         "%s: no transcript; write it with SBLIMAGE_TRANSCRIPTS=update and review it\n",
                         path.c_str());
            ++failures;
            continue;
        }
        const std::string want = read_text(path);
        const fs::path kept =
            fs::path(SBLIMAGE_BINARY_DIR) / "tests" / "cli-this-run" / fs::path(path).filename();
        if (want == text) {
            std::error_code ignored;
            fs::remove(kept, ignored);  // a difference of an earlier run, now gone
            continue;
        }
        ++failures;
        // From the start of the first line that differs, on one line (its
        // ending shown); this run's transcript kept in the build folder.
        size_t at = 0, line = 1, from = 0;
        for (; at < want.size() && at < text.size() && want[at] == text[at]; ++at)
            if (want[at] == '\n') {
                ++line;
                from = at + 1;
            }
        const auto line_of = [from](const std::string &t) {
            return visible(t.substr(std::min(from, t.size()), 72));
        };
        fs::create_directories(kept.parent_path());
        write_text(kept.string(), text);
        std::fprintf(stderr, "%s: differs at line %zu\n  stored:   %s\n  this run: %s\n  (all of it: %s)\n",
                     path.c_str(), line, line_of(want).c_str(), line_of(text).c_str(), kept.string().c_str());
    }
    if (update) std::printf("%s: transcripts written\n", file.c_str());
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    bool update = false;
    const char *mode = std::getenv("SBLIMAGE_TRANSCRIPTS");
    if (mode != nullptr && std::strcmp(mode, "update") == 0) update = true;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--update") == 0) {
        update = true;
        first = 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: transcript_runner [--update] NAME.case...\n");
        return 2;
    }
    int status = 0;
    for (int i = first; i < argc; ++i) {
        try {
            if (run_case(argv[i], update) != 0) status = 1;
        } catch (const CaseError &e) {
            std::fprintf(stderr, "%s\n", e.what.c_str());
            status = 1;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: %s\n", argv[i], e.what());
            status = 1;
        }
    }
    return status;
}
