// What the file layer's implementations share, inside the platform layer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fileio.h"

// The files an output may not be: the inputs of the run, and standard
// output and standard error where they are files whose bytes would be mixed
// with the messages (each system says which; /dev/null, NUL and the console
// stay writable).
struct forbidden_files {
    std::span<const file_id> inputs;
    file_id stdStreams[2];
};

// Whether a and b are one and the same file.
bool same_file(const file_id &a, const file_id &b);

// Why the file of id may not be written as an output, or nullptr.
const char *refusal(const forbidden_files &f, const file_id &id);

// The reasons of the refusals that the trust rule makes.
inline constexpr const char foreignOwner[] = "it belongs to another user";
inline constexpr const char foreignLink[] = "a link of another user";
inline constexpr const char lockHeld[] = "another key generation is writing this folder";

// The trust rule: owned by the effective user of the run or the superuser.
bool trusted_owner(uint64_t owner, uint64_t euid);

// The name of a temporary file beside the file leaf: leaf cut to at most 200
// bytes (never inside a UTF-8 sequence), ".sblimage-tmp-" and one letter or
// digit for each byte of rnd.
std::string temporary_leaf(std::string_view leaf, std::span<const uint8_t> rnd);

// What an output replaces, as far as its mode is concerned.
struct replaced_file {
    bool exists = false;
    bool regular = false;
    bool trusted = false;       // the file's owner, by the trust rule
    bool foreignLink = false;   // reached through a link of another user
    uint32_t perms = 0;         // its permission bits
    int64_t group = -1;
};

struct output_mode {
    uint32_t perms = 0600;
    int64_t group = -1;  // group to keep, -1: as created
};

// The final mode of an output of kind over old: 0600 for key material; the
// old file's permissions and group when it is a trusted regular file not
// reached through another user's link; 0666 less the umask otherwise.
output_mode choose_output_mode(output_kind kind, const replaced_file &old, uint32_t umask);

// perms with no group or other bit that limit lacks, and no group bit when
// fileGroup is not limitGroup (limit -1: perms as they are).
uint32_t limit_readers(uint32_t perms, int64_t fileGroup, int limit, int64_t limitGroup);
