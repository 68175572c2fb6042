// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The project's getopt_long against glibc's, in this process, over command
// lines made by rule from option tables: every call's result, optarg, optind,
// optopt and long index, the final argv order and the diagnostic bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "programs/getopt_port.h"

#if defined(__GLIBC__)

namespace {

struct Table {
    const char *name;
    std::vector<const char *> optstrings;
    std::vector<sbl_option> options;  // ends with the null entry
    int flagOption = -1;              // the entry that sets a flag, if any
};

// The two programs' tables as they are in src/programs/cmdparse.cpp and
// src/programs/inspect_main.cpp, and one that has what theirs lack: ambiguous and
// exact prefixes, an optional argument, a flag, "W;", and two names for one
// option.
void PrintTo(const Table &t, std::ostream *os) { *os << t.name; }

std::vector<Table> tables() {
    return {
        {"sblimage",
         {"g:e:f:d:vh"},
         {{"generate-key", sbl_required_argument, nullptr, 'g'},
          {"factory-image-create", sbl_required_argument, nullptr, 'f'},
          {"dev-image-create", sbl_required_argument, nullptr, 'd'},
          {"version", sbl_no_argument, nullptr, 'v'},
          {"encrypt", sbl_required_argument, nullptr, 'e'},
          {"help", sbl_no_argument, nullptr, 'h'},
          {nullptr, 0, nullptr, 0}}},
        {"inspect",
         {":k:t:jo:qhV", "k:t:jo:qhV"},
         {{"key", sbl_required_argument, nullptr, 'k'},
          {"type", sbl_required_argument, nullptr, 't'},
          {"json", sbl_no_argument, nullptr, 'j'},
          {"decrypt", sbl_required_argument, nullptr, 'o'},
          {"quiet", sbl_no_argument, nullptr, 'q'},
          {"help", sbl_no_argument, nullptr, 'h'},
          {"version", sbl_no_argument, nullptr, 'V'},
          {nullptr, 0, nullptr, 0}}},
        {"synthetic",
         {"ab:c::vW;", "+ab:c::v", "-ab:c::vW;", ":ab:c::vW;", "ab:c::vW"},
         {{"verbose", sbl_no_argument, nullptr, 'V'},
          {"version", sbl_no_argument, nullptr, 'v'},
          {"ver", sbl_required_argument, nullptr, 'r'},
          {"colour", sbl_optional_argument, nullptr, 'c'},
          {"color", sbl_optional_argument, nullptr, 'c'},
          {"flag", sbl_no_argument, nullptr, 7},
          {"file", sbl_required_argument, nullptr, 'F'},
          {nullptr, 0, nullptr, 0}},
         5},
    };
}

// Words made from the table: every prefix of every long option, alone, with
// "=ARG" and with an empty "=", names one letter too long; each short option
// alone, with its argument joined, in clusters; characters that are no
// option; non-options and "--".
std::vector<std::string> words_of(const Table &t) {
    std::vector<std::string> w = {"in.bin", "out.bin", "-", "--", "-Z", "-:", "-;", "-W",
                                  "-Wver", "-Wfl", "-Wve", "-Wnone", "--x", "---"};
    for (const sbl_option *o = t.options.data(); o->name != nullptr; ++o) {
        const std::string name = o->name;
        for (size_t len = 1; len <= name.size(); ++len) {
            const std::string p = "--" + name.substr(0, len);
            w.insert(w.end(), {p, p + "=ARG"});
        }
        w.insert(w.end(), {"--" + name + "=", "--" + name + "x", "-W" + name + "=v"});
    }
    std::string shorts;
    for (const char *s = t.optstrings.front(); *s != '\0'; ++s)
        if (*s != ':' && *s != ';' && *s != '+' && *s != '-') shorts += *s;
    for (char c : shorts) {
        w.insert(w.end(), {std::string("-") + c, std::string("-") + c + "ARG"});
        for (char d : shorts) w.push_back(std::string("-") + c + d);
    }
    return w;
}

struct Outcome {
    std::vector<std::string> calls;  // one line per call
    std::vector<std::string> argv;   // argv after the scan
    std::string diagnostics;         // what went to standard error
};

// Standard error sent to a temporary file for the length of one scan.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {}
    ~StderrCapture() {
        if (file_ != nullptr) std::fclose(file_);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    template <typename F>
    std::string around(F &&f) {
        std::fflush(stderr);
        const int fd = fileno(file_);
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("tmpfile");
        const int saved = dup(2);
        dup2(fd, 2);
        f();
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::string text;
        char buf[4096];
        ssize_t n;
        lseek(fd, 0, SEEK_SET);
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        return text;
    }

private:
    FILE *file_;
};

using getopt_fn = int (*)(int, char **, const char *, const sbl_option *, int *,
                          sbl_getopt_state *);

Outcome scan(getopt_fn fn, const std::vector<std::string> &words, const char *optstring,
             std::vector<sbl_option> options, int flagOption, bool opterr, StderrCapture &cap) {
    int flag = 0;
    if (flagOption >= 0) options[static_cast<size_t>(flagOption)].flag = &flag;
    std::vector<std::string> storage = words;
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());
    Outcome o;
    o.diagnostics = cap.around([&] {
        sbl_getopt_state st;
        st.optind = 0;
        st.opterr = opterr ? 1 : 0;
        for (int guard = 0; guard < 64; ++guard) {
            int index = -1;
            flag = 0;
            const int c = fn(argc, argv.data(), optstring, options.data(), &index, &st);
            std::ostringstream line;
            // optopt tells only after an error.
            line << "c=" << c << " optind=" << st.optind;
            if (c == '?' || c == ':') line << " optopt=" << st.optopt;
            line << " index=" << index << " flag=" << flag << " optarg=";
            if (st.optarg != nullptr)
                line << "'" << st.optarg << "'";
            else
                line << "null";
            o.calls.push_back(line.str());
            if (c == -1) break;
        }
    });
    for (int i = 0; i < argc; ++i) o.argv.push_back(argv[static_cast<size_t>(i)]);
    return o;
}

std::string show(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words) s += " [" + w + "]";
    return s;
}

// Command lines from the words: each word alone, before a further word,
// after a name and before "--" and an option, and last; then random
// sequences of one to six words (a fixed seed).
std::vector<std::vector<std::string>> command_lines(const Table &t, const std::string &argv0) {
    const std::vector<std::string> w = words_of(t);
    std::vector<std::vector<std::string>> lines;
    for (const std::string &word : w) {
        lines.push_back({argv0, word});
        lines.push_back({argv0, word, "next"});
        lines.push_back({argv0, "name", word, "--", "-h", "last"});
        lines.push_back({argv0, "a", "b", word, "c", "-h"});
    }
    std::mt19937 rng(2024);
    for (int i = 0; i < 1500; ++i) {
        std::vector<std::string> line{argv0};
        const size_t n = 1 + rng() % 6;
        for (size_t k = 0; k < n; ++k) line.push_back(w[rng() % w.size()]);
        lines.push_back(line);
    }
    return lines;
}

class ScopedPosixlyCorrect {
public:
    explicit ScopedPosixlyCorrect(bool on) {
        if (on)
            setenv("POSIXLY_CORRECT", "1", 1);
        else
            unsetenv("POSIXLY_CORRECT");
    }
    ~ScopedPosixlyCorrect() { unsetenv("POSIXLY_CORRECT"); }
    ScopedPosixlyCorrect(const ScopedPosixlyCorrect &) = delete;
    ScopedPosixlyCorrect &operator=(const ScopedPosixlyCorrect &) = delete;
};

class GetoptDifferential : public ::testing::TestWithParam<Table> {};

TEST_P(GetoptDifferential, SameAsGlibcOnEveryCommandLine) {
    const Table &t = GetParam();
    StderrCapture cap;
    size_t compared = 0, withDiagnostics = 0;
    std::set<std::string> messageKinds;
    for (const char *optstring : t.optstrings)
        for (bool posixly : {false, true})
            for (bool opterr : {true, false})
                for (const char *argv0 : {"sblimage", "C:\\path\\sblimage.exe"}) {
                    ScopedPosixlyCorrect env(posixly);
                    for (const auto &line : command_lines(t, argv0)) {
                        const Outcome want =
                            scan(&sbl_getopt_long_glibc, line, optstring, t.options, t.flagOption,
                                 opterr, cap);
                        const Outcome got =
                            scan(&sbl_getopt_long, line, optstring, t.options, t.flagOption, opterr, cap);
                        const std::string where = std::string("optstring \"") + optstring +
                                                  "\" POSIXLY_CORRECT " + (posixly ? "set" : "unset") +
                                                  " opterr " + (opterr ? "1" : "0") + ":" + show(line);
                        ASSERT_EQ(got.calls, want.calls) << where;
                        ASSERT_EQ(got.argv, want.argv) << where;
                        ASSERT_EQ(got.diagnostics, want.diagnostics) << where;
                        ++compared;
                        if (!want.diagnostics.empty()) {
                            ++withDiagnostics;
                            const std::string &d = want.diagnostics;
                            for (const char *kind : {"unrecognized", "requires an argument --",
                                                     "invalid option", "ambiguous",
                                                     "doesn't allow", "' requires an argument"})
                                if (d.find(kind) != std::string::npos) messageKinds.insert(kind);
                        }
                    }
                }
    // The lines reached the diagnostics this table can give.
    EXPECT_GT(withDiagnostics, compared / 20) << compared << " lines compared";
    const size_t kindsExpected = std::string(t.name) == "synthetic" ? 6 : 5;
    EXPECT_EQ(messageKinds.size(), kindsExpected);
}

INSTANTIATE_TEST_SUITE_P(Tables, GetoptDifferential, ::testing::ValuesIn(tables()),
                         [](const auto &info) { return std::string(info.param.name); });

// The diagnostics as glibc prints them, byte for byte, argv[0] as given.
TEST(GetoptPort, DiagnosticTexts) {
    const std::vector<sbl_option> opts = {{"verbose", sbl_no_argument, nullptr, 'V'},
                                          {"version", sbl_no_argument, nullptr, 'v'},
                                          {"file", sbl_required_argument, nullptr, 'F'},
                                          {nullptr, 0, nullptr, 0}};
    StderrCapture cap;
    const struct {
        std::vector<std::string> line;
        std::string text;
    } cases[] = {
        {{"C:\\path\\sblimage.exe", "--nope=1"},
         "C:\\path\\sblimage.exe: unrecognized option '--nope=1'\n"},
        {{"p", "-b"}, "p: option requires an argument -- 'b'\n"},
        {{"p", "-x"}, "p: invalid option -- 'x'\n"},
        {{"p", "--ver"}, "p: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n"},
        {{"p", "--verb=2"}, "p: option '--verbose' doesn't allow an argument\n"},
        {{"p", "--fi"}, "p: option '--file' requires an argument\n"},
        {{"p", "-W", "fi"}, "p: option '-W file' requires an argument\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(scan(&sbl_getopt_long, c.line, "ab:W;", opts, -1, true, cap).diagnostics, c.text);
        EXPECT_EQ(scan(&sbl_getopt_long_glibc, c.line, "ab:W;", opts, -1, true, cap).diagnostics,
                  c.text);
    }
}

}  // namespace

#endif
