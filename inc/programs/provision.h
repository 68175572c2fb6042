// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// sblimage-provision: a key pair and an image for every device of a list,
// in a folder of its own each, and a manifest that says which went where.
// The parts without I/O are here for the tests; provision_main runs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The exit statuses.
inline constexpr int provisionOk = 0;        // every device done
inline constexpr int provisionFailed = 1;    // a device failed
inline constexpr int provisionUsage = 2;     // usage, DEVICES or input error: nothing done
inline constexpr int provisionManifest = 3;  // the manifest could not be written

// The device IDs of a DEVICES file, in order: one a line, blank lines and
// lines whose first character past blanks is '#' skipped, blanks around an
// ID ignored. false with *error ("line N: why") at the first bad or
// repeated ID; IDs are compared without case.
bool parse_devices(std::string_view text, std::vector<std::string> *ids, std::string *error);

// Why id cannot name a device's folder, or empty when it can: 1 to 64
// characters of A-Z a-z 0-9 . _ -, not starting with '.' or '-', not
// ending with '.', and not a name that Windows keeps for a device (CON,
// PRN, AUX, NUL, COM0..COM9, LPT0..LPT9, alone or before a '.').
std::string device_id_problem(std::string_view id);

// One line of the manifest, a JSON object whose values are all strings (or
// null), as the fields of a line.
struct manifest_entry {
    std::string device, action, file, sha256, applicationSha256, keyFingerprint;
    std::optional<std::string> sblSha256;  // factory-style images only
    std::string toolVersion, station, time;
};

// The line, with its newline.
std::string manifest_line(const manifest_entry &e);

// The fields a re-run compares (device, action, file, sha256) of a line of
// the manifest; false for a line that is not one object of strings.
struct manifest_key {
    std::string device, action, file, sha256;
    bool operator==(const manifest_key &) const = default;
};
bool manifest_line_key(std::string_view line, manifest_key *key);

// A time in seconds since 1970 as RFC 3339 in UTC: 2027-01-02T14:05:09Z.
std::string rfc3339_utc(long long seconds);

// The whole run: the command line, the checks, every device, the manifest.
int provision_main(int argc, char *argv[]);
