// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// What the file layer's implementations share, inside the platform layer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fileio.h"

// The platform's hold on an output's state: the lifecycle (fileio_common.cpp),
// each system's primitives and the image buffers read and set the fields of
// an output_file through it. The layers above cannot include this header, so
// they only ask an output (is_open, writes_directly, ...).
struct output_access {
    using state = output_file::state;
    static state &of(output_file &out) { return out.s_; }
    static const state &of(const output_file &out) { return out.s_; }
};

inline output_access::state &state_of(output_file *out) { return output_access::of(*out); }
inline output_access::state &state_of(output_file &out) { return output_access::of(out); }
inline const output_access::state &state_of(const output_file &out) { return output_access::of(out); }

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

// The reason of a file that ended before the bytes wanted.
std::string ended_early(uint64_t got, uint64_t want);

// The reasons of the refusals that the trust rule makes.
inline constexpr const char foreignOwner[] = "it belongs to another user";
inline constexpr const char foreignLink[] = "a link of another user";
inline constexpr const char lockHeld[] = "another key generation is writing this key";

// Whom the trust rule trusts in this run. In a user namespace where the
// effective user or group is not mapped, every object of an unmapped
// owner, the user's own and real root's included, shows the overflow user:
// such an owner proves nothing.
struct owner_rule {
    uint64_t euid = 0;
    bool unmapped = false;      // the effective uid or gid is not mapped
    uint64_t overflowUid = 65534;
};

// The trust rule: owned by the effective user of the run or the superuser,
// and not the overflow user of an unmapped namespace.
bool trusted_owner(uint64_t owner, const owner_rule &rule);

// The trust rule for a link on the way to a file: one the system itself
// keeps (ofSystem: /dev/stdout, /proc/self/fd/N ...) is judged by what it
// opens, any other by its owner.
bool link_trusted(uint64_t owner, bool ofSystem, const owner_rule &rule);

// Whether id is mapped by the text of a /proc/PID/uid_map or gid_map
// ("inside outside count" lines). A text that cannot be read maps nothing.
bool id_mapped(std::string_view map, uint64_t id);

// The rule of a run from its effective ids and what the system says of its
// namespace: the uid_map and gid_map texts (nullopt: the system has none,
// as outside Linux, so every id is mapped) and the overflow uid's text.
owner_rule make_owner_rule(uint64_t euid, uint64_t egid, const std::optional<std::string> &uidMap,
                           const std::optional<std::string> &gidMap,
                           const std::optional<std::string> &overflowUid);

// The name of a temporary file beside the file leaf: leaf cut to at most 200
// bytes (never inside a UTF-8 sequence), ".sblimage-tmp-" and one letter or
// digit for each byte of rnd.
std::string temporary_leaf(std::string_view leaf, std::span<const uint8_t> rnd);

// The name of the key lock file beside the file leaf: leaf cut as
// temporary_leaf cuts it, and ".sblimage-lock".
std::string lock_leaf(std::string_view leaf);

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

// The primitives of outputs that each system supplies (fileio_posix.cpp,
// fileio_win.cpp). The lifecycle in fileio_common.cpp makes every decision
// and calls only these.
namespace prim {

// What an output's name is now, through every link on the way.
struct destination {
    bool exists = false;
    bool directory = false;
    bool regular = false;
    bool readOnly = false;        // marked read-only by the system (Windows)
    file_id id;                   // where the system identifies it
    bool ownerTrusted = false;    // the object's owner, by the trust rule
    bool specialTrusted = false;  // a non-regular object trusted whatever its owner
    bool linksTrusted = true;     // every link on the way, by the trust rule
    uint32_t perms = 0;           // permission bits of a regular file
    int64_t group = -1;
    std::string path;             // where the object is, for the writability check
};

// A name that cannot be an output at all (empty, ending in a separator).
status check_name(const std::string &name);
forbidden_files forbidden(std::span<const file_id> inputs);
// Opens the output's folder (state_of(out).dir where the system has one) and sets
// state_of(out).leaf.
status open_folder(output_file *out);
status look_up(const output_file &out, destination *d);
// Opens the non-regular destination d for writing as it is, if it is still
// the object d describes.
status open_direct(output_file *out, const destination &d, const forbidden_files &refuse);
// Whether the user may write the regular file d.
status check_writable(const output_file &out, const destination &d);
// Creates the temporary file beside the name, readable by the user alone,
// and registers it for removal, with the terminating events held off from
// before the creation until then.
status create_temporary(output_file *out, output_kind kind);
// Gives the temporary its group and final mode (state_of(out).group, state_of(out).finalMode,
// state_of(out).readersLimit) where the system has them.
status set_mode_and_group(output_file *out);
status sync_file(output_file *out);
// Closes state_of(out).fd (a checked close) and sets it to -1.
status close_file(output_file *out);
// Runs fn with the terminating signals (Windows: the console events) held off.
void hold_events(const std::function<void()> &fn);
// Renames the finished temporary over the name; called inside hold_events.
// On success the temporary is forgotten.
status rename_into_place(output_file *out);
// Moves the finished temporary to the name only where nothing has that
// name (fault::exists otherwise), never by a rename that could replace;
// records what it published in state_of(out).published. Called inside hold_events.
status rename_create_only(output_file *out);
// Removes the name published by rename_create_only if it is still that file.
void remove_published(output_file *out);
// Whether anything has the name (a link is not followed).
status name_taken(const char *name, bool *taken);
// The key lock's primitives; output_lock_key decides.
// Opens the key's folder (lock->dir where the system has one) and sets
// lock->leaf and lock->shown; false when the folder cannot be opened.
bool lock_folder(output_lock *lock, const char *name);
// What lock_open found under the lock file's name.
struct lock_found {
    bool opened = false;     // lock->fd is open
    bool busy = false;       // held by another run, seen at the opening (Windows)
    bool exists = false;     // something has the name (opened or not)
    bool regular = false;
    bool ownedByUser = false;  // its owner is the effective user
    std::string reason;      // the system's reason when not opened
};
// Opens or creates the lock file without following a link, without
// blocking on a FIFO or device and without making it the terminal, 0600,
// and says what it is.
void lock_open(output_lock *lock, lock_found *found);
enum class lock_take_result { held, busy, unsupported };
// Tries once to lock lock->fd.
lock_take_result lock_take(output_lock *lock);
// Whether the lock file's name still leads to the file locked (another
// run may have removed it meanwhile), and if so registers the name for
// removal on a terminating signal.
bool lock_confirm(output_lock *lock);
// Removes the name (if held) while the lock is still held, then closes
// the file and the folder.
void lock_release(output_lock *lock);
// Closes the file alone, leaving the name.
void lock_close(output_lock *lock);
// Waits ms milliseconds.
void lock_pause(int ms);

// Makes the renames in the folder durable.
status sync_folder(output_file *out);
// Closes the file, removes the temporary and forgets it.
void remove_temporary(output_file *out);
void close_folder(output_file *out);

}  // namespace prim
