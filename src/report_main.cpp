// sblimage-inspect: reads one file, tells what it is and whether every check
// holds. Status 0 all checks hold, 1 a check failed or the kind is unknown,
// 2 usage errors and files that cannot be read or written.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "fileio.h"
#include "getopt_port.h"
#include "img_creator.h"
#include "img_encrypt.h"
#include "img_report.h"

namespace {

// These must stay at 0 or above: parse() returns one of them to end the run and -1 to go on, and
// main() tells the two apart by sign.
constexpr int statusOk = 0;
constexpr int statusFailed = 1;
constexpr int statusError = 2;

const char usage_text[] =
    "Usage: sblimage-inspect [options] FILE\n"
    "Shows what FILE holds (blocked, encrypted, factory, development or key-less image,\n"
    "key file, disable-secure file) and verifies everything that can be verified.\n"
    "\n"
    "  -k, --key=KEYFILE     key file of an encrypted image, a disable-secure file, or\n"
    "                        the key material of a factory or development image\n"
    "  -t, --type=KIND       check FILE as KIND: blocked, encrypted, factory, development,\n"
    "                        no-key, key, disable-secure (default: found from the content)\n"
    "  -j, --json            print the report as one JSON object\n"
    "  -o, --decrypt=OUT     write the decrypted blocked image of an encrypted FILE to OUT\n"
    "  -q, --quiet           print no report; the exit status tells\n"
    "  -h, --help            print this help\n"
    "  -V, --version         print the version\n"
    "\n"
    "Exit status: 0 every check holds, 1 a check failed or the kind is unknown,\n"
    "2 usage error or a file that cannot be read or written.\n";

// glibc's getopt_long where the C library is glibc, ours (which behaves and
// speaks the same) elsewhere.
#if defined(__GLIBC__) && !defined(SBLIMAGE_OWN_GETOPT)
constexpr auto getopt_long_fn = &sbl_getopt_long_glibc;
#else
constexpr auto getopt_long_fn = &sbl_getopt_long;
#endif

// Each entry has a null flag and the letter of its short form as value, so one switch in parse()
// serves both spellings. A new option needs its letter in the short option string there too. The
// entry of zeros ends the table.
const sbl_option long_options[] = {
    {"key", sbl_required_argument, nullptr, 'k'}, {"type", sbl_required_argument, nullptr, 't'},
    {"json", sbl_no_argument, nullptr, 'j'},      {"decrypt", sbl_required_argument, nullptr, 'o'},
    {"quiet", sbl_no_argument, nullptr, 'q'},     {"help", sbl_no_argument, nullptr, 'h'},
    {"version", sbl_no_argument, nullptr, 'V'},   {nullptr, 0, nullptr, 0},
};

// The pointers refer to argv and own nothing. A null key or decryptOut means the option was not
// given, which parse() keeps apart from an empty name; kind stays unknown unless --type forces
// one.
struct options {
    const char *file = nullptr;
    const char *key = nullptr;
    const char *decryptOut = nullptr;
    inspect_kind kind = inspect_kind::unknown;
    bool json = false;
    bool quiet = false;
};

// Overwrites the key file's bytes once they are no longer needed.
void wipe(std::vector<uint8_t> *bytes) {
    // A plain memset just before the vector is freed could be dropped by the optimizer as a dead
    // store; explicit_bzero is not. The vector keeps its size, so its bytes read as zeros
    // afterwards.
    if (!bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
}

// Returns the status so that parse() can report and leave in one statement.
int usage_error(const std::string &what) {
    std::fprintf(stderr, "error: %s (see sblimage-inspect --help)\n", what.c_str());
    return statusError;
}

// Reads up to limit bytes of the regular file name (all of it when limit is
// 0) into *bytes, with its identity in *id. Returns false after an error line.
bool read_file(const char *name, size_t limit, std::vector<uint8_t> *bytes, file_id *id) {
    std::string reason;
    int64_t size = 0;
    FILE *fp = open_input(name, id, &size, &reason);
    if (fp == nullptr) {
        std::fprintf(stderr, "error: %s: cannot read: %s\n", name, reason.c_str());
        return false;
    }
    uint64_t want = static_cast<uint64_t>(size);
    // A longer file is cut to limit without an error: with a limit of 100, a file of 250 bytes
    // yields its first 100. The caller learns only the number of bytes kept.
    if (limit != 0 && want > limit) want = limit;
    // No image the tool writes is larger than the blocked image of the
    // largest application it takes.
    const uint64_t largest = static_cast<uint64_t>(blocked_image_size(maxAppSize));
    // Stays false until the whole read succeeds. The failures below only fill in reason, so that
    // they share one close and one error line.
    bool ok = false;
    // Tested before the resize, so that a huge file is turned down by its size alone and no memory
    // is asked for.
    if (want > largest) {
        reason = "too large for any image: " + std::to_string(want) + " bytes, the limit is " +
                 std::to_string(largest);
    } else
        try {
            // The vector gets its final size first, because read_exact fills the span it is
            // handed.
            bytes->resize(static_cast<size_t>(want));
            ok = read_exact(fp, *bytes, &reason);
        } catch (const std::bad_alloc &) {
            reason = "out of memory for " + std::to_string(want) + " bytes";
        }
    // Closed on success and failure alike, also after a failed allocation, which is why bad_alloc
    // is caught above instead of leaving the function.
    close_input(&fp);
    if (!ok) std::fprintf(stderr, "error: %s: cannot read: %s\n", name, reason.c_str());
    return ok;
}

// Writes text to standard output. Returns false after an error line.
bool print_out(const std::string &text) {
    // stdout is buffered, so fwrite can succeed for bytes that a full disk or closed pipe later
    // rejects. The flush brings that error out here, while it can still change the exit status.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "error: standard output: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// Writes the decrypted image to out, never over one of inputs.
bool write_decrypted(const char *out, std::span<const file_id> inputs,
                     std::span<const uint8_t> image) {
    std::string reason;
    bool refused = false;
    // The identities of the inputs go along so that an output naming one of them can be turned
    // down; refused then picks the wording of the error line.
    FILE *fp = create_output(out, 0666, false, inputs, &reason, &refused);
    if (fp == nullptr) {
        std::fprintf(stderr, "error: %s: %s: %s\n", out,
                     refused ? "refused as output" : "cannot create", reason.c_str());
        return false;
    }
    if (!write_all(fp, image, &reason)) {
        std::fprintf(stderr, "error: %s: cannot write: %s\n", out, reason.c_str());
        close_input(&fp);  // already failed and emptied: nothing more to report
        return false;
    }
    // Closing can still fail while the last bytes are written out, so the image counts as written
    // only after this succeeds.
    if (!close_written(&fp, &reason)) {
        std::fprintf(stderr, "error: %s: cannot close: %s\n", out, reason.c_str());
        return false;
    }
    return true;
}

// Parses the command line into *opt. Returns -1 to go on, or the status to
// end the run with.
int parse(int argc, char *argv[], options *opt) {
    sbl_getopt_state st;
    // Silences the parser's own messages; the errors are worded below instead. The colon that
    // opens the short option string makes a missing argument come back as ':' rather than '?',
    // which gives it a case of its own.
    st.opterr = 0;
    for (;;) {
        int index = 0;
        int c = getopt_long_fn(argc, argv, ":k:t:jo:qhV", long_options, &index, &st);
        if (c == -1) break;
        switch (c) {
            case 'k': opt->key = st.optarg; break;
            case 'o': opt->decryptOut = st.optarg; break;
            case 'j': opt->json = true; break;
            case 'q': opt->quiet = true; break;
            case 't': {
                std::optional<inspect_kind> k = inspect_kind_from_name(st.optarg);
                if (!k) return usage_error(std::string("unknown kind '") + st.optarg + "'");
                opt->kind = *k;
                break;
            }
            case 'h': return print_out(usage_text) ? statusOk : statusError;
            case 'V':
                return print_out("sblimage-inspect " SBLIMAGE_VERSION "\n") ? statusOk
                                                                            : statusError;
            case ':':
                // optind has already moved past the option that lacks its argument, so the element
                // before it is the one to name.
                return usage_error(std::string("option requires an argument: ") +
                                   argv[st.optind - 1]);
            default: {
                // An unknown short option leaves its letter in optopt, so -x is shown as "-x". An
                // unknown long one leaves 0 there, and the name comes from argv: "--foo=bar" is
                // cut at the equals sign to "--foo". Without an equals sign, find returns npos and
                // substr keeps the whole word.
                std::string name = st.optopt != 0
                                       ? std::string("-") + static_cast<char>(st.optopt)
                                       : std::string(argv[st.optind - 1]);
                return usage_error("unknown option: " + name.substr(0, name.find('=')));
            }
        }
    }
    // What is left after the options must be exactly one operand: with argc 4, an optind of 3
    // passes, 4 means none and 2 means two.
    if (argc - st.optind != 1)
        return usage_error(argc == st.optind ? "no FILE given" : "more than one FILE given");
    // An argument like "--decrypt=" arrives as an empty string, not as null, so it needs its own
    // test.
    if (opt->decryptOut != nullptr && opt->decryptOut[0] == '\0')
        return usage_error("--decrypt needs a file name");
    if (opt->key != nullptr && opt->key[0] == '\0') return usage_error("--key needs a file name");
    opt->file = argv[st.optind];
    // The options that depend on each other are compared only after the loop, so --type may come
    // before or after --key.
    if (inspect_kind_needs_key(opt->kind) && opt->key == nullptr)
        return usage_error(std::string("--type ") + inspect_kind_name(opt->kind) + " needs --key");
    if (opt->decryptOut != nullptr && opt->key == nullptr)
        return usage_error("--decrypt needs --key");
    return -1;
}

}  // namespace

int main(int argc, char *argv[]) {
    // A vanished reader or a file-size limit is a write error, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    options opt;
    if (int rc = parse(argc, argv, &opt); rc >= 0) return rc;

    // Index 0 is FILE and index 1 the key file; the second stays zeroed when no key is given. Both
    // go to write_decrypted as files the output must not replace.
    file_id ids[2] = {};
    std::vector<uint8_t> keyBytes;
    if (opt.key != nullptr) {
        // The key comes first, so an unusable key file ends the run before the image is read. At
        // most keyFileSize bytes are kept, and any length from keyMaterialSize up is accepted.
        if (!read_file(opt.key, keyFileSize, &keyBytes, &ids[1])) return statusError;
        if (keyBytes.size() < keyMaterialSize) {
            std::fprintf(stderr, "error: %s: not a key file: %zu bytes, a key needs 64\n", opt.key,
                         keyBytes.size());
            return statusError;
        }
    }
    std::vector<uint8_t> bytes;
    // Limit 0 asks for the whole image, which leaves only the largest image size as a bound.
    if (!read_file(opt.file, 0, &bytes, &ids[0])) {
        wipe(&keyBytes);
        return statusError;
    }

    // An empty optional means no key was given. The span only views keyBytes, so the vector must
    // not be resized or wiped until inspect_bytes has returned.
    std::optional<std::span<const uint8_t>> key;
    if (opt.key != nullptr) key = std::span<const uint8_t>(keyBytes);
    const inspect_report report = inspect_bytes(bytes, key, opt.kind);
    // The key is not needed past this point, since the decrypted image is already in the report.
    // Wiping here covers all the exits below at once; the span in key now shows zeros.
    wipe(&keyBytes);

    int status = report.ok() ? statusOk : statusFailed;
    if (!opt.quiet) {
        std::string text = opt.json ? inspect_render_json(report, opt.file)
                                    : inspect_render_text(report, opt.file);
        // The report goes out before any decrypted file is created. If it cannot be printed, the
        // run ends with 2 and no output is written.
        if (!print_out(text)) return statusError;
    }
    if (opt.decryptOut != nullptr) {
        // Asking to decrypt another kind of image is a failure even when its checks hold: a good
        // blocked image gives 0 by itself, but 1 with --decrypt.
        if (report.kind != inspect_kind::encrypted) {
            std::fprintf(stderr, "error: %s: not an encrypted image; %s not written\n", opt.file,
                         opt.decryptOut);
            return statusFailed;
        }
        // One failed check is enough to keep the decrypted bytes from being written, although the
        // report above has already been printed.
        if (!report.ok()) {
            std::fprintf(stderr, "error: %s: checks failed; %s not written\n", opt.file,
                         opt.decryptOut);
            return statusFailed;
        }
        if (!write_decrypted(opt.decryptOut, ids, report.decrypted)) return statusError;
    }
    // With --decrypt this is reached only after a good report and a completed write, so it is then
    // 0; otherwise it carries the result of the checks.
    return status;
}
