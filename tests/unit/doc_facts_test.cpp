// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The facts written once in the sources (exit statuses, terminating signals,
// options, the package version) against their copies in the documents, the
// manual pages, the completion script and the CMake build step. A copy of
// the exit statuses is a block between markers; when it differs, the
// failure shows the block as it should read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "programs/exit_statuses.h"
#include "programs/inspect_messages.h"
#include "programs/option_tables.h"
#include "platform/process.h"
#include "programs/provision_messages.h"

namespace {

using exit_statuses::scope;

std::string source_file(const std::string &rel) {
    std::ifstream in(std::string(SBLIMAGE_SOURCE_DIR) + "/" + rel, std::ios::binary);
    EXPECT_TRUE(in) << rel << " cannot be read";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines strictly between the line `begin` and the next line `end`, or
// nothing (and a failure) when they are not there.
std::string between(const std::string &text, const std::string &begin, const std::string &end,
                    const std::string &where) {
    const size_t b = text.find(begin + "\n");
    if (b == std::string::npos || (b != 0 && text[b - 1] != '\n')) {
        ADD_FAILURE() << where << ": no line \"" << begin << "\"";
        return {};
    }
    const size_t from = b + begin.size() + 1;
    size_t e = text.find("\n" + end + "\n", from - 1);
    if (e == std::string::npos) {
        ADD_FAILURE() << where << ": no line \"" << end << "\" after \"" << begin << "\"";
        return {};
    }
    return text.substr(from, e + 1 - from);
}

bool in_scope(scope row, scope wanted) { return row == scope::all || row == wanted; }

std::vector<int> statuses_of(std::string_view program) {
    std::vector<int> out;
    for (const auto &r : exit_statuses::rows)
        if (r.program == program && std::find(out.begin(), out.end(), r.status) == out.end())
            out.push_back(r.status);
    return out;
}

// The meanings of one status, joined; `wanted` all takes every row.
std::string meaning(std::string_view program, int status, scope wanted) {
    std::string out;
    for (const auto &r : exit_statuses::rows) {
        if (r.program != program || r.status != status) continue;
        if (wanted != scope::all && !in_scope(r.runs, wanted)) continue;
        if (!out.empty()) out += ' ';
        out += r.meaning;
    }
    return out;
}

std::string markdown_table(std::string_view program) {
    std::string out = "| Status | Meaning |\n|---|---|\n";
    for (int s : statuses_of(program))
        out += "| " + std::to_string(s) + " | " + meaning(program, s, scope::all) + " |\n";
    return out;
}

std::string markdown_by_kind() {
    std::string out =
        "| Status | Blocked and encrypted images | Factory and development images |\n"
        "|---|---|---|\n";
    for (int s : statuses_of("sblimage")) {
        std::string b = meaning("sblimage", s, scope::blocked);
        std::string f = meaning("sblimage", s, scope::factory);
        out += "| " + std::to_string(s) + " | " + (b.empty() ? "(not used)" : b) + " | " +
               (f.empty() ? "(not used)" : f) + " |\n";
    }
    return out;
}

// `code` in bold, every '-' as roff's minus.
std::string roff_text(std::string_view text) {
    std::string out;
    bool code = false;
    for (char c : text) {
        if (c == '`') {
            out += code ? "\\fR" : "\\fB";
            code = !code;
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

std::string roff_list(std::string_view program) {
    std::string out;
    for (int s : statuses_of(program))
        out += ".TP\n.B " + std::to_string(s) + "\n" +
               roff_text(meaning(program, s, scope::all)) + "\n";
    return out;
}

std::string cmake_text(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '`') continue;
        if (c == '"' || c == '\\' || c == '$') out += '\\';
        out += c;
    }
    return out;
}

std::string cmake_sets() {
    std::string out;
    for (int s : statuses_of("sblimage"))
        for (auto [kind, name] : {std::pair{scope::blocked, "blocked"}, {scope::factory, "factory"}})
            if (std::string m = meaning("sblimage", s, kind); !m.empty())
                out += std::string("  set(") + name + "_" + std::to_string(s) + " \"status " +
                       std::to_string(s) + ": " + cmake_text(m) + "\")\n";
    return out;
}

struct block_case {
    const char *file;
    std::string begin, end;
    std::string expected;
};

TEST(DocFacts, EveryCopyOfTheExitStatusesReadsAsTheTable) {
    const std::string mdEnd = "<!-- end exit-statuses -->";
    const std::string roffEnd = ".\\\" end exit-statuses";
    const block_case cases[] = {
        {"README.md", "<!-- exit-statuses: sblimage -->", mdEnd, markdown_table("sblimage")},
        {"README.md", "<!-- exit-statuses: sblimage -g --no-replace -->", mdEnd,
         markdown_table("sblimage -g --no-replace")},
        {"README.md", "<!-- exit-statuses: sblimage-inspect -->", mdEnd,
         markdown_table("sblimage-inspect")},
        {"README.md", "<!-- exit-statuses: sblimage-provision -->", mdEnd,
         markdown_table("sblimage-provision")},
        {"docs/cmake.md", "<!-- exit-statuses: sblimage by kind -->", mdEnd, markdown_by_kind()},
        {"man/sblimage.1", ".\\\" exit-statuses: sblimage", roffEnd, roff_list("sblimage")},
        {"man/sblimage.1", ".\\\" exit-statuses: sblimage -g --no-replace", roffEnd,
         roff_list("sblimage -g --no-replace")},
        {"man/sblimage-inspect.1", ".\\\" exit-statuses: sblimage-inspect", roffEnd,
         roff_list("sblimage-inspect")},
        {"man/sblimage-provision.1", ".\\\" exit-statuses: sblimage-provision", roffEnd,
         roff_list("sblimage-provision")},
        {"cmake/sblimage-step-common.cmake", "  # exit-statuses: sblimage by kind",
         "  # end exit-statuses", cmake_sets()},
    };
    for (const block_case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + ", " + c.begin);
        EXPECT_EQ(between(source_file(c.file), c.begin, c.end, c.file), c.expected)
            << "the block should read:\n"
            << c.begin << "\n"
            << c.expected << c.end;
    }
}

// Each error line's status in the troubleshooting table is one that the
// table gives for that kind of build: a plain number for every build, or
// "N (M for factory and development images)"; "unchanged" for a line that
// does not change the run's status.
TEST(DocFacts, TroubleshootingStatusesAreTheTables) {
    const std::string text = source_file("docs/troubleshooting.md");
    const std::regex row(R"(^\| `?[^|]+\| ([^|]+) \| [^|]+\| [^|]+\|$)");
    const std::regex cell(R"(^(\d+)(?: \((\d+) for factory and development images\))?$)");
    std::istringstream lines(text);
    std::string line;
    int rows = 0;
    std::string program;
    while (std::getline(lines, line)) {
        std::smatch m, n;
        // The first table is sblimage's, the next the checker's.
        if (line.rfind("| Error line", 0) == 0) {
            program = program.empty() ? "sblimage" : "sblimage-inspect";
            continue;
        }
        if (!std::regex_match(line, m, row)) continue;
        ++rows;
        const std::string status = m[1];
        if (status == "unchanged") continue;
        ASSERT_TRUE(std::regex_match(status, n, cell)) << "status cell \"" << status << "\"";
        const int first = std::stoi(n[1]);
        if (n[2].matched) {
            EXPECT_FALSE(meaning("sblimage", first, scope::blocked).empty()) << line;
            EXPECT_FALSE(meaning("sblimage", std::stoi(n[2]), scope::factory).empty()) << line;
        } else {
            EXPECT_TRUE(exit_statuses::listed(program, first)) << program << ": " << line;
        }
    }
    EXPECT_GT(rows, 10) << "the table's rows were not found";
}

// The checker's and the provisioning program's --help end with their
// statuses: "Exit status: 0 ..., 1 ..., 2 ...; ...". They are the table's,
// in its order.
TEST(DocFacts, TheHelpNamesTheTablesStatuses) {
    const std::regex status(R"((?:^Exit status: |, |\n)(\d+) )");
    for (auto [program, text] : {std::pair{"sblimage-inspect", inspect_msg::usage},
                                 {"sblimage-provision", provision_msg::usage}}) {
        const std::string usage = text;
        const size_t from = usage.find("Exit status: ");
        ASSERT_NE(from, std::string::npos) << program;
        std::vector<int> named;
        const std::string tail = usage.substr(from, usage.find(';', from) - from);
        for (auto it = std::sregex_iterator(tail.begin(), tail.end(), status);
             it != std::sregex_iterator(); ++it)
            named.push_back(std::stoi((*it)[1]));
        EXPECT_EQ(named, statuses_of(program)) << program;
    }
}

// A manual page's text as read: roff's minus a hyphen, lines joined.
// Built by appending: g++ 12 warns falsely of overlap (-Wrestrict) on an
// in-place replace.
std::string roff_plain(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '-') continue;
        out += s[i] == '\n' ? ' ' : s[i];
    }
    return out;
}

#if !defined(_WIN32)

TEST(DocFacts, TheListedTerminatingSignalsAreTheRunsOwn) {
    std::string expected;
    for (const named_signal &s : terminatingSignals)
        expected += (expected.empty() ? "" : ", ") + std::string(s.name);
    expected += " and the real-time signals";
    for (const char *file : {"docs/outputs.md", "man/sblimage.1"}) {
        const std::string text = roff_plain(source_file(file));
        const size_t from = text.find("SIGHUP, ");
        ASSERT_NE(from, std::string::npos) << file;
        const size_t to = text.find(" and the real-time signals", from);
        ASSERT_NE(to, std::string::npos) << file;
        EXPECT_EQ(text.substr(from, to + 26 - from), expected) << file;
    }
}
#endif

// The options as "-x" and "--long" (with "=" where it takes an argument).
std::set<std::string> table_options(const sbl_option *longs, std::string_view shorts, bool eq) {
    std::set<std::string> out;
    for (const sbl_option *o = longs; o->name != nullptr; ++o)
        out.insert("--" + std::string(o->name) + (eq && o->has_arg ? "=" : ""));
    for (char c : shorts)
        if (c != ':') out.insert(std::string("-") + c);
    return out;
}

std::set<std::string> words(const std::string &s) {
    std::set<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

// The letters of the short options that take an argument.
std::string with_argument(std::string_view shorts) {
    std::string out;
    for (size_t i = 0; i + 1 < shorts.size(); ++i)
        if (shorts[i] != ':' && shorts[i + 1] == ':') out += shorts[i];
    return out;
}

TEST(DocFacts, CompletionOffersEveryOptionAndNoOther) {
    const std::string script = source_file("completion/sblimage.bash");
    // One case arm per program: its _sbl_short, _sbl_short_arg and _sbl_long.
    const std::regex arm(
        R"re(_sbl_short="([^"]*)"\s*\n\s*_sbl_short_arg="([^"]*)"\s*\n\s*_sbl_long="([^"]*)")re");
    struct found {
        std::set<std::string> options;
        std::string withArgument;
        bool operator==(const found &) const = default;
    };
    std::vector<found> arms;
    for (auto it = std::sregex_iterator(script.begin(), script.end(), arm);
         it != std::sregex_iterator(); ++it) {
        found f{words((*it)[1]), (*it)[2]};
        f.options.merge(words((*it)[3]));
        std::sort(f.withArgument.begin(), f.withArgument.end());
        arms.push_back(f);
    }
    auto expected = [](const sbl_option *longs, std::string_view shorts) {
        found f{table_options(longs, shorts, true), with_argument(shorts)};
        std::sort(f.withArgument.begin(), f.withArgument.end());
        return f;
    };
    ASSERT_EQ(arms.size(), 3u) << "the completion's three option lists were not found";
    const found sbl = expected(option_tables::sblimageLong, option_tables::sblimageShort);
    const found ins = expected(option_tables::inspectLong, option_tables::inspectShort);
    const found pro = expected(option_tables::provisionLong, option_tables::provisionShort);
    EXPECT_TRUE(std::find(arms.begin(), arms.end(), sbl) != arms.end()) << "sblimage's";
    EXPECT_TRUE(std::find(arms.begin(), arms.end(), ins) != arms.end()) << "sblimage-inspect's";
    EXPECT_TRUE(std::find(arms.begin(), arms.end(), pro) != arms.end())
        << "sblimage-provision's";
}

// Every option of a program has an entry (".TP" then its line) in the
// OPTIONS section of its manual page, and no entry names another.
std::set<std::string> manual_options(const std::string &page) {
    const std::string text = source_file(page);
    const size_t from = text.find("\n.SH OPTIONS\n");
    EXPECT_NE(from, std::string::npos) << page;
    const size_t to = text.find("\n.SH ", from + 1);
    std::istringstream lines(text.substr(from, to - from));
    std::set<std::string> out;
    const std::regex option(R"(\\-(\\-[a-z\\-]+|[a-zA-Z])\b)");
    bool tag = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == ".TP") {
            tag = true;
            continue;
        }
        if (!tag) continue;
        tag = false;
        const std::string plain = line.substr(0, line.find('='));
        for (auto it = std::sregex_iterator(plain.begin(), plain.end(), option);
             it != std::sregex_iterator(); ++it)
            out.insert(std::string("-").append(roff_plain((*it)[1])));
    }
    return out;
}

TEST(DocFacts, ManualPagesDescribeEveryOptionAndNoOther) {
    EXPECT_EQ(manual_options("man/sblimage.1"),
              table_options(option_tables::sblimageLong, option_tables::sblimageShort, false));
    EXPECT_EQ(manual_options("man/sblimage-inspect.1"),
              table_options(option_tables::inspectLong, option_tables::inspectShort, false));
    EXPECT_EQ(manual_options("man/sblimage-provision.1"),
              table_options(option_tables::provisionLong, option_tables::provisionShort, false));
}

TEST(DocFacts, EveryCopyOfThePackageVersionIsTheProjects) {
    const std::string v = SBLIMAGE_PROJECT_VERSION;
    const struct {
        const char *file;
        std::string text;
    } copies[] = {
        {"man/sblimage.1", "\"sblimage " + v + "\" \"User Commands\""},
        {"man/sblimage-inspect.1", "\"sblimage " + v + "\" \"User Commands\""},
        {"man/sblimage-inspect.1", ".B \"sblimage\\-inspect " + v + "\""},
        {"docs/building.md", "sblimage_" + v + "_amd64.deb"},
        {"docs/building.md", "sblimage-" + v + "-windows-x64.zip"},
    };
    for (const auto &c : copies)
        EXPECT_NE(source_file(c.file).find(c.text), std::string::npos) << c.file << ": " << c.text;
    // The changelog's newest entry is this version's.
    EXPECT_EQ(source_file("packaging/debian/changelog.in").rfind("sblimage (" + v + ") ", 0), 0u);
}

// What the manual pages say of how a run works inside (its threads, its
// buffers) is not the user's contract and goes stale; docs/architecture.md
// and docs/performance.md say it.
TEST(DocFacts, ManualPagesStateNoThreadCountsOrBufferSizes) {
    const std::regex detail(R"(\bthreads?\b|\d+ [KM]iB (chunk|buffer)|chunks? of \d+)",
                            std::regex::icase);
    for (const char *page : {"man/sblimage.1", "man/sblimage-inspect.1"}) {
        std::istringstream lines(source_file(page));
        int n = 0;
        for (std::string line; std::getline(lines, line);) {
            ++n;
            EXPECT_FALSE(std::regex_search(line, detail)) << page << ":" << n << ": " << line;
        }
    }
}

}  // namespace
