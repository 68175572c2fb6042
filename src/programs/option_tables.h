// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The options of every program, written once. The bash completion
// (completion/sblimage.bash) and the manual pages (man/*.1) list them too;
// tests/unit/doc_facts_test.cpp fails when their lists differ from these.
#ifndef SBLIMAGE_OPTION_TABLES_H
#define SBLIMAGE_OPTION_TABLES_H

#include "programs/getopt_port.h"

namespace option_tables {

inline constexpr sbl_option sblimageLong[] = {
    {"generate-key", sbl_required_argument, nullptr, 'g'},
    {"factory-image-create", sbl_required_argument, nullptr, 'f'},
    {"dev-image-create", sbl_required_argument, nullptr, 'd'},
    {"version", sbl_no_argument, nullptr, 'v'},
    {"encrypt", sbl_required_argument, nullptr, 'e'},
    {"help", sbl_no_argument, nullptr, 'h'},
    // Only with -g, and only as the whole word (see replace_words).
    {"no-replace", sbl_no_argument, nullptr, 'N'},
    {nullptr, 0, nullptr, 0},
};
inline constexpr char sblimageShort[] = "g:e:f:d:vh";

// The checker's long options without a short form.
inline constexpr int optAgainst = 1000, optErased = 1001, optAt = 1002, optFormat = 1003;

inline constexpr sbl_option inspectLong[] = {
    {"key", sbl_required_argument, nullptr, 'k'}, {"type", sbl_required_argument, nullptr, 't'},
    {"json", sbl_no_argument, nullptr, 'j'},      {"decrypt", sbl_required_argument, nullptr, 'o'},
    {"quiet", sbl_no_argument, nullptr, 'q'},     {"help", sbl_no_argument, nullptr, 'h'},
    {"version", sbl_no_argument, nullptr, 'V'},   {"sbl", sbl_required_argument, nullptr, 's'},
    {"format", sbl_required_argument, nullptr, optFormat},
    {"against", sbl_required_argument, nullptr, optAgainst},
    {"erased", sbl_required_argument, nullptr, optErased},
    {"at", sbl_required_argument, nullptr, optAt},
    {nullptr, 0, nullptr, 0},
};
// The leading ':' asks for a missing argument as ':', not '?'.
inline constexpr char inspectShort[] = ":k:s:t:jo:qhV";

// sblimage-provision's: -q, -h and -V have a short form, the others none.
inline constexpr sbl_option provisionLong[] = {
    {"development", sbl_no_argument, nullptr, 'd'}, {"update", sbl_no_argument, nullptr, 'u'},
    {"jobs", sbl_required_argument, nullptr, 'j'},  {"station", sbl_required_argument, nullptr, 's'},
    {"quiet", sbl_no_argument, nullptr, 'q'},       {"help", sbl_no_argument, nullptr, 'h'},
    {"version", sbl_no_argument, nullptr, 'V'},     {nullptr, 0, nullptr, 0},
};
inline constexpr char provisionShort[] = ":qhV";

}  // namespace option_tables

#endif
