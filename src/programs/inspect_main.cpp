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
#include <string_view>
#include <vector>

#include "fileio.h"
#include "process.h"
#include "secret.h"
#include "getopt_port.h"
#include "image_layout.h"
#include "inspect.h"
#include "text_escape.h"

namespace {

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

const sbl_option long_options[] = {
    {"key", sbl_required_argument, nullptr, 'k'}, {"type", sbl_required_argument, nullptr, 't'},
    {"json", sbl_no_argument, nullptr, 'j'},      {"decrypt", sbl_required_argument, nullptr, 'o'},
    {"quiet", sbl_no_argument, nullptr, 'q'},     {"help", sbl_no_argument, nullptr, 'h'},
    {"version", sbl_no_argument, nullptr, 'V'},   {nullptr, 0, nullptr, 0},
};

struct options {
    const char *file = nullptr;
    const char *key = nullptr;
    const char *decryptOut = nullptr;
    inspect_kind kind = inspect_kind::unknown;
    bool json = false;
    bool quiet = false;
};

// A key file's bytes, overwritten when they go.
struct key_bytes {
    std::vector<uint8_t> bytes;
    key_bytes() = default;
    key_bytes(const key_bytes &) = delete;
    key_bytes &operator=(const key_bytes &) = delete;
    ~key_bytes() {
        wipe(bytes);
    }
};

// Writes text to standard error, after whatever standard output still holds,
// so that a report and an error keep their order in a shared stream.
void print_err(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// "error: NAME: what\n", the name escaped as the text report shows it.
void file_error(const char *name, const std::string &what) {
    print_err("error: " + escaped_text(name) + ": " + what + "\n");
}

int usage_error(const std::string &what) {
    print_err("error: " + what + " (see sblimage-inspect --help)\n");
    return statusError;
}

// Reads up to limit bytes of the regular file name (all of it when limit is
// 0) into *bytes, with its identity in *id. Returns false after an error
// line, also when there is not enough memory for the bytes.
bool read_file(const char *name, size_t limit, std::vector<uint8_t> *bytes, file_id *id) {
    input_file in;
    if (status s = open_input(&in, name); !s) {
        file_error(name, "cannot read: " + s.reason);
        return false;
    }
    *id = in.id;
    std::string reason;
    uint64_t want = static_cast<uint64_t>(in.size);
    if (limit != 0 && want > limit) want = limit;
    // No image the tool writes is larger than the blocked image of the
    // largest application it takes.
    const uint64_t largest = static_cast<uint64_t>(blocked_image_size(maxAppSize));
    bool ok = false;
    bool noMemory = false;
    if (want > largest) {
        reason = "too large for any image: " + std::to_string(want) + " bytes, the limit is " +
                 std::to_string(largest);
    } else
        try {
            bytes->resize(static_cast<size_t>(want));
            status s = read_exact(in, 0, *bytes);
            ok = static_cast<bool>(s);
            reason = s.reason;
        } catch (const std::bad_alloc &) {
            noMemory = true;
        }
    if (noMemory)
        file_error(name, "not enough memory");
    else if (!ok)
        file_error(name, "cannot read: " + reason);
    return ok;
}

// Writes text to standard output. Returns false after an error line.
bool print_out(const std::string &text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        print_err(std::string("error: standard output: ") + std::strerror(errno) + "\n");
        return false;
    }
    return true;
}

// Writes the decrypted image to out, never over one of inputs.
bool write_decrypted(const char *out, std::span<const file_id> inputs,
                     std::span<const uint8_t> image) {
    output_file fp;
    status s = output_open(&fp, out, output_kind::image, inputs);
    if (!s) {
        file_error(out, std::string(s.kind == fault::refused ? "refused as output" : "cannot create") +
                            ": " + s.reason);
        return false;
    }
    s = output_write(&fp, image);
    if (s) s = output_finish(&fp);
    if (!s) {
        file_error(out, "cannot write: " + s.reason);
        return false;  // fp goes and takes its temporary file with it
    }
    if (s = output_publish(&fp); !s) {
        file_error(out, "cannot close: " + s.reason);
        return false;
    }
    return true;
}

// Parses the command line into *opt. Returns -1 to go on, or the status to
// end the run with.
int parse(int argc, char *argv[], options *opt) {
    sbl_getopt_state st;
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
                if (!k) return usage_error("unknown kind '" + escaped_text(st.optarg) + "'");
                opt->kind = *k;
                break;
            }
            case 'h': return print_out(usage_text) ? statusOk : statusError;
            case 'V':
                return print_out("sblimage-inspect " SBLIMAGE_VERSION "\n") ? statusOk
                                                                            : statusError;
            case ':':
                return usage_error("option requires an argument: " +
                                   escaped_text(argv[st.optind - 1]));
            default: {
                std::string name = st.optopt != 0
                                       ? std::string("-") + static_cast<char>(st.optopt)
                                       : std::string(argv[st.optind - 1]);
                return usage_error("unknown option: " +
                                   escaped_text(name.substr(0, name.find('='))));
            }
        }
    }
    if (argc - st.optind != 1)
        return usage_error(argc == st.optind ? "no FILE given" : "more than one FILE given");
    if (opt->decryptOut != nullptr && opt->decryptOut[0] == '\0')
        return usage_error("--decrypt needs a file name");
    if (opt->key != nullptr && opt->key[0] == '\0') return usage_error("--key needs a file name");
    opt->file = argv[st.optind];
    if (inspect_kind_needs_key(opt->kind) && opt->key == nullptr)
        return usage_error(std::string("--type ") + inspect_kind_name(opt->kind) + " needs --key");
    if (opt->decryptOut != nullptr && opt->key == nullptr)
        return usage_error("--decrypt needs --key");
    return -1;
}

// The error line for an allocation that failed while name (null: no file
// yet) was being read or checked. Returns the status to end the run with.
int not_enough_memory(const char *name) {
    try {
        if (name != nullptr) {
            file_error(name, "not enough memory");
            return statusError;
        }
    } catch (const std::bad_alloc &) {
        // Not even the line's own bytes: say it without the name.
    }
    print_err("error: not enough memory\n");
    return statusError;
}

// Reads, checks and reports opt.file; writes the decrypted image when asked.
// Returns the exit status.
int check_file(const options &opt) {
    file_id ids[2] = {};
    key_bytes key;
    if (opt.key != nullptr) {
        process_protect_secrets();
        if (!read_file(opt.key, keyFileSize, &key.bytes, &ids[1])) return statusError;
        if (key.bytes.size() < keyMaterialSize) {
            file_error(opt.key, "not a key file: " + std::to_string(key.bytes.size()) +
                                    " bytes, a key needs 64");
            return statusError;
        }
    }
    std::vector<uint8_t> bytes;
    if (!read_file(opt.file, 0, &bytes, &ids[0])) return statusError;

    std::optional<std::span<const uint8_t>> keyFile;
    if (opt.key != nullptr) keyFile = std::span<const uint8_t>(key.bytes);
    const inspect_report report = inspect_bytes(bytes, keyFile, opt.kind);

    int status = report.ok() ? statusOk : statusFailed;
    if (!opt.quiet) {
        std::string text = opt.json ? inspect_render_json(report, opt.file)
                                    : inspect_render_text(report, opt.file);
        if (!print_out(text)) return statusError;
    }
    if (opt.decryptOut != nullptr) {
        if (report.kind != inspect_kind::encrypted) {
            file_error(opt.file,
                       "not an encrypted image; " + escaped_text(opt.decryptOut) + " not written");
            return statusFailed;
        }
        if (!report.ok()) {
            file_error(opt.file, "checks failed; " + escaped_text(opt.decryptOut) + " not written");
            return statusFailed;
        }
        // The file's own buffer becomes the decrypted image: no second copy.
        const std::span<const uint8_t> image =
            inspect_decrypt(bytes, std::span<const uint8_t>(key.bytes).first<keyMaterialSize>());
        if (!write_decrypted(opt.decryptOut, ids, image)) return statusError;
    }
    return status;
}

}  // namespace

int main(int argc, char *argv[]) {
    const program_args args = process_start(argc, argv);
    options opt;
    try {
        if (int rc = parse(args.argc, args.argv, &opt); rc >= 0) return rc;
        return check_file(opt);
    } catch (const std::bad_alloc &) {
        return not_enough_memory(opt.file);
    }
}
