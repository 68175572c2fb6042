// getopt_long with glibc's behaviour and diagnostics, its state in the
// caller's struct.
#include "getopt_port.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The long option whose name (up to '=' or the end) is at st->nextchar;
// prefix is how it was introduced ("--" or "-W "), for the diagnostics.
int long_option(int argc, char **argv, const char *optstring, const sbl_option *longopts,
                int *longind, sbl_getopt_state *st, bool printErrors, const char *prefix) {
    const char *name = st->nextchar;
    const size_t nameLen = std::strcspn(name, "=");
    const char *nameEnd = name + nameLen;

    size_t count = 0;
    const sbl_option *found = nullptr;
    size_t foundIndex = 0;
    for (; longopts[count].name != nullptr; ++count) {
        if (found == nullptr && std::strlen(longopts[count].name) == nameLen &&
            std::strncmp(longopts[count].name, name, nameLen) == 0) {
            found = &longopts[count];
            foundIndex = count;
        }
    }

    if (found == nullptr) {
        // No exact match: a unique prefix. Entries that differ in nothing but
        // their names are one option.
        std::vector<bool> ambiguous;
        for (size_t i = 0; i < count; ++i) {
            const sbl_option &o = longopts[i];
            if (std::strncmp(o.name, name, nameLen) != 0) continue;
            if (found == nullptr) {
                found = &o;
                foundIndex = i;
            } else if (found->has_arg != o.has_arg || found->flag != o.flag ||
                       found->val != o.val) {
                if (ambiguous.empty()) {
                    ambiguous.assign(count, false);
                    ambiguous[foundIndex] = true;
                }
                ambiguous[i] = true;
            }
        }
        if (!ambiguous.empty()) {
            if (printErrors) {
                std::string msg = std::string(argv[0]) + ": option '" + prefix + name +
                                  "' is ambiguous; possibilities:";
                for (size_t i = 0; i < count; ++i)
                    if (ambiguous[i]) msg += std::string(" '") + prefix + longopts[i].name + "'";
                msg += "\n";
                std::fputs(msg.c_str(), stderr);
            }
            st->nextchar = nullptr;
            ++st->optind;
            st->optopt = 0;
            return '?';
        }
    }

    if (found == nullptr) {
        if (printErrors)
            std::fprintf(stderr, "%s: unrecognized option '%s%s'\n", argv[0], prefix, name);
        st->nextchar = nullptr;
        ++st->optind;
        st->optopt = 0;
        return '?';
    }

    ++st->optind;
    st->nextchar = nullptr;
    if (*nameEnd == '=') {
        if (found->has_arg == sbl_no_argument) {
            if (printErrors)
                std::fprintf(stderr, "%s: option '%s%s' doesn't allow an argument\n", argv[0],
                             prefix, found->name);
            st->optopt = found->val;
            return '?';
        }
        st->optarg = const_cast<char *>(nameEnd + 1);
    } else if (found->has_arg == sbl_required_argument) {
        if (st->optind >= argc) {
            if (printErrors)
                std::fprintf(stderr, "%s: option '%s%s' requires an argument\n", argv[0], prefix,
                             found->name);
            st->optopt = found->val;
            return optstring[0] == ':' ? ':' : '?';
        }
        st->optarg = argv[st->optind++];
    }
    if (longind != nullptr) *longind = static_cast<int>(foundIndex);
    if (found->flag != nullptr) {
        *found->flag = found->val;
        return 0;
    }
    return found->val;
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

    if (st->nextchar == nullptr || *st->nextchar == '\0') {
        // On to the next element; the caller may have moved optind back.
        st->lastNonopt = std::min(st->lastNonopt, st->optind);
        st->firstNonopt = std::min(st->firstNonopt, st->optind);

        if (st->ordering == permute) {
            if (st->firstNonopt != st->lastNonopt && st->lastNonopt != st->optind)
                exchange(argv, st);
            else if (st->lastNonopt != st->optind)
                st->firstNonopt = st->optind;
            while (st->optind < argc && is_nonoption(argv[st->optind])) ++st->optind;
            st->lastNonopt = st->optind;
        }

        // "--" ends the options; what follows is taken as non-options.
        if (st->optind != argc && std::strcmp(argv[st->optind], "--") == 0) {
            ++st->optind;
            if (st->firstNonopt != st->lastNonopt && st->lastNonopt != st->optind)
                exchange(argv, st);
            else if (st->firstNonopt == st->lastNonopt)
                st->firstNonopt = st->optind;
            st->lastNonopt = argc;
            st->optind = argc;
        }

        if (st->optind == argc) {
            // Done: optind goes back to the non-options moved to the end.
            if (st->firstNonopt != st->lastNonopt) st->optind = st->firstNonopt;
            return -1;
        }

        if (is_nonoption(argv[st->optind])) {
            if (st->ordering == require_order) return -1;
            st->optarg = argv[st->optind++];
            return 1;
        }

        if (longopts != nullptr && argv[st->optind][1] == '-') {
            st->nextchar = argv[st->optind] + 2;
            return long_option(argc, argv, optstring, longopts, longind, st, printErrors, "--");
        }
        st->nextchar = argv[st->optind] + 1;
    }

    // The next short option character.
    const char c = *st->nextchar++;
    const char *letter = std::strchr(optstring, c);
    if (*st->nextchar == '\0') ++st->optind;

    if (letter == nullptr || c == ':' || c == ';') {
        if (printErrors) std::fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0], c);
        st->optopt = c;
        return '?';
    }

    if (letter[0] == 'W' && letter[1] == ';' && longopts != nullptr) {
        // "-W foo" and "-Wfoo" stand for "--foo".
        if (*st->nextchar != '\0') {
            // the rest of this element is the long option
        } else if (st->optind == argc) {
            if (printErrors)
                std::fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], c);
            st->optopt = c;
            return optstring[0] == ':' ? ':' : '?';
        } else {
            st->nextchar = argv[st->optind];
        }
        return long_option(argc, argv, optstring, longopts, longind, st, printErrors, "-W ");
    }

    if (letter[1] == ':') {
        if (letter[2] == ':') {
            // An optional argument: only in the same element.
            if (*st->nextchar != '\0') {
                st->optarg = st->nextchar;
                ++st->optind;
            }
        } else if (*st->nextchar != '\0') {
            st->optarg = st->nextchar;
            ++st->optind;
        } else if (st->optind == argc) {
            if (printErrors)
                std::fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], c);
            st->optopt = c;
            st->nextchar = nullptr;
            return optstring[0] == ':' ? ':' : '?';
        } else {
            st->optarg = argv[st->optind++];
        }
        st->nextchar = nullptr;
    }
    return c;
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
