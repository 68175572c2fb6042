// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// getopt_long with glibc's behaviour and diagnostics, its state in the
// caller's struct.
#include "programs/getopt_port.h"
#include "programs/parser_messages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <getopt.h>
#endif

namespace {

enum ordering : int {
    permute = 0,          // non-options are moved past the options (the default)
    require_order = 1,    // the first non-option ends the scan ('+', POSIXLY_CORRECT)
    return_in_order = 2,  // non-options are returned as the argument of option 1 ('-')
};

// Starts a scan: what optstring's first character and the environment say.
// Returns optstring without its '+' or '-'.
const char *scan_start(const char *optstring, sbl_getopt_state *st) {
    if (st->optind == 0) st->optind = 1;
    st->firstNonopt = st->lastNonopt = st->optind;
    st->nextchar = nullptr;
    if (optstring[0] == '-') {
        st->ordering = return_in_order;
        ++optstring;
    } else if (optstring[0] == '+') {
        st->ordering = require_order;
        ++optstring;
    } else if (std::getenv("POSIXLY_CORRECT") != nullptr) {
        st->ordering = require_order;
    } else {
        st->ordering = permute;
    }
    st->initialized = true;
    return optstring;
}

// Moves the options just read, argv[lastNonopt, optind), in front of the
// non-options skipped before them, argv[firstNonopt, lastNonopt); each run
// keeps its order.
void exchange(char **argv, sbl_getopt_state *st) {
    std::rotate(argv + st->firstNonopt, argv + st->lastNonopt, argv + st->optind);
    st->firstNonopt += st->optind - st->lastNonopt;
    st->lastNonopt = st->optind;
}

bool is_nonoption(const char *arg) { return arg[0] != '-' || arg[1] == '\0'; }

// One call's arguments, handed to the steps of the scan.
struct scan_call {
    int argc;
    char **argv;
    const char *optstring;  // without its leading '+' or '-'
    const sbl_option *longopts;
    int *longind;
    sbl_getopt_state *st;
    bool printErrors;
};

// What a missing argument returns: ':' when optstring starts with ':'.
int missing_argument(const char *optstring) { return optstring[0] == ':' ? ':' : '?'; }

// A long option that names no entry, or several: its element is used up.
int long_rejected(sbl_getopt_state *st) {
    st->nextchar = nullptr;
    ++st->optind;
    st->optopt = 0;
    return '?';
}

// The entry a long option's name chose, and the table's length.
struct long_match {
    const sbl_option *found = nullptr;
    size_t index = 0;
    size_t count = 0;
    std::vector<bool> ambiguous;  // empty, or one mark per entry the name could mean
};

// The first entry named exactly name[0, nameLen), if any.
long_match exact_match(const sbl_option *longopts, const char *name, size_t nameLen) {
    long_match m;
    for (; longopts[m.count].name != nullptr; ++m.count) {
        const sbl_option &o = longopts[m.count];
        if (m.found == nullptr && std::strlen(o.name) == nameLen &&
            std::strncmp(o.name, name, nameLen) == 0) {
            m.found = &o;
            m.index = m.count;
        }
    }
    return m;
}

bool same_option(const sbl_option &a, const sbl_option &b) {
    return a.has_arg == b.has_arg && a.flag == b.flag && a.val == b.val;
}

// Without an exact match: the first entry that name[0, nameLen) begins, and
// the ambiguity marks when another entry it begins is a different option.
// Entries that differ in nothing but their names are one option.
void prefix_match(const sbl_option *longopts, const char *name, size_t nameLen, long_match &m) {
    for (size_t i = 0; i < m.count; ++i) {
        const sbl_option &o = longopts[i];
        if (std::strncmp(o.name, name, nameLen) != 0) continue;
        if (m.found == nullptr) {
            m.found = &o;
            m.index = i;
        } else if (!same_option(*m.found, o)) {
            if (m.ambiguous.empty()) {
                m.ambiguous.assign(m.count, false);
                m.ambiguous[m.index] = true;
            }
            m.ambiguous[i] = true;
        }
    }
}

void print_ambiguous(const scan_call &call, const char *prefix, const char *name,
                     const long_match &m) {
    std::string msg = std::string(call.argv[0]) + parser_msg::ambiguousOption + prefix + name +
                      parser_msg::ambiguousEnd;
    for (size_t i = 0; i < m.count; ++i)
        if (m.ambiguous[i]) msg += std::string(parser_msg::possibilityOpen) + prefix + call.longopts[i].name +
                   parser_msg::possibilityClose;
    msg += "\n";
    std::fputs(msg.c_str(), stderr);
}

// Takes the argument of the long option found: after the '=' at nameEnd, or
// the next element when the option requires one. Returns what the call
// returns when the argument is refused or missing, nullopt otherwise.
std::optional<int> long_argument(const scan_call &call, const sbl_option &found,
                                 const char *nameEnd, const char *prefix) {
    sbl_getopt_state *st = call.st;
    if (*nameEnd == '=') {
        if (found.has_arg == sbl_no_argument) {
            if (call.printErrors)
                std::fprintf(stderr, parser_msg::noArgumentAllowed,
                             call.argv[0], prefix, found.name);
            st->optopt = found.val;
            return '?';
        }
        st->optarg = const_cast<char *>(nameEnd + 1);
    } else if (found.has_arg == sbl_required_argument) {
        if (st->optind >= call.argc) {
            if (call.printErrors)
                std::fprintf(stderr, parser_msg::argumentRequired, call.argv[0],
                             prefix, found.name);
            st->optopt = found.val;
            return missing_argument(call.optstring);
        }
        st->optarg = call.argv[st->optind++];
    }
    return std::nullopt;
}

// The long option whose name (up to '=' or the end) is at st->nextchar;
// prefix is how it was introduced ("--" or "-W "), for the diagnostics.
int long_option(const scan_call &call, const char *prefix) {
    sbl_getopt_state *st = call.st;
    const char *name = st->nextchar;
    const size_t nameLen = std::strcspn(name, "=");
    long_match m = exact_match(call.longopts, name, nameLen);
    if (m.found == nullptr) prefix_match(call.longopts, name, nameLen, m);
    if (!m.ambiguous.empty()) {
        if (call.printErrors) print_ambiguous(call, prefix, name, m);
        return long_rejected(st);
    }
    if (m.found == nullptr) {
        if (call.printErrors)
            std::fprintf(stderr, parser_msg::unrecognized, call.argv[0], prefix, name);
        return long_rejected(st);
    }

    ++st->optind;
    st->nextchar = nullptr;
    if (const std::optional<int> refused = long_argument(call, *m.found, name + nameLen, prefix))
        return *refused;
    if (call.longind != nullptr) *call.longind = static_cast<int>(m.index);
    if (m.found->flag != nullptr) {
        *m.found->flag = m.found->val;
        return 0;
    }
    return m.found->val;
}

// When permuting: moves the non-options skipped so far behind the options
// read since, then skips the non-options in front of the next option.
void skip_nonoptions(const scan_call &call) {
    sbl_getopt_state *st = call.st;
    if (st->firstNonopt != st->lastNonopt && st->lastNonopt != st->optind)
        exchange(call.argv, st);
    else if (st->lastNonopt != st->optind)
        st->firstNonopt = st->optind;
    while (st->optind < call.argc && is_nonoption(call.argv[st->optind])) ++st->optind;
    st->lastNonopt = st->optind;
}

// "--" at optind ends the options; what follows is taken as non-options.
void end_of_options(const scan_call &call) {
    sbl_getopt_state *st = call.st;
    ++st->optind;
    if (st->firstNonopt != st->lastNonopt && st->lastNonopt != st->optind)
        exchange(call.argv, st);
    else if (st->firstNonopt == st->lastNonopt)
        st->firstNonopt = st->optind;
    st->lastNonopt = call.argc;
    st->optind = call.argc;
}

// On to the next element of argv. Returns what the call returns when that
// settles it (no option left, a non-option, a long option); nullopt with
// st->nextchar at the element's short options otherwise.
std::optional<int> next_element(const scan_call &call) {
    sbl_getopt_state *st = call.st;
    // The caller may have moved optind back.
    st->lastNonopt = std::min(st->lastNonopt, st->optind);
    st->firstNonopt = std::min(st->firstNonopt, st->optind);

    if (st->ordering == permute) skip_nonoptions(call);
    if (st->optind != call.argc && std::strcmp(call.argv[st->optind], "--") == 0)
        end_of_options(call);

    if (st->optind == call.argc) {
        // Done: optind goes back to the non-options moved to the end.
        if (st->firstNonopt != st->lastNonopt) st->optind = st->firstNonopt;
        return -1;
    }
    if (is_nonoption(call.argv[st->optind])) {
        if (st->ordering == require_order) return -1;
        st->optarg = call.argv[st->optind++];
        return 1;
    }
    if (call.longopts != nullptr && call.argv[st->optind][1] == '-') {
        st->nextchar = call.argv[st->optind] + 2;
        return long_option(call, "--");
    }
    st->nextchar = call.argv[st->optind] + 1;
    return std::nullopt;
}

// "-W foo" and "-Wfoo" stand for "--foo" (c is the 'W').
int w_option(const scan_call &call, char c) {
    sbl_getopt_state *st = call.st;
    if (*st->nextchar == '\0') {
        if (st->optind == call.argc) {
            if (call.printErrors)
                std::fprintf(stderr, parser_msg::shortArgumentRequired, call.argv[0], c);
            st->optopt = c;
            return missing_argument(call.optstring);
        }
        st->nextchar = call.argv[st->optind];
    }
    // Otherwise the rest of this element is the long option.
    return long_option(call, "-W ");
}

// The argument of short option c, whose entry in optstring is letter: "c:"
// requires one, joined or in the next element; "c::" takes one only joined.
int short_argument(const scan_call &call, char c, const char *letter) {
    sbl_getopt_state *st = call.st;
    if (*st->nextchar != '\0') {
        st->optarg = st->nextchar;
        ++st->optind;
    } else if (letter[2] == ':') {
        // An optional argument that is not in the same element: none.
    } else if (st->optind == call.argc) {
        if (call.printErrors)
            std::fprintf(stderr, parser_msg::shortArgumentRequired, call.argv[0], c);
        st->optopt = c;
        st->nextchar = nullptr;
        return missing_argument(call.optstring);
    } else {
        st->optarg = call.argv[st->optind++];
    }
    st->nextchar = nullptr;
    return c;
}

// The next short option character, at st->nextchar.
int short_option(const scan_call &call) {
    sbl_getopt_state *st = call.st;
    const char c = *st->nextchar++;
    const char *letter = std::strchr(call.optstring, c);
    if (*st->nextchar == '\0') ++st->optind;

    if (letter == nullptr || c == ':' || c == ';') {
        if (call.printErrors)
            std::fprintf(stderr, parser_msg::invalid, call.argv[0], c);
        st->optopt = c;
        return '?';
    }
    if (letter[0] == 'W' && letter[1] == ';' && call.longopts != nullptr) return w_option(call, c);
    if (letter[1] == ':') return short_argument(call, c, letter);
    return c;
}

}  // namespace

int sbl_getopt_long(int argc, char **argv, const char *optstring, const sbl_option *longopts,
                    int *longind, sbl_getopt_state *st) {
    if (argc < 1) return -1;
    st->optarg = nullptr;
    if (st->optind == 0 || !st->initialized)
        optstring = scan_start(optstring, st);
    else if (optstring[0] == '-' || optstring[0] == '+')
        ++optstring;
    const bool printErrors = st->opterr != 0 && optstring[0] != ':';
    const scan_call call{argc, argv, optstring, longopts, longind, st, printErrors};

    if (st->nextchar == nullptr || *st->nextchar == '\0') {
        if (const std::optional<int> settled = next_element(call)) return *settled;
    }
    return short_option(call);
}

#if defined(__GLIBC__)
int sbl_getopt_long_glibc(int argc, char **argv, const char *optstring,
                          const sbl_option *longopts, int *longind, sbl_getopt_state *st) {
    std::vector<option> table;
    for (const sbl_option *o = longopts; o != nullptr && o->name != nullptr; ++o)
        table.push_back(option{o->name, o->has_arg, o->flag, o->val});
    table.push_back(option{nullptr, 0, nullptr, 0});
    optind = st->optind;
    opterr = st->opterr;
    const int c = getopt_long(argc, argv, optstring, longopts != nullptr ? table.data() : nullptr,
                              longind);
    st->optind = optind;
    st->optarg = optarg;
    st->optopt = optopt;
    return c;
}
#endif
