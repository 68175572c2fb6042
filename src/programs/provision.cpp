// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// sblimage-provision: every device of a list gets, in OUTDIR/ID/, a key
// pair made once and never replaced and a factory, development or update
// image built by the builders and checked by the checker's own code; each
// image done gets its line in OUTDIR/manifest.jsonl.
//
// What a run killed at any moment leaves, for each device: either the
// files and their line, or files that the next run completes. The key
// pair is published create-only, the disable-secure file first, so a kill
// between the two renames leaves a lone key.bin_dis_sec, which (with no
// line for the device) is this program's own and is made again. An image
// is published (renamed, its folder synced) and read back before its line
// is written, so no line names a file that is not there; a re-run finds
// the image, checks it, and adds the missing line.
#include "programs/provision.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crypto/app_digest.h"
#include "platform/cpu.h"
#include "programs/exit_statuses.h"
#include "platform/fileio.h"
#include "programs/getopt_port.h"
#include "builders/img_creator.h"
#include "builders/img_encrypt.h"
#include "format/img_header.h"
#include "builders/insert_crclen.h"
#include "inspector/inspect.h"
#include "programs/messages.h"
#include "programs/option_tables.h"
#include "platform/private_folder.h"
#include "platform/process.h"
#include "programs/provision_messages.h"
#include "platform/secret.h"
#include "crypto/sha256.h"
#include "platform/text_escape.h"
#include "platform/thread_pool.h"

#if !defined(SBLIMAGE_VERSION)
#error "SBLIMAGE_VERSION, the project's version, is not defined"
#endif

// ---------------------------------------------------------------------------
// The parts without I/O.

namespace {

bool id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

// Whether the part of id before its first '.' is a name Windows keeps for
// a device, which no folder can have there.
bool windows_device_name(std::string_view id) {
    const std::string stem = lower(id.substr(0, id.find('.')));
    constexpr std::string_view reserved[] = {"con", "prn", "aux", "nul"};
    if (std::find(std::begin(reserved), std::end(reserved), stem) != std::end(reserved)) return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
           stem[3] >= '0' && stem[3] <= '9';
}

constexpr const char manifestLeaf[] = "manifest.jsonl";

}  // namespace

std::string device_id_problem(std::string_view id) {
    if (id.empty()) return "an empty device ID";
    if (id.size() > 64) return "a device ID of more than 64 characters";
    if (const auto bad = std::find_if(id.begin(), id.end(), [](char c) { return !id_char(c); });
        bad != id.end())
        return "a device ID may hold only A-Z a-z 0-9 . _ - (found '" +
               escaped_text(std::string_view(&*bad, 1)) + "')";
    if (id.front() == '.' || id.front() == '-') return "a device ID may not start with '.' or '-'";
    if (id.back() == '.') return "a device ID may not end with '.'";
    if (windows_device_name(id)) return "a device ID may not be a name Windows keeps for a device";
    if (lower(id) == manifestLeaf) return "the manifest's own name";
    return {};
}

bool parse_devices(std::string_view text, std::vector<std::string> *ids, std::string *error) {
    std::unordered_map<std::string, size_t> seen;  // ID without case -> its line
    size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        if (std::string why = device_id_problem(line); !why.empty()) {
            *error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
        auto [at, fresh] = seen.emplace(lower(line), lineNo);
        if (!fresh) {
            *error = "line " + std::to_string(lineNo) + ": device " + std::string(line) +
                     " repeats line " + std::to_string(at->second) +
                     " (IDs are compared without case)";
            return false;
        }
        ids->emplace_back(line);
    }
    return true;
}

namespace {

void json_string(std::string *out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    *out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            // Bytes outside printable ASCII as the code points of the same
            // numbers: the line stays valid JSON whatever a host name holds.
            *out += "\\u00";
            *out += hex[c >> 4];
            *out += hex[c & 15];
        } else {
            *out += ch;
        }
    }
    *out += '"';
}

void json_member(std::string *out, const char *name, std::string_view value, bool first = false) {
    if (!first) *out += ',';
    json_string(out, name);
    *out += ':';
    json_string(out, value);
}

// A minimal reader of one JSON object whose values are strings or null.
struct json_cursor {
    std::string_view s;
    size_t i = 0;
    void blanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    }
    bool take(char c) {
        blanks();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    static void utf8(std::string *out, unsigned cp) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out += static_cast<char>(0xE0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // The four hex digits of a backslash-u escape, as a code point.
    bool hex4(unsigned *cp) {
        if (i + 4 > s.size()) return false;
        *cp = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s[i++];
            *cp <<= 4;
            if (h >= '0' && h <= '9') *cp |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') *cp |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') *cp |= static_cast<unsigned>(h - 'A' + 10);
            else return false;
        }
        return true;
    }
    // The escape after a backslash, appended to *out as what it stands for.
    bool escape(std::string *out) {
        if (i >= s.size()) return false;
        const char e = s[i++];
        switch (e) {
            case '"': case '\\': case '/': *out += e; return true;
            case 'b': *out += '\b'; return true;
            case 'f': *out += '\f'; return true;
            case 'n': *out += '\n'; return true;
            case 'r': *out += '\r'; return true;
            case 't': *out += '\t'; return true;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(&cp)) return false;
                utf8(out, cp);
                return true;
            }
            default: return false;
        }
    }
    bool string(std::string *out) {
        if (!take('"')) return false;
        while (i < s.size()) {
            const char c = s[i++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (!escape(out)) return false;
        }
        return false;
    }
};

}  // namespace

std::string manifest_line(const manifest_entry &e) {
    std::string line = "{";
    json_member(&line, "device", e.device, true);
    json_member(&line, "action", e.action);
    json_member(&line, "file", e.file);
    json_member(&line, "sha256", e.sha256);
    json_member(&line, "application_sha256", e.applicationSha256);
    json_member(&line, "key_fingerprint", e.keyFingerprint);
    if (e.sblSha256)
        json_member(&line, "sbl_sha256", *e.sblSha256);
    else
        line += ",\"sbl_sha256\":null";
    json_member(&line, "tool_version", e.toolVersion);
    json_member(&line, "station", e.station);
    json_member(&line, "time", e.time);
    line += "}\n";
    return line;
}

bool manifest_line_key(std::string_view line, manifest_key *key) {
    json_cursor c{line};
    if (!c.take('{')) return false;
    bool have[4] = {};
    if (!c.take('}')) {
        do {
            std::string name, value;
            if (!c.string(&name) || !c.take(':')) return false;
            c.blanks();
            if (c.s.substr(c.i, 4) == "null") {
                c.i += 4;
                continue;
            }
            if (!c.string(&value)) return false;
            std::string *fields[4] = {&key->device, &key->action, &key->file, &key->sha256};
            static constexpr const char *names[4] = {"device", "action", "file", "sha256"};
            for (int k = 0; k < 4; ++k) {
                if (name == names[k]) {
                    *fields[k] = std::move(value);
                    have[k] = true;
                }
            }
        } while (c.take(','));
        if (!c.take('}')) return false;
    }
    c.blanks();
    return c.i == line.size() && have[0] && have[1] && have[2] && have[3];
}

std::string rfc3339_utc(long long seconds) {
    using namespace std::chrono;
    const sys_seconds t{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<std::chrono::seconds> hms{t - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return text;
}

// ---------------------------------------------------------------------------
// The run.

namespace {

constexpr const char *programName = provision_msg::programName;
static_assert(exit_statuses::listed(programName, provisionOk) &&
              exit_statuses::listed(programName, provisionFailed) &&
              exit_statuses::listed(programName, provisionUsage) &&
              exit_statuses::listed(programName, provisionManifest));
constexpr const char keyLeaf[] = "key.bin";
constexpr const char disLeaf[] = "key.bin_dis_sec";
// An SBL shorter than this would have its fill cover the key material and
// the mode word (the fill of a factory-style image runs from its end).
constexpr size_t sblMinSize = modeWordOffset + 4;

enum class action { factory, development, update };

struct options {
    action what = action::factory;
    bool development = false, update = false, quiet = false;
    unsigned jobs = 0;
    std::string station;
    const char *devices = nullptr, *app = nullptr, *sbl = nullptr, *outdir = nullptr;
};

std::string shown(std::string_view name) { return escaped_text(name, escape_mode::tool); }

void say_error(const std::string &what) {
    std::string line = std::string(programName) + ": " + what + "\n";
    std::fputs(line.c_str(), err_stream());
}

int usage_error(const std::string &what) {
    say_error(what);
    std::fputs(provision_msg::tryHelp, err_stream());
    return provisionUsage;
}

bool print_out(const char *text) {
    return std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
}

// The CPUs this run may use (its affinity, its cgroup's limit), for
// --jobs' default.
unsigned default_jobs() { return cpu_usable_count(); }

// --jobs' value. Returns -1 to go on, or the status to end with.
int take_jobs(const std::string &v, options *opt) {
    unsigned long n = 0;
    const bool digits = !v.empty() && v.size() <= 4 &&
                        std::all_of(v.begin(), v.end(), [](char ch) {
                            return ch >= '0' && ch <= '9';
                        });
    if (digits) n = std::stoul(v);
    if (!digits || n < 1 || n > 1024)
        return usage_error(provision_msg::jobsRange + shown(v) + provision_msg::jobsRangeEnd);
    opt->jobs = static_cast<unsigned>(n);
    return -1;
}

// --station's value. Returns -1 to go on, or the status to end with.
int take_station(const std::string &v, options *opt) {
    const bool printable = std::all_of(v.begin(), v.end(), [](char ch) {
        return ch >= 0x20 && ch < 0x7F;
    });
    if (v.empty() || v.size() > 64 || !printable) return usage_error(provision_msg::stationText);
    opt->station = v;
    return -1;
}

// The option c that the reader returned. Returns -1 to go on, or the
// status to end with.
int take_option(int c, char *argv[], const sbl_getopt_state &st, options *opt) {
    switch (c) {
        case 'd': opt->development = true; return -1;
        case 'u': opt->update = true; return -1;
        case 'q': opt->quiet = true; return -1;
        case 'j': return take_jobs(st.optarg, opt);
        case 's': return take_station(st.optarg, opt);
        case 'h': return print_out(provision_msg::usage) ? provisionOk : provisionUsage;
        case 'V': return print_out(provision_msg::version) ? provisionOk : provisionUsage;
        case ':':
            return usage_error(provision_msg::needsArgument + shown(argv[st.optind - 1]));
        default: {
            const std::string name = st.optopt != 0
                                         ? std::string("-") + static_cast<char>(st.optopt)
                                         : std::string(argv[st.optind - 1]);
            return usage_error(provision_msg::unknownOption +
                               shown(name.substr(0, name.find('='))));
        }
    }
}

// The operands, once the options are read. Returns -1 to go on.
int take_operands(int argc, char *argv[], int first, options *opt) {
    if (opt->development && opt->update)
        return usage_error(provision_msg::developmentAndUpdate);
    const int want = opt->update ? 3 : 4;
    if (argc - first != want)
        return usage_error(opt->update ? provision_msg::updateOperands : provision_msg::operands);
    char **w = argv + first;
    opt->devices = w[0];
    opt->app = w[1];
    opt->sbl = opt->update ? nullptr : w[2];
    opt->outdir = w[want - 1];
    opt->what = opt->update ? action::update
                            : opt->development ? action::development : action::factory;
    if (opt->jobs == 0) opt->jobs = default_jobs();
    return -1;
}

// -1 to go on, or the status to end with.
int parse(int argc, char *argv[], options *opt) {
    sbl_getopt_state st;
    st.opterr = 0;
    for (;;) {
        int index = 0;
        const int c = getopt_long_fn(argc, argv, option_tables::provisionShort,
                                     option_tables::provisionLong, &index, &st);
        if (c == -1) break;
        if (const int rc = take_option(c, argv, st, opt); rc != -1) return rc;
    }
    return take_operands(argc, argv, st.optind, opt);
}

// Reads the whole regular file name into *bytes, at most limit bytes.
status read_whole(const char *name, std::vector<uint8_t> *bytes, int64_t limit,
                  input_file *kept = nullptr, bool refuseForeignLinks = false) {
    input_file in;
    if (status s = open_input(&in, name, refuseForeignLinks); !s) return s;
    if (in.size > limit)
        return failure(fault::invalid, std::to_string(in.size) + " bytes, more than the " +
                                           std::to_string(limit) + " allowed");
    bytes->resize(static_cast<size_t>(in.size));
    if (status s = read_exact(in, 0, *bytes); !s) return s;
    if (kept != nullptr) *kept = std::move(in);
    return success();
}

std::string hex_of(const sha256_digest &d) { return sha256_hex(d); }

// application_sha256 of an application's bytes, in hex.
std::string app_digest_hex(std::span<const uint8_t> app) {
    sha256_digest d{};
    (void)application_sha256_of(app, &d);  // far below the digest's limit
    return hex_of(d);
}

// Standard error's progress: on a terminal one line that is redrawn, else a
// line per device; with --quiet only the errors.
struct progress {
    std::mutex mu;
    size_t total = 0, done = 0, failed = 0;
    bool terminal = false, quiet = false;
    bool drawn = false;

    void redraw() {
        std::fprintf(stderr, provision_msg::progressLine, done, total, failed);
        std::fflush(stderr);
        drawn = true;
    }
    void clear_line() {
        if (!drawn) return;
        std::fputs(provision_msg::clearLine, stderr);
        drawn = false;
    }
    void device_done(const std::string &id, const std::string &what) {
        std::lock_guard<std::mutex> lk(mu);
        ++done;
        if (quiet) return;
        if (terminal) return redraw();
        std::fprintf(stderr, provision_msg::deviceLine, id.c_str(), what.c_str());
    }
    void device_failed(const std::string &id, const std::string &why) {
        std::lock_guard<std::mutex> lk(mu);
        ++failed;
        if (terminal) clear_line();
        say_error(id + ": " + why);
        if (terminal && !quiet) redraw();
    }
    void error(const std::string &why) {
        std::lock_guard<std::mutex> lk(mu);
        if (terminal) clear_line();
        say_error(why);
        if (terminal && !quiet) redraw();
    }
    void finish() {
        std::lock_guard<std::mutex> lk(mu);
        if (terminal && drawn) std::fputs("\n", stderr);
    }
};

// The manifest: what it holds (read under its lock as it grows) and the
// appends of this run, several lines to a write and an fsync when they come
// together.
struct manifest {
    append_log log;
    std::string shownName;

    // Under logMu: what has been read of the log.
    std::mutex logMu;
    uint64_t size = 0;  // bytes read, up to the end of the last whole line
    std::unordered_set<std::string> keys;     // device, action, file, sha256
    std::unordered_set<std::string> devices;  // every device with a line

    // Under queueMu: the lines waiting for their write, and whether a
    // thread is writing.
    std::mutex queueMu;
    std::vector<std::pair<std::string, std::string>> pending;  // key, line
    std::vector<std::pair<std::string, std::string>> pendingDone;  // device, what was done
    bool busy = false;
};

std::string key_text(const manifest_key &k) {
    return k.device + '\n' + k.action + '\n' + k.file + '\n' + k.sha256;
}

// Reads what was appended to the log since the last reading; the caller
// holds logMu and the log's lock. A torn last line (a write that a full
// disk cut and a kill kept from undoing) is cut off.
status manifest_read_new(manifest *m) {
    std::string text;
    if (status s = append_log_read(m->log, m->size, &text); !s) return s;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        manifest_key k;
        if (manifest_line_key(std::string_view(text).substr(start, nl - start), &k)) {
            m->devices.insert(k.device);
            m->keys.insert(key_text(k));
        }
    }
    m->size += start;
    if (start < text.size()) {
        // Under the lock no run is writing: these bytes are no line's.
        if (status s = append_log_cut(m->log, m->size); !s) return s;
    }
    return success();
}

status manifest_refresh(manifest *m) {
    std::lock_guard<std::mutex> lk(m->logMu);
    if (status s = append_log_lock(m->log); !s) return s;
    status s = manifest_read_new(m);
    append_log_unlock(m->log);
    return s;
}

bool manifest_has_device(manifest *m, const std::string &id) {
    std::lock_guard<std::mutex> lk(m->logMu);
    return m->devices.count(id) != 0;
}

// Writes the lines of batch not yet in the log with one write under the
// log's lock, then syncs it (after letting the lock go, so that the jobs
// and the other runs wait for no sync of the log).
status manifest_write(manifest *m, const std::vector<std::pair<std::string, std::string>> &batch) {
    std::string bytes;
    status s;
    {
        std::lock_guard<std::mutex> lk(m->logMu);
        if (s = append_log_lock(m->log); !s) return s;
        s = manifest_read_new(m);
        if (s) {
            std::unordered_set<std::string> added;
            for (const auto &[key, line] : batch) {
                if (m->keys.count(key) != 0 || !added.insert(key).second) continue;
                bytes += line;
            }
        }
        if (s && !bytes.empty()) s = append_log_append(m->log, m->size, bytes);
        if (s) {
            m->size += bytes.size();
            for (const auto &[key, line] : batch) {
                manifest_key k;
                if (manifest_line_key(std::string_view(line).substr(0, line.size() - 1), &k))
                    m->devices.insert(k.device);
                m->keys.insert(key);
            }
        }
        append_log_unlock(m->log);
    }
    if (s && !bytes.empty()) s = append_log_sync(m->log);
    return s;
}

// Everything a device's work reads, made once before any device starts.
struct batch {
    options opt;
    std::vector<std::string> ids;
    std::string appName;
    std::vector<uint8_t> sbl;
    input_file sblFile;  // its identity and permissions
    std::string appSha256, sblSha256;
    private_folder out;
    manifest m;
    FILE *builderOutput = nullptr;  // the builders' progress goes nowhere
    std::string station;
    std::atomic<bool> manifestFailed{false};
    progress shown;

    const char *action_name() const {
        switch (opt.what) {
            case action::factory: return "factory";
            case action::development: return "development";
            case action::update: return "update";
        }
        return "";
    }
    const char *file_leaf() const {
        switch (opt.what) {
            case action::factory: return "factory.bin";
            case action::development: return "development.bin";
            case action::update: return "update.bin";
        }
        return "";
    }
    inspect_kind kind() const {
        switch (opt.what) {
            case action::factory: return inspect_kind::factory;
            case action::development: return inspect_kind::development;
            case action::update: return inspect_kind::encrypted;
        }
        return inspect_kind::unknown;
    }
};

// Queues a device's line (unless the log holds its key already, which is
// seen when it is written). The thread that finds no write on its way
// writes every line queued, several to a write and an fsync, until none is
// left, and reports the devices as done once their lines are durable; the
// other threads go on with their next device meanwhile. A device's folder
// is let go before its line is written: a run that takes the device then
// finds its files complete, and the line is written once, by whichever of
// the runs comes first under the manifest's lock.
void manifest_submit(batch &b, const manifest_key &k, std::string line, const std::string &id,
                     std::string what) {
    manifest &m = b.m;
    std::unique_lock<std::mutex> lk(m.queueMu);
    m.pending.emplace_back(key_text(k), std::move(line));
    m.pendingDone.emplace_back(id, std::move(what));
    if (m.busy) return;
    m.busy = true;
    while (!m.pending.empty()) {
        std::vector<std::pair<std::string, std::string>> lines, done;
        lines.swap(m.pending);
        done.swap(m.pendingDone);
        lk.unlock();
        const status s = b.manifestFailed ? failure(fault::io, "an earlier write failed")
                                          : manifest_write(&m, lines);
        if (!s) b.manifestFailed = true;
        for (const auto &[device, did] : done) {
            if (s)
                b.shown.device_done(device, did);
            else
                b.shown.device_failed(device, m.shownName + ": " + s.reason);
        }
        lk.lock();
    }
    m.busy = false;
}

std::string message_of(const build_status &s) {
    std::string text = build_message(s);
    if (text.starts_with("ERROR: ")) text.erase(0, 7);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The key pair of a device: checked as the checker checks a key file and
// its disable-secure file. *fingerprint as the checker prints it.
bool key_pair_check(const std::string &dir, wiped<std::array<uint8_t, keyFileSize>> *key,
                    std::string *fingerprint, std::string *why) {
    for (const char *leaf : {keyLeaf, disLeaf}) {
        const std::string name = dir + "/" + leaf;
        wiped<std::vector<uint8_t>> held;
        if (status s = read_whole(name.c_str(), &held.value, 4096); !s) {
            *why = shown(name) + ": " + s.reason;
            return false;
        }
        if (held.value.size() != keyFileSize) {
            *why = shown(name) + ": not a key file (" + std::to_string(held.value.size()) +
                   " bytes, not 256)";
            return false;
        }
        const bool isKey = leaf == keyLeaf;
        if (isKey) std::copy(held.value.begin(), held.value.end(), key->value.begin());
        const inspect_report r =
            isKey ? inspect_bytes(held.value, std::nullopt, inspect_kind::key_file)
                  : inspect_bytes(held.value, std::span<const uint8_t>(key->value),
                                  inspect_kind::disable_secure);
        if (!r.ok()) {
            *why = shown(name) + (isKey ? ": not a valid key file"
                                        : ": not the disable-secure file of key.bin");
            return false;
        }
        if (isKey) *fingerprint = r.keyFingerprint;
    }
    return true;
}

// What the checker finds of an image that must hold this batch's
// application, for this device's key.
struct image_check {
    bool ok = false;
    std::string why;
    std::string sha256;
};

image_check check_image(const batch &b, const std::string &name,
                        std::span<const uint8_t, keyFileSize> key) {
    image_check c;
    wiped<std::vector<uint8_t>> bytes;
    if (status s = read_whole(name.c_str(), &bytes.value, maxAppSize + 2 * int64_t{sblRegionSize});
        !s) {
        c.why = s.reason;
        return c;
    }
    const bool factoryStyle = b.opt.what != action::update;
    std::optional<std::span<const uint8_t>> sbl;
    if (factoryStyle) sbl = std::span<const uint8_t>(b.sbl);
    const inspect_report r = inspect_bytes(bytes.value, std::span<const uint8_t>(key), b.kind(), sbl);
    if (!r.ok() || r.kind != b.kind()) {
        c.why = "the checker finds it is not a sound " + std::string(inspect_kind_name(b.kind())) +
                " image";
        const auto bad = std::find_if(r.checks.begin(), r.checks.end(),
                                      [](const inspect_check &k) { return !k.ok; });
        if (bad != r.checks.end()) c.why += " (" + bad->name + ": " + bad->detail + ")";
        return c;
    }
    if (factoryStyle && r.keyMaterial != "matches") {
        c.why = "its key material is not the device's key";
        return c;
    }
    std::string appSha;
    if (factoryStyle) {
        appSha = app_digest_hex(std::span<const uint8_t>(bytes.value).subspan(sblRegionSize));
    } else {
        const std::span<const uint8_t> plain =
            inspect_decrypt(bytes.value, key.first<keyMaterialSize>());
        application_sha256 d;
        application_sha256_feed_blocks(&d, plain);
        sha256_digest out{};
        (void)application_sha256_finish(&d, &out);
        appSha = hex_of(out);
    }
    if (appSha != b.appSha256) {
        c.why = "it holds another application (application_sha256 " + appSha + ")";
        return c;
    }
    c.ok = true;
    c.sha256 = r.sha256;
    return c;
}

// Makes the key pair of a device unless it has one; the rules of a pair
// half there are in the header comment.
bool ensure_key_pair(batch &b, const private_folder &dev, const std::string &id, bool *made,
                     std::string *why) {
    entry_kind keyKind = entry_kind::none, disKind = entry_kind::none;
    if (status s = private_folder_entry(dev, keyLeaf, &keyKind); !s) {
        *why = shown(dev.path) + "/" + keyLeaf + ": " + s.reason;
        return false;
    }
    if (status s = private_folder_entry(dev, disLeaf, &disKind); !s) {
        *why = shown(dev.path) + "/" + disLeaf + ": " + s.reason;
        return false;
    }
    *made = false;
    if (keyKind == entry_kind::regular && disKind == entry_kind::regular) return true;
    if (keyKind == entry_kind::other || disKind == entry_kind::other) {
        *why = "key.bin or key.bin_dis_sec is not a regular file";
        return false;
    }
    if (b.opt.what == action::update) {
        *why = keyKind == entry_kind::none && disKind == entry_kind::none
                   ? "no key pair to encrypt the update under (provision the device first)"
                   : "only half a key pair (key.bin or key.bin_dis_sec alone)";
        return false;
    }
    if (keyKind == entry_kind::regular) {
        *why = "key.bin without key.bin_dis_sec: not replaced, a device may hold that key";
        return false;
    }
    if (disKind == entry_kind::regular) {
        // A kill between the pair's two renames leaves the disable-secure
        // file alone; with no line for the device nothing was made with it.
        // The lines of runs that had the device before this one count too.
        if (status s = manifest_refresh(&b.m); !s) {
            *why = b.m.shownName + ": " + s.reason;
            return false;
        }
        if (manifest_has_device(&b.m, id)) {
            *why = "key.bin_dis_sec without key.bin, and the manifest has lines for the device: "
                   "not replaced";
            return false;
        }
        if (status s = private_folder_remove(dev, disLeaf); !s) {
            *why = shown(dev.path) + "/" + disLeaf + ": " + s.reason;
            return false;
        }
    }
    TOV_IMG_CREATROR_T ctx{};
    ctx.progress = b.builderOutput;
    const std::string keyName = dev.path + "/" + keyLeaf;
    // The folder is synced once, when the image is published into it, and
    // before the line that makes the key a device's: a pair lost with a
    // crash of the system before then was handed to no one.
    const int rc = generate_key_pair(keyName.c_str(), &ctx, true, false);
    if (rc != 0) {
        *why = rc == 1 ? "a key pair appeared while this run held the device's lock"
                       : message_of(ctx.error);
        cleanup(&ctx);
        return false;
    }
    cleanup(&ctx);
    *made = true;
    return true;
}

// Builds the device's image with the builders; true when it is published.
bool build_image(batch &b, const std::string &keyName, const std::string &outName,
                 std::string *why) {
    TOV_IMG_CREATROR_T ctx{};
    ctx.progress = b.builderOutput;
    ctx.imageType = 1;
    ctx.plainFileName = b.appName.c_str();
    ctx.outFileName = outName.c_str();
    ctx.encryptionKeyName = keyName.c_str();
    int rc;
    if (b.opt.what == action::update) {
        rc = handle_encrypt(keyName.c_str(), &ctx) == 0 ? 0 : 1;
        if (rc == 0) rc = validateParams(&ctx);
        if (rc == 0) rc = GenAndInsertCrcImage(&ctx);
    } else {
        ctx.factoryImageCreate =
            b.opt.what == action::factory ? factory_mode::factory : factory_mode::development;
        rc = factory_image_from_sbl(&ctx, b.sbl, b.sblFile);
    }
    if (rc != 0) *why = message_of(ctx.error);
    cleanup(&ctx);
    return rc == 0;
}

// One device's work, under its folder's lock. Returns false with *why when
// the device failed; *what says what was done.
bool provision_device(batch &b, const std::string &id, std::string *what, std::string *why) {
    private_folder dev;
    if (status s = private_folder_open_in(b.out, id, &dev); !s) {
        *why = "folder " + shown(b.out.path) + "/" + id + ": " + s.reason;
        return false;
    }
    if (status s = private_folder_lock(dev); !s) {
        *why = "cannot lock folder " + shown(dev.path) + ": " + s.reason;
        return false;
    }
    bool made = false;
    if (!ensure_key_pair(b, dev, id, &made, why)) return false;
    wiped<std::array<uint8_t, keyFileSize>> key;
    std::string fingerprint;
    if (!key_pair_check(dev.path, &key, &fingerprint, why)) return false;

    const std::string keyName = dev.path + "/" + keyLeaf;
    const std::string outName = dev.path + "/" + b.file_leaf();
    entry_kind outKind = entry_kind::none;
    if (status s = private_folder_entry(dev, b.file_leaf(), &outKind); !s) {
        *why = shown(outName) + ": " + s.reason;
        return false;
    }
    // An image already there that the checker finds to be this one is kept
    // as it is: its bytes are the ones a build would write.
    image_check c;
    bool built = false;
    if (outKind == entry_kind::regular) c = check_image(b, outName, key.value);
    if (!c.ok) {
        if (!build_image(b, keyName, outName, why)) return false;
        built = true;
        c = check_image(b, outName, key.value);
        if (!c.ok) {
            *why = shown(outName) + ": " + c.why;
            return false;
        }
    }
    manifest_entry e;
    e.device = id;
    e.action = b.action_name();
    e.file = std::string(id) + "/" + b.file_leaf();
    e.sha256 = c.sha256;
    e.applicationSha256 = b.appSha256;
    e.keyFingerprint = fingerprint;
    if (b.opt.what != action::update) e.sblSha256 = b.sblSha256;
    e.toolVersion = SBLIMAGE_VERSION;
    e.station = b.station;
    e.time = rfc3339_utc(std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
    *what = std::string(b.file_leaf()) + (built ? " made" : " kept") +
            (made ? ", new key" : ", key reused");
    const manifest_key k{e.device, e.action, e.file, e.sha256};
    dev = private_folder{};  // the folder's lock goes: its files are complete
    manifest_submit(b, k, manifest_line(e), id, *what);
    return true;
}

// Runs work(i) for every i below count on up to jobs threads of the
// project's pool (the calling thread among them), taking the next i as
// each finishes; stop() is asked before each is started. The pool starts
// its threads with the terminating signals held off, so that the main
// thread alone takes them. With fewer threads than asked for (the system
// starts no more) the ones there are do the work.
void run_jobs(unsigned jobs, size_t count, const std::function<void(size_t)> &work,
              const std::function<bool()> &stop) {
    std::atomic<size_t> next{0};
    auto loop = [&] {
        for (size_t i; !stop() && (i = next.fetch_add(1)) < count;) work(i);
    };
    thread_pool pool(jobs > 0 ? jobs - 1 : 0);
    for (unsigned t = 1; t < jobs && t < count; ++t)
        if (!pool.start([&loop](std::stop_token) { loop(); })) break;
    loop();
    pool.stop();  // each thread ends when no device is left
}

// The list of devices. Returns -1 to go on.
int prepare_devices(batch *b) {
    const options &opt = b->opt;
    std::vector<uint8_t> text;
    if (status s = read_whole(opt.devices, &text, 64 * 1024 * 1024); !s) {
        say_error(shown(opt.devices) + ": " + s.reason);
        return provisionUsage;
    }
    std::string why;
    if (!parse_devices(std::string_view(reinterpret_cast<const char *>(text.data()), text.size()),
                       &b->ids, &why)) {
        say_error(shown(opt.devices) + ": " + why);
        return provisionUsage;
    }
    if (b->ids.empty()) {
        say_error(shown(opt.devices) + provision_msg::noDeviceId);
        return provisionUsage;
    }
    return -1;
}

// The application, checked as every build checks it. Returns -1 to go on.
int prepare_app(batch *b) {
    const options &opt = b->opt;
    std::vector<uint8_t> app;
    input_file appFile;
    b->appName = opt.app;
    if (status s = read_whole(opt.app, &app, maxAppSize); !s) {
        say_error(shown(opt.app) + ": " + s.reason);
        return provisionUsage;
    }
    {
        // The check every build makes, on the application as it will be
        // laid out.
        std::vector<uint8_t> laid((app.size() + 255) / 256 * 256, 0xFF);
        std::copy(app.begin(), app.end(), laid.begin());
        const header_fault f = img_header_verify(laid);
        if (app.size() <= offsetHeader || f == header_fault::no_marker) {
            say_error(shown(opt.app) + provision_msg::noHeader);
            return provisionUsage;
        }
        if (f != header_fault::none) {
            say_error(shown(opt.app) + provision_msg::versionNotSet);
            return provisionUsage;
        }
    }
    b->appSha256 = app_digest_hex(app);
    return -1;
}

// The SBL, unless the images are updates. Returns -1 to go on.
int prepare_sbl(batch *b) {
    const options &opt = b->opt;
    if (opt.what != action::update) {
        const status s =
            read_whole(opt.sbl, &b->sbl, static_cast<int64_t>(sblRegionSize), &b->sblFile, true);
        if (!s) {
            say_error(shown(opt.sbl) + ": " + s.reason);
            return provisionUsage;
        }
        if (b->sbl.size() < sblMinSize) {
            say_error(shown(opt.sbl) + ": " + std::to_string(b->sbl.size()) +
                      provision_msg::sblTooShort);
            return provisionUsage;
        }
        close_input(&b->sblFile);
        sha256_digest d{};
        (void)sha256_of(b->sbl, &d);
        b->sblSha256 = hex_of(d);
    }
    return -1;
}

// The station's name and the builders' output. Returns -1 to go on.
int prepare_station(batch *b) {
    const options &opt = b->opt;
    b->station = opt.station.empty() ? host_name() : opt.station;
    if (b->station.empty()) b->station = "unknown";
    b->builderOutput = discard_stream();
    if (b->builderOutput == nullptr) {
        say_error(provision_msg::devNull + std::string(std::strerror(errno)));
        return provisionUsage;
    }
    return -1;
}

// The output folder and its manifest, the first things written. Returns
// -1 to go on.
int prepare_output(batch *b) {
    const options &opt = b->opt;
    if (status s = private_folder_open(&b->out, opt.outdir); !s) {
        say_error(shown(opt.outdir) + ": " + s.reason);
        return provisionUsage;
    }
    b->m.shownName = shown(b->out.path) + "/" + manifestLeaf;
    if (status s = append_log_open(&b->m.log, b->out, manifestLeaf); !s) {
        say_error(b->m.shownName + ": " + s.reason);
        return provisionUsage;
    }
    if (status s = manifest_refresh(&b->m); !s) {
        say_error(b->m.shownName + ": " + s.reason);
        return provisionManifest;
    }
    return -1;
}

// The checks made before anything is written (the output folder last).
// Returns -1 to go on.
int prepare(batch *b) {
    for (int (*step)(batch *) :
         {prepare_devices, prepare_app, prepare_sbl, prepare_station, prepare_output})
        if (const int rc = step(b); rc != -1) return rc;
    return -1;
}

}  // namespace

int provision_main(int argc, char *argv[]) {
    batch b;
    if (int rc = parse(argc, argv, &b.opt); rc != -1) return rc;
    process_protect_secrets();
    if (int rc = prepare(&b); rc != -1) return rc;

    const unsigned jobs =
        static_cast<unsigned>(std::min<size_t>(b.opt.jobs, b.ids.size()));
    // Each job holds at most a key, its disable-secure file and the key's
    // lock at once, or one image.
    process_reserve_cleanup(4 * static_cast<size_t>(jobs) + 4);
    b.shown.total = b.ids.size();
    b.shown.quiet = b.opt.quiet;
    b.shown.terminal = stderr_is_terminal();

    run_jobs(
        jobs, b.ids.size(),
        [&b](size_t i) {
            const std::string &id = b.ids[i];
            std::string what, why;
            bool ok = false;
            try {
                ok = provision_device(b, id, &what, &why);
            } catch (const std::bad_alloc &) {
                why = provision_msg::noMemory;
            }
            // A device done is reported once its line is written.
            if (!ok) b.shown.device_failed(id, why);
        },
        [&b] { return b.manifestFailed.load(); });
    b.shown.finish();
    if (b.builderOutput != nullptr) std::fclose(b.builderOutput);
    if (b.manifestFailed) {
        b.shown.error(provision_msg::manifestFailed);
        return provisionManifest;
    }
    return b.shown.failed == 0 ? provisionOk : provisionFailed;
}
