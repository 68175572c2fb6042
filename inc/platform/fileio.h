// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Files: the one module that opens, reads and writes them. Every call is
// checked, and nothing here prints: a failure comes back as a status whose
// reason names the cause (the caller names the file).
//
// An output goes through one lifecycle on every system; the policy lives in
// the shared part of the layer (fileio_common), each system supplies only
// primitives (open the folder, look a name up, create exclusively, write,
// map, sync, set mode and group, replace, sync the folder, remove, lock,
// hold off the terminating signals, identify the standard streams):
//
//   output_lock lock;                      // key pairs only: one -g per key
//   output_lock_key(&lock, name);
//   output_file out;
//   output_open(&out, name, kind, inputs); // refuse, judge, choose mode and
//                                          // group, create the temporary 0600
//                                          // with the signals held, register it
//   output_limit_readers(&out, sbl);       // images that embed another file
//   output_write(&out, bytes) ...          // or image_buffer::map_output
//   output_finish(&out);                   // group, final mode, sync, close
//   output_publish(&out);                  // rename over the name, sync folder
//     or output_publish_pair(&a, &b);      // both renames with signals held
//     or output_publish_pair_new(&a, &b);  // the same, neither name replaced
//   output_discard(&out);                  // any failure: the temporary goes
//
// The trust rule: a file, link or folder is trusted when it belongs to the
// effective user of the run or to the superuser.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/status.h"

// Identity of an open or named file, to refuse an output that is an input:
// device and inode number on POSIX systems, volume serial number and file
// index on Windows.
struct file_id {
    bool valid = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
};

// An open file of the system: a descriptor on POSIX systems, a HANDLE's
// value on Windows (-1 is INVALID_HANDLE_VALUE there); -1 when closed.
#if defined(_WIN32)
using native_file = intptr_t;
#else
using native_file = int;
#endif

// A regular file open for reading.
struct input_file {
    native_file fd = -1;
    int64_t size = 0;
    file_id id;
    uint32_t perms = 0777;  // its permission bits (0777 where the system has none)
    int64_t group = -1;     // its group, -1 where the system has none

    input_file() = default;
    input_file(const input_file &) = delete;
    input_file &operator=(const input_file &) = delete;
    input_file(input_file &&other) noexcept;
    input_file &operator=(input_file &&other) noexcept;
    ~input_file();
    bool is_open() const { return fd != -1; }
};

// Opens name for reading without blocking on FIFOs and accepts only a
// regular file (fault::not_regular, reason "Is a directory" or "not a
// regular file", otherwise fault::io with the system's reason).
// With refuseForeignLinks, a name that is reached through a symbolic link
// of another user (see the trust rule) is refused as fault::refused with
// the reason "a link of another user".
status open_input(input_file *in, const char *name, bool refuseForeignLinks = false);

// Closes the input (when open).
void close_input(input_file *in);

// What an open input is now: its size and the times of its last write and
// last change of state in the system's units (nanoseconds; on Windows the
// last write time alone, in 100 ns, the handle's times having no change
// time). A file written between two stamps of it has stamps that differ.
struct file_stamp {
    int64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    bool operator==(const file_stamp &) const = default;
};
status input_stamp(const input_file &in, file_stamp *out);

// A read lease on an open input, where the system has them (Linux, for a
// file of the user's own or with CAP_LEASE): the system says when another
// process opens the file for writing, and holds that opening back until the
// lease is released. Released when it goes.
struct read_lease {
    native_file fd = -1;  // the input's, while the lease is held
    read_lease() = default;
    read_lease(const read_lease &) = delete;
    read_lease &operator=(const read_lease &) = delete;
    ~read_lease();
};
enum class lease_result {
    held,         // no other process has the file open for writing
    writers,      // another process has it open for writing (also through a shared mapping)
    unavailable,  // no lease to be had here: the stamps alone tell
};
lease_result lease_take(const input_file &in, read_lease *lease);
// Whether another process has opened the file for writing since the lease
// was taken; if so the lease is released at once, so that the writer goes
// on. Looks without waiting; false for a lease not held.
bool lease_broken(read_lease *lease);
void lease_release(read_lease *lease);

// Reads exactly buf.size() bytes at offset. A file that ends first is
// fault::io with the reason "file ended after N of M bytes".
status read_exact(const input_file &in, uint64_t offset, std::span<uint8_t> buf);

// Reads up to buf.size() bytes at offset, fewer only where the file ends;
// *got is how many.
status read_upto(const input_file &in, uint64_t offset, std::span<uint8_t> buf, size_t *got);

// What an output holds, which decides its mode and what it may be.
enum class output_kind {
    image,           // 0666 less the umask, or the mode and group of the
                     // regular file it replaces when that file is trusted and
                     // not reached through a link of another user; a trusted
                     // device, FIFO or socket is written directly
    image_with_key,  // 0600 whatever the umask; devices as for image
    key,             // 0600 whatever the umask; anything but a regular file
                     // is refused
};

// An output being written. A regular destination (or a symbolic link to
// one, or to nothing, or a name that does not exist) is written to a new
// temporary file beside it, created 0600, which output_publish renames over
// the destination: until then the destination keeps its old bytes, and the
// destination name itself is never opened for writing. Any other
// destination (a device, a FIFO with a reader) is written directly, and
// only when it and every link on the way to it are trusted. On POSIX
// systems the destination's folder is opened once and every later step
// (create, rename, folder sync, removal) is done relative to it, so a folder
// moved during the run strands nothing. Destroying an output that was not
// published removes its temporary file.
class output_file {
  public:
    output_file() = default;
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;
    output_file(output_file &&other) noexcept;
    output_file &operator=(output_file &&other) noexcept;
    ~output_file();

    // What the layers above may ask of an output; everything else they do
    // through the functions below.
    bool is_open() const { return s_.fd != -1; }
    // The destination's name, as given.
    const std::string &destination() const { return s_.name; }
    // Whether the bytes go straight into the destination (a device, a FIFO,
    // a socket: nothing to rename, nothing to map), not into a temporary.
    bool writes_directly() const { return is_open() && s_.temp.empty(); }
    // Whether a temporary file beside the destination takes the bytes.
    bool writes_temporary() const { return !s_.temp.empty(); }

  private:
    // The platform's own: the functions of the lifecycle below and each
    // system's primitives read and set it through output_access, which only
    // the platform layer can name (src/platform/fileio_common.h).
    friend struct output_access;
    struct state {
        std::string name;      // destination as given
        std::string temp;      // temporary beside it; empty when written directly
        std::string leaf;      // the destination's last component
        std::string tempLeaf;  // the temporary's name within the folder
        native_file fd = -1;
        native_file dir = -1;  // the destination's folder (POSIX), -1 elsewhere
        int slot = -1;         // cleanup slot of temp for the signal handler
        int finalMode = -1;    // permissions set before the rename; -1: as created
        int64_t group = -1;    // group to keep before the rename; -1: as created
        file_id published;     // what a create-only publish put under the name
        int readersLimit = -1;      // permissions the file may not exceed; -1: none
        int64_t readersGroup = -1;  // the group those readers are in; -1: any
    };
    state s_;
};

// Opens the output name of the given kind. Refuses, without creating
// anything, a name that is one of inputs or the same file or pipe as
// standard output or standard error (fault::refused), a directory ("Is a
// directory"), a regular file the user may not write, and for keys anything
// but a regular file (fault::not_regular, "not a regular file"). A FIFO
// without a reader is refused rather than waited on.
status output_open(output_file *out, const char *name, output_kind kind,
                   std::span<const file_id> inputs);

// Writes all of data at the output's current end.
status output_write(output_file *out, std::span<const uint8_t> data);

// Makes the written bytes durable: sets the final mode, syncs and closes the
// temporary file (closes a direct output). On failure the output is
// discarded.
status output_finish(output_file *out);

// Gives the output no group or other permission that like lacks, and no
// group permission at all when its group is not like's (an image is never
// readable by more users than a file it embeds).
void output_limit_readers(output_file *out, const input_file &like);

// Renames a finished temporary over its destination and syncs the folder.
// On failure the destination keeps its old bytes (unless only the folder
// sync failed). With syncFolder false the folder is not synced: the caller
// syncs it (once for all it publishes there) before anything relies on
// the new name having lasted a crash of the system.
status output_publish(output_file *out, bool syncFolder = true);

// Publishes first, then second, with the terminating signals held off
// across both renames, so that a signal lands before both or after both.
// On failure *failed is the output that could not be published (the other
// one, if not yet renamed, is discarded too).
status output_publish_pair(output_file *first, output_file *second, const output_file **failed);

// As output_publish_pair, each rename create-only: a name that something
// already has is never replaced. When either name is taken, this run's
// files go, the one published already too, and the status is fault::exists
// with *failed the output whose name was taken.
// With syncFolder false the folder is not synced: the caller syncs it
// (publishing another output into it does) before anything relies on the
// pair having lasted a crash of the system.
status output_publish_pair_new(output_file *first, output_file *second,
                               const output_file **failed, bool syncFolder = true);

// Whether something (a file, a folder, a link even to nothing) has name.
status output_name_taken(const char *name, bool *taken);

// A lock that keeps two key generations from writing one key at once: a
// lock file beside the key, NAME.sblimage-lock (NAME cut as the
// temporaries' names are), that only the user can hold. On POSIX systems an
// flock on a regular file of the user's own, on Windows a file opened
// without sharing and deleted when closed. The holder removes the name
// while it still holds the lock, and the clean-up on a terminating signal
// removes it too: after a run no lock file is left.
struct output_lock {
    native_file fd = -1;
    native_file dir = -1;  // the key's folder (POSIX), -1 elsewhere
    std::string leaf;      // the lock file's name within the folder
    std::string shown;     // the lock file's name for messages
    int slot = -1;         // its clean-up slot while held
    bool held = false;     // the name is ours to remove
    output_lock() = default;
    output_lock(const output_lock &) = delete;
    output_lock &operator=(const output_lock &) = delete;
    ~output_lock();
};

// Takes the lock of the key name, waiting at most waitSeconds; a lock still
// held then is fault::io "another key generation is writing this key". A
// lock file that belongs to another user, or that is not a regular file, is
// refused at once (fault::refused). A file system that cannot lock is no
// failure: the run goes on without.
status output_lock_key(output_lock *lock, const char *name, int waitSeconds = 10);

// Closes the output and removes its temporary file; the destination keeps
// what it had. Does nothing for an output that is not open.
void output_discard(output_file *out);
