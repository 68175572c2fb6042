// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The parts of the file layer that are the same on every system: owning
// inputs and outputs, exact reads on top of read_upto, and the refusal of
// outputs that are inputs or the run's own streams.
#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "platform/fileio_common.h"
#include "platform/process.h"

// Decides where an output may go and carries it from opening to its final name, leaving the system
// calls to prim. output_open checks the destination and normally creates a temporary beside it;
// once the bytes are written, output_finish sets the mode, syncs and closes, and output_publish or
// output_publish_pair renames it over the name. An empty temp marks an output written directly to
// a device or the like, for which those steps are skipped. The destructor, like a failed finish or
// rename, goes through output_discard, so an abandoned output leaves no temporary.
std::string ended_early(uint64_t got, uint64_t want) {
    return "file ended after " + std::to_string(got) + " of " + std::to_string(want) + " bytes";
}

bool trusted_owner(uint64_t owner, const owner_rule &rule) {
    if (rule.unmapped && owner == rule.overflowUid) return false;
    return owner == rule.euid || owner == 0;
}

bool link_trusted(uint64_t owner, bool ofSystem, const owner_rule &rule) {
    return ofSystem || trusted_owner(owner, rule);
}

namespace {

// The decimal numbers of text, in order (iostreams would bring the C
// library's locale machinery into a static link).
std::vector<uint64_t> numbers_of(std::string_view text) {
    std::vector<uint64_t> out;
    const char *p = text.data(), *end = text.data() + text.size();
    while (p < end) {
        while (p < end && (*p < '0' || *p > '9')) ++p;
        if (p == end) break;
        uint64_t v = 0;
        const std::from_chars_result r = std::from_chars(p, end, v);
        if (r.ec != std::errc()) return {};
        out.push_back(v);
        p = r.ptr;
    }
    return out;
}

}  // namespace

bool id_mapped(std::string_view map, uint64_t id) {
    const std::vector<uint64_t> n = numbers_of(map);
    for (size_t i = 0; i + 2 < n.size(); i += 3)
        if (id >= n[i] && id - n[i] < n[i + 2]) return true;
    return false;
}

owner_rule make_owner_rule(uint64_t euid, uint64_t egid, const std::optional<std::string> &uidMap,
                           const std::optional<std::string> &gidMap,
                           const std::optional<std::string> &overflowUid) {
    owner_rule r;
    r.euid = euid;
    r.unmapped = (uidMap && !id_mapped(*uidMap, euid)) || (gidMap && !id_mapped(*gidMap, egid));
    if (overflowUid) {
        const std::vector<uint64_t> n = numbers_of(*overflowUid);
        if (!n.empty()) r.overflowUid = n[0];
    }
    return r;
}

std::string temporary_leaf(std::string_view leaf, std::span<const uint8_t> rnd) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Short enough that the suffix still fits a name of 255 bytes or
    // characters, and never cut inside a UTF-8 sequence.
    size_t keep = std::min<size_t>(leaf.size(), 200);
    // leaf[keep] is the first byte cut off. If it is a continuation byte, the cut would split a
    // character, so it moves back to the lead byte: a two-byte character at 199 and 200 gives keep
    // 199.
    while (keep > 0 && keep < leaf.size() && (static_cast<uint8_t>(leaf[keep]) & 0xC0) == 0x80)
        --keep;
    std::string name(leaf.substr(0, keep));
    name += ".sblimage-tmp-";
    // The remainder picks the character, so 47 gives index 11, which is b. Different bytes can
    // give the same character.
    for (uint8_t b : rnd) name += digits[b % 36];
    return name;
}

std::string lock_leaf(std::string_view leaf) {
    // The cut of temporary_leaf: the same 200 bytes, the same suffix room.
    std::string name = temporary_leaf(leaf, {});
    name.resize(name.size() - std::string_view(".sblimage-tmp-").size());
    return name + ".sblimage-lock";
}

output_mode choose_output_mode(output_kind kind, const replaced_file &old, uint32_t umask) {
    // Comes first so that key material never inherits wider permissions from the file it replaces.
    if (kind != output_kind::image) return output_mode{0600, -1};
    // The mask drops the set-user, set-group and sticky bits of the old file.
    if (old.exists && old.regular && old.trusted && !old.foreignLink)
        return output_mode{old.perms & 0777, old.group};
    // With a umask of 022 this gives 0644.
    return output_mode{0666 & ~umask, -1};
}

uint32_t limit_readers(uint32_t perms, int64_t fileGroup, int limit, int64_t limitGroup) {
    if (limit < 0) return perms;
    // Clears the group and other bits that limit lacks; the owner's bits stay. With perms 0664 and
    // limit 0640 the cleared bits are 037, which leaves 0640.
    perms &= ~(077 & ~static_cast<uint32_t>(limit));
    // Group bits granted to one group say nothing about another, so they go when the groups
    // differ: 0640 becomes 0600.
    if (fileGroup != limitGroup) perms &= ~070u;
    return perms;
}

void output_limit_readers(output_file *out, const input_file &like) {
    state_of(out).readersLimit = static_cast<int>(like.perms & 0777);
    state_of(out).readersGroup = like.group;
}

// An id that is not valid matches nothing, not even itself, so an unidentified file is never
// refused on these grounds.
bool same_file(const file_id &a, const file_id &b) {
    return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino;
}

const char *refusal(const forbidden_files &f, const file_id &id) {
    if (std::any_of(f.inputs.begin(), f.inputs.end(),
                    [&id](const file_id &in) { return same_file(in, id); }))
        return "it is also an input of this run";
    if (same_file(f.stdStreams[0], id)) return "it is also the standard output of this run";
    if (same_file(f.stdStreams[1], id)) return "it is also the standard error of this run";
    return nullptr;
}

input_file::input_file(input_file &&other) noexcept { *this = std::move(other); }

input_file &input_file::operator=(input_file &&other) noexcept {
    // Without this test a self-move would close the very file it is meant to keep.
    if (this != &other) {
        close_input(this);
        fd = other.fd;
        size = other.size;
        id = other.id;
        perms = other.perms;
        group = other.group;
        // Ownership of the descriptor has moved; otherwise the destructor of other would close it
        // under this object.
        other.fd = -1;
    }
    return *this;
}

input_file::~input_file() { close_input(this); }

output_file::output_file(output_file &&other) noexcept { *this = std::move(other); }

output_file &output_file::operator=(output_file &&other) noexcept {
    if (this != &other) {
        output_discard(this);
        // The other output forgets its temporary, descriptors and slot.
        s_ = std::exchange(other.s_, state{});
    }
    return *this;
}

output_file::~output_file() { output_discard(this); }

// The output lifecycle: every decision here, every step a primitive.

status output_open(output_file *out, const char *name, output_kind kind,
                   std::span<const file_id> inputs) {
    *out = output_file{};
    state_of(out).name = name;
    if (status s = prim::check_name(state_of(out).name); !s) return s;
    const forbidden_files refuse = prim::forbidden(inputs);
    if (status s = prim::open_folder(out); !s) return s;
    prim::destination d;
    if (status s = prim::look_up(*out, &d); !s) return s;
    if (const char *why = d.exists && d.id.valid ? refusal(refuse, d.id) : nullptr)
        return failure(fault::refused, why);
    if (d.exists && d.directory) return failure(fault::not_regular, "Is a directory");
    if (d.exists && !d.regular) {
        if (kind == output_kind::key) return failure(fault::not_regular, "not a regular file");
        // A device, FIFO or socket only when neither it nor a link on the way
        // to it belongs to another user.
        if (!d.linksTrusted || !(d.specialTrusted || d.ownerTrusted))
            return failure(fault::refused, foreignOwner);
        return prim::open_direct(out, d, refuse);
    }
    // A regular file the user may not write is not replaced behind his back.
    if (d.exists) {
        if (status s = prim::check_writable(*out, d); !s) return s;
    }
    replaced_file old;
    old.exists = d.exists;
    old.regular = d.regular;
    old.trusted = d.ownerTrusted;
    old.foreignLink = !d.linksTrusted;
    old.perms = d.perms;
    old.group = d.group;
    const output_mode m = choose_output_mode(kind, old, process_umask());
    state_of(out).finalMode = static_cast<int>(m.perms);
    state_of(out).group = m.group;
    return prim::create_temporary(out, kind);
}

status output_finish(output_file *out) {
    status s = success();
    if (out->writes_temporary()) {
        s = prim::set_mode_and_group(out);
        if (s) s = prim::sync_file(out);
    }
    if (status c = prim::close_file(out); !c && s) s = c;
    if (!s) output_discard(out);
    return s;
}

status output_publish(output_file *out, bool syncFolder) {
    if (!out->writes_temporary()) {
        prim::close_folder(out);
        return success();
    }
    status s;
    prim::hold_events([&] { s = prim::rename_into_place(out); });
    if (!s) {
        output_discard(out);
        return s;
    }
    if (syncFolder) s = prim::sync_folder(out);
    prim::close_folder(out);
    return s;
}

namespace {

// The folder part of an output's name as given.
std::string_view folder_part(const output_file &out) {
    const output_access::state &o = state_of(out);
    return std::string_view(o.name).substr(0, o.name.size() - o.leaf.size());
}

// Makes the pair's renames durable: one sync for a folder both are in (a
// key and its disable-secure file always are), one each otherwise.
status sync_pair_folders(output_file *first, output_file *second, const output_file **failed) {
    const bool oneFolder = folder_part(*first) == folder_part(*second);
    for (output_file *out : {first, second}) {
        status s = out == second && oneFolder ? success() : prim::sync_folder(out);
        prim::close_folder(out);
        if (!s) {
            *failed = out;
            prim::close_folder(second);
            return s;
        }
    }
    return success();
}

}  // namespace

status output_publish_pair(output_file *first, output_file *second, const output_file **failed) {
    status s;
    *failed = nullptr;
    // Both renames, or neither, before a signal is taken.
    prim::hold_events([&] {
        for (output_file *out : {first, second}) {
            if (!out->writes_temporary()) continue;
            if (s = prim::rename_into_place(out); !s) {
                *failed = out;
                return;
            }
        }
    });
    if (*failed != nullptr) {
        output_discard(first);
        output_discard(second);
        return s;
    }
    return sync_pair_folders(first, second, failed);
}

status output_publish_pair_new(output_file *first, output_file *second,
                               const output_file **failed, bool syncFolder) {
    status s;
    *failed = nullptr;
    prim::hold_events([&] {
        for (output_file *out : {first, second}) {
            if (s = prim::rename_create_only(out); !s) {
                *failed = out;
                // Half a pair is no pair: the half published goes again.
                if (out == second) prim::remove_published(first);
                return;
            }
        }
    });
    if (*failed != nullptr) {
        output_discard(first);
        output_discard(second);
        return s;
    }
    if (!syncFolder) {
        prim::close_folder(first);
        prim::close_folder(second);
        return success();
    }
    return sync_pair_folders(first, second, failed);
}

status output_name_taken(const char *name, bool *taken) { return prim::name_taken(name, taken); }

// Also runs from the destructor after a publish, so both primitives must accept an output with
// nothing left to release. The folder is closed last, after the removal inside it.
void output_discard(output_file *out) {
    prim::remove_temporary(out);
    prim::close_folder(out);
}

output_lock::~output_lock() { prim::lock_release(this); }

status output_lock_key(output_lock *lock, const char *name, int waitSeconds) {
    // A folder that cannot be opened: the output's own opening says why.
    if (!prim::lock_folder(lock, name)) return success();
    for (int tries = waitSeconds * 20;; --tries) {
        prim::lock_found f;
        prim::lock_open(lock, &f);
        // Another user's file, FIFO or device under the name is never
        // waited on, and never locked.
        if (f.exists && !f.ownedByUser) {
            prim::lock_release(lock);
            return failure(fault::refused, "the lock file " + lock->shown + " belongs to another user");
        }
        if (f.exists && !f.regular) {
            prim::lock_release(lock);
            return failure(fault::refused, "the lock file " + lock->shown + " is not a regular file");
        }
        // The user's own lock file that cannot be opened: no lock to be had,
        // and no going on without one.
        if (f.exists && !f.opened) {
            prim::lock_release(lock);
            return failure(fault::io, "the lock file " + lock->shown + ": " + f.reason);
        }
        bool busy = f.busy;
        if (f.opened) {
            switch (prim::lock_take(lock)) {
                case prim::lock_take_result::held:
                case prim::lock_take_result::unsupported:
                    // (A file system that cannot lock: on without, the file
                    // still removed at the end.) A name that no longer leads
                    // to the file locked was removed by its last holder
                    // meanwhile: a lock on nothing, so start again.
                    if (prim::lock_confirm(lock)) return success();
                    [[fallthrough]];
                case prim::lock_take_result::busy:
                    prim::lock_close(lock);
                    busy = true;
                    break;
            }
        }
        if (!busy) {
            prim::lock_release(lock);
            return success();  // cannot have a lock file here: the output's opening says why
        }
        if (tries <= 0) {
            prim::lock_release(lock);
            return failure(fault::io, lockHeld);
        }
        prim::lock_pause(50);
    }
}

status read_exact(const input_file &in, uint64_t offset, std::span<uint8_t> buf) {
    size_t got = 0;
    status s = read_upto(in, offset, buf, &got);
    // read_upto counts a short read as success, so the shortfall is turned into an error here. An
    // empty buf passes.
    if (s && got < buf.size()) return failure(fault::io, ended_early(got, buf.size()));
    return s;
}
