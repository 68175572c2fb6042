// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// sblimage-inspect: reads each file once, in chunks, tells what it is and
// whether every check holds. Status 0 all checks hold, 1 a check failed or the kind is unknown,
// 2 usage errors and files that cannot be read or written; with several
// files, the worst of theirs. With --against=IMAGE, IMAGE is checked first
// and each FILE compared with it: 0 only when every FILE holds it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileio.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "programs/exit_statuses.h"
#include "programs/inspect_messages.h"
#include "programs/getopt_port.h"
#include "programs/option_tables.h"
#include "inspector/against.h"
#include "format/image_layout.h"
#include "inspector/inspect.h"
#include "platform/text_escape.h"

namespace {

constexpr int statusOk = exit_statuses::inspectOk;
constexpr int statusFailed = exit_statuses::inspectFailed;
constexpr int statusError = exit_statuses::inspectError;
static_assert(exit_statuses::listed("sblimage-inspect", statusOk) &&
              exit_statuses::listed("sblimage-inspect", statusFailed) &&
              exit_statuses::listed("sblimage-inspect", statusError));


constexpr const sbl_option *longOptions = option_tables::inspectLong;

struct options {
    std::vector<const char *> files;
    const char *file = nullptr;  // the one being checked
    const char *key = nullptr;
    const char *sbl = nullptr;
    const char *decryptOut = nullptr;
    inspect_kind kind = inspect_kind::unknown;
    bool json = false;
    bool quiet = false;
    format_choice format = format_choice::automatic;
    const char *against = nullptr;  // IMAGE
    const char *erasedText = nullptr, *atText = nullptr;
    against_options compare;
};

// An offset in decimal or 0x-hex, the whole word.
std::optional<uint64_t> parse_offset(const char *text) {
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *p = hex ? text + 2 : text;
    if (*p == '\0') return std::nullopt;
    uint64_t v = 0;
    const uint64_t base = hex ? 16 : 10;
    for (; *p != '\0'; ++p) {
        const char c = *p;
        uint64_t d = 0;
        if (c >= '0' && c <= '9') d = static_cast<uint64_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = static_cast<uint64_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = static_cast<uint64_t>(c - 'A' + 10);
        else return std::nullopt;
        if (v > (UINT64_MAX - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// The byte --erased names: 0xNN, or any.
std::optional<erased_fill> parse_erased(const char *text) {
    if (std::strcmp(text, "any") == 0) return erased_fill{true, 0};
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || std::strlen(text) != 4)
        return std::nullopt;
    const std::optional<uint64_t> v = parse_offset(text);
    if (!v) return std::nullopt;
    return erased_fill{false, static_cast<uint8_t>(*v)};
}

// Writes text to standard error, after whatever standard output still holds,
// so that a report and an error keep their order in a shared stream.
void print_err(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// "error: NAME: what\n", the name escaped as the text report shows it.
void file_error(const char *name, const std::string &what) {
    print_err(inspect_msg::errorPrefix + escaped_text(name) + inspect_msg::nameSep + what + "\n");
}

int usage_error(const std::string &what) {
    print_err(inspect_msg::errorPrefix + what + inspect_msg::seeHelp);
    return statusError;
}

// Opens the regular file name with its identity in *id. Returns false after
// an error line.
bool open_file(const char *name, input_file *in, file_id *id) {
    if (status s = open_input(in, name); !s) {
        file_error(name, inspect_msg::cannotRead + s.reason);
        return false;
    }
    *id = in->id;
    return true;
}

// Reads up to limit bytes of the regular file name into *bytes, with its
// identity in *id. Returns false after an error line, also when there is not
// enough memory for the bytes.
bool read_file(const char *name, size_t limit, std::vector<uint8_t> *bytes, file_id *id) {
    input_file in;
    if (!open_file(name, &in, id)) return false;
    uint64_t want = static_cast<uint64_t>(in.size);
    if (want > limit) want = limit;
    status s;
    try {
        bytes->resize(static_cast<size_t>(want));
        s = read_exact(in, 0, *bytes);
    } catch (const std::bad_alloc &) {
        file_error(name, inspect_msg::noMemory);
        return false;
    }
    if (!s) file_error(name, inspect_msg::cannotRead + s.reason);
    return static_cast<bool>(s);
}

// Opens the image to check. No image the tool writes is larger than the
// blocked image of the largest application it takes; a larger file may be
// the text of one (the reader holds its decoded bytes to that). Returns
// false after an error line.
bool open_image(const char *name, format_choice choice, input_file *in, file_id *id) {
    if (!open_file(name, in, id)) return false;
    const uint64_t size = static_cast<uint64_t>(in->size);
    const uint64_t largest = static_cast<uint64_t>(blocked_image_size(maxAppSize));
    if (size <= largest) return true;
    image_format format = image_format::bin;
    if (status s = inspect_file_format(*in, choice, &format); !s) {
        file_error(name, inspect_msg::cannotRead + s.reason);
        return false;
    }
    if (format != image_format::bin) return true;
    file_error(name, inspect_msg::too_large(size, largest));
    return false;
}

// Writes text to standard output. Returns false after an error line.
bool print_out(const std::string &text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        print_err(std::string(inspect_msg::errorPrefix) + inspect_msg::standardOutput + std::strerror(errno) + "\n");
        return false;
    }
    return true;
}

// The output of --decrypt: opened before the image is read, so that a
// temporary file can take the decrypted blocks as they are checked; it is
// published only when every check holds and removed otherwise. A device or
// FIFO, written directly, gets its bytes only then, from a second reading
// in which each chunk must be the one checked.
struct decrypt_target {
    output_file out;
    status opened;
    bool streamed = false;  // written while checking
    inspect_sink sink;
    inspect_chunk_digests chunks;  // of the checked reading, when written directly
};

// Opens opt.decryptOut, never one of inputs; a failure is told only once the
// checks say the image would be written.
void open_target(const char *name, std::span<const file_id> inputs, decrypt_target *t) {
    t->opened = output_open(&t->out, name, output_kind::image, inputs);
    t->streamed = t->opened && t->out.writes_temporary();
    if (t->streamed) t->sink.out = &t->out;
}

// The error line of a failed reading of file ("error: FILE:LINE: why" for
// a record of a text file at fault). Returns statusError.
int read_error(const char *file, const status &s, const text_error *te = nullptr) {
    if (te != nullptr && te->line != 0 && s.reason == textRecordFault)
        print_err(inspect_msg::record_error(escaped_text(file), te->line, te->reason));
    else
        file_error(file, changed_while_read(s) ? s.reason : inspect_msg::cannotRead + s.reason);
    return statusError;
}

// Writes the decrypted image of a file whose every check holds to the open
// target name and publishes it. Returns the exit status, after an error line
// when it is not statusOk.
int publish_decrypted(const char *name, const char *file, const input_file &in,
                      image_format format, std::span<const uint8_t> keyFile, decrypt_target *t) {
    if (!t->opened) {
        file_error(name, std::string(t->opened.kind == fault::refused ? inspect_msg::refusedAsOutput
                                                                      : inspect_msg::cannotCreate) +
                             inspect_msg::nameSep + t->opened.reason);
        return statusError;
    }
    if (!t->streamed) {
        t->sink.out = &t->out;
        if (status s = inspect_replay(in, keyFile.first<keyMaterialSize>(), t->chunks, &t->sink,
                                      format);
            !s)
            return read_error(file, s);
    }
    status s = t->sink.written;
    if (s) s = output_finish(&t->out);
    if (!s) {
        file_error(name, inspect_msg::cannotWrite + s.reason);
        return statusError;  // the target goes and takes its temporary file with it
    }
    if (s = output_publish(&t->out); !s) {
        file_error(name, inspect_msg::cannotClose + s.reason);
        return statusError;
    }
    return statusOk;
}

// Checks --against and the options that go with it, and reads --erased and
// --at into the comparison. Returns -1 to go on, or the status to end the
// run with.
int check_against(options *opt) {
    if (opt->against == nullptr) {
        if (opt->erasedText == nullptr && opt->atText == nullptr) return -1;
        return usage_error(opt->erasedText != nullptr ? inspect_msg::erasedNeedsAgainst
                                                      : inspect_msg::atNeedsAgainst);
    }
    if (opt->against[0] == '\0') return usage_error(inspect_msg::againstNeedsName);
    if (opt->decryptOut != nullptr) return usage_error(inspect_msg::decryptAndAgainst);
    if (opt->erasedText != nullptr) {
        const std::optional<erased_fill> e = parse_erased(opt->erasedText);
        if (!e) return usage_error(inspect_msg::bad_erased(escaped_text(opt->erasedText)));
        opt->compare.erased = *e;
    }
    if (opt->atText != nullptr) {
        const std::optional<uint64_t> at = parse_offset(opt->atText);
        if (!at) return usage_error(inspect_msg::bad_at(escaped_text(opt->atText)));
        opt->compare.at = *at;
    }
    return -1;
}

// Checks the operands from argv[optind] on and the options that go
// together. Returns -1 to go on, or the status to end the run with.
int check_operands(int argc, char *argv[], int optind, options *opt) {
    if (argc == optind) return usage_error(inspect_msg::noFile);
    if (opt->decryptOut != nullptr && opt->decryptOut[0] == '\0')
        return usage_error(inspect_msg::decryptNeedsName);
    if (opt->decryptOut != nullptr && argc - optind > 1)
        return usage_error(inspect_msg::decryptTakesOne);
    if (opt->key != nullptr && opt->key[0] == '\0') return usage_error(inspect_msg::keyNeedsName);
    if (opt->sbl != nullptr && opt->sbl[0] == '\0') return usage_error(inspect_msg::sblNeedsName);
    opt->files.assign(argv + optind, argv + argc);
    if (inspect_kind_needs_key(opt->kind) && opt->key == nullptr)
        return usage_error(inspect_msg::type_needs_key(inspect_kind_name(opt->kind)));
    if (opt->decryptOut != nullptr && opt->key == nullptr)
        return usage_error(inspect_msg::decryptNeedsKey);
    return check_against(opt);
}

// The kinds --type takes, in the order the help lists them.
constexpr inspect_kind namedKinds[] = {
    inspect_kind::blocked,     inspect_kind::encrypted, inspect_kind::factory,
    inspect_kind::development, inspect_kind::no_key,    inspect_kind::key_file,
    inspect_kind::disable_secure, inspect_kind::application};

// The number of insertions, deletions and substitutions of one character
// that turn a into b.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j < row.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + change});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "unknown kind 'NAME', not one of blocked, ...; the nearest is 'KIND'", the
// nearest being the first kind within two edits of NAME, if any, that no
// other kind is nearer.
std::string unknown_kind(std::string_view name) {
    std::string text = inspect_msg::unknownKind + escaped_text(name) + inspect_msg::notOneOf;
    const char *nearest = nullptr;
    size_t best = 3;
    for (inspect_kind k : namedKinds) {
        const char *kindName = inspect_kind_name(k);
        if (k != namedKinds[0]) text += ", ";
        text += kindName;
        if (const size_t d = edit_distance(name, kindName); d < best) {
            best = d;
            nearest = kindName;
        }
    }
    if (nearest != nullptr) text += inspect_msg::nearest + std::string(nearest) + "'";
    return text;
}

// Parses the command line into *opt. Returns -1 to go on, or the status to
// end the run with.
int parse(int argc, char *argv[], options *opt) {
    sbl_getopt_state st;
    st.optind = 0;  // a scan from scratch: nothing kept from an earlier parse
    st.opterr = 0;
    for (;;) {
        int index = 0;
        int c = getopt_long_fn(argc, argv, option_tables::inspectShort, longOptions, &index, &st);
        if (c == -1) break;
        switch (c) {
            case 'k': opt->key = st.optarg; break;
            case 's': opt->sbl = st.optarg; break;
            case 'o': opt->decryptOut = st.optarg; break;
            case 'j': opt->json = true; break;
            case 'q': opt->quiet = true; break;
            case option_tables::optFormat: {
                const std::string_view f = st.optarg;
                if (f == "bin") opt->format = format_choice::bin;
                else if (f == "ihex") opt->format = format_choice::ihex;
                else if (f == "srec") opt->format = format_choice::srec;
                else return usage_error(inspect_msg::unknown_format(escaped_text(st.optarg)));
                break;
            }
            case option_tables::optAgainst: opt->against = st.optarg; break;
            case option_tables::optErased: opt->erasedText = st.optarg; break;
            case option_tables::optAt: opt->atText = st.optarg; break;
            case 't': {
                std::optional<inspect_kind> k = inspect_kind_from_name(st.optarg);
                if (!k) return usage_error(unknown_kind(st.optarg));
                opt->kind = *k;
                break;
            }
            case 'h': return print_out(inspect_msg::usage) ? statusOk : statusError;
            case 'V':
                return print_out(inspect_msg::version) ? statusOk
                                                                            : statusError;
            case ':':
                return usage_error(inspect_msg::needsArgument +
                                   escaped_text(argv[st.optind - 1]));
            default: {
                std::string name = st.optopt != 0
                                       ? std::string("-") + static_cast<char>(st.optopt)
                                       : std::string(argv[st.optind - 1]);
                return usage_error(inspect_msg::unknownOption +
                                   escaped_text(name.substr(0, name.find('='))));
            }
        }
    }
    return check_operands(argc, argv, st.optind, opt);
}

// The error line for an allocation that failed while name (null: no file
// yet) was being read or checked. Returns the status to end the run with.
int not_enough_memory(const char *name) {
    try {
        if (name != nullptr) {
            file_error(name, inspect_msg::noMemory);
            return statusError;
        }
    } catch (const std::bad_alloc &) {
        // Not even the line's own bytes: say it without the name.
    }
    print_err(std::string(inspect_msg::errorPrefix) + inspect_msg::noMemory + "\n");
    return statusError;
}

// The status of --decrypt after the report: the decrypted image written
// when it is an encrypted image whose every check holds.
int finish_decrypt(const options &opt, const inspect_report &report, const input_file &in,
                   std::span<const uint8_t> keyFile, decrypt_target *t) {
    const image_format format = report.format;
    if (report.kind != inspect_kind::encrypted) {
        file_error(opt.file,
                   inspect_msg::notEncrypted + escaped_text(opt.decryptOut) + inspect_msg::notWritten);
        return statusFailed;
    }
    if (!report.ok()) {
        file_error(opt.file, inspect_msg::checksFailed + escaped_text(opt.decryptOut) + inspect_msg::notWritten);
        return statusFailed;
    }
    return publish_decrypted(opt.decryptOut, opt.file, in, format, keyFile, t);
}

// Where the reports of a run go: one after another, a blank line between
// text reports; with --json and several files, one JSON array.
struct report_stream {
    bool json = false;
    bool array = false;  // several files with --json
    size_t printed = 0;
};

// Prints a report rendered as rs asks (JSON or text). Returns false after an
// error line.
bool print_rendered(report_stream *rs, const std::string &rendered) {
    // The separator before the report, then the report.
    std::string text;
    if (rs->json) {
        if (rs->array) text = rs->printed == 0 ? "[" : ",\n";
        text += rendered;
        if (rs->array) text.pop_back();  // the newline: the array's separator follows
    } else {
        if (rs->printed > 0) text = "\n";
        text += rendered;
    }
    ++rs->printed;
    return print_out(text);
}

// Prints the report of file. Returns false after an error line.
bool print_report(report_stream *rs, const inspect_report &report, const char *file) {
    return print_rendered(rs, rs->json ? inspect_render_json(report, file)
                                       : inspect_render_text(report, file));
}

// Ends the reports: the JSON array's closing bracket.
bool end_reports(const report_stream &rs) {
    if (!rs.array) return true;
    return print_out(rs.printed == 0 ? "[]\n" : "]\n");
}

// The key file and the SBL of a run, read once for every FILE.
struct run_inputs {
    // The bytes of the key file, and of the SBL (which may be one): wiped
    // when they go.
    wiped<std::vector<uint8_t>> key;
    wiped<std::vector<uint8_t>> sbl;
    file_id ids[3] = {};  // FILE, the key file, the SBL: never OUT
    std::optional<std::span<const uint8_t>> keyFile;
    std::optional<std::span<const uint8_t>> sblBytes;
};

// Reads the key file and the SBL given. Returns false after an error line.
bool read_inputs(const options &opt, run_inputs *ri) {
    if (opt.key != nullptr) {
        if (!read_file(opt.key, keyFileSize, &ri->key.value, &ri->ids[1])) return false;
        if (ri->key.value.size() < keyMaterialSize) {
            file_error(opt.key, inspect_msg::not_key_file(ri->key.value.size()));
            return false;
        }
        ri->keyFile = std::span<const uint8_t>(ri->key.value);
    }
    if (opt.sbl != nullptr) {
        if (!read_file(opt.sbl, sblRegionSize + 1, &ri->sbl.value, &ri->ids[2])) return false;
        if (ri->sbl.value.size() > sblRegionSize) {
            file_error(opt.sbl, inspect_msg::notSbl);
            return false;
        }
        ri->sblBytes = std::span<const uint8_t>(ri->sbl.value);
    }
    return true;
}

// Reads, checks and reports opt.file, in one reading through a buffer of
// fixed size; writes the decrypted image when asked. Returns the exit status.
int check_file(const options &opt, run_inputs *ri, report_stream *rs) {
    input_file in;
    if (!open_image(opt.file, opt.format, &in, &ri->ids[0])) return statusError;
    decrypt_target target;
    if (opt.decryptOut != nullptr) open_target(opt.decryptOut, ri->ids, &target);

    inspect_report report;
    inspect_request req;
    req.keyFile = ri->keyFile;
    req.forced = opt.kind;
    req.sbl = ri->sblBytes;
    req.hashFile = !opt.quiet;  // a quiet run shows no report: no SHA-256 of the file
    req.format = opt.format;
    text_error textError;
    req.textError = &textError;
    if (target.streamed) req.sink = &target.sink;
    // The digests of the chunks only for an output written after the checks.
    if (opt.decryptOut != nullptr && target.opened && !target.streamed)
        req.chunks = &target.chunks;
    // A quiet check with no output needs no digest of the bytes in order:
    // a large FILE (always a regular file here) may be read in ranges.
    req.anyOrder = opt.quiet && opt.decryptOut == nullptr;
    // A lease for the reading, where one can be had: a file another process
    // holds open for writing is not read at all, and one it opens meanwhile
    // ends the reading.
    read_lease lease;
    if (lease_take(in, &lease) == lease_result::writers) {
        file_error(opt.file, inspect_msg::openForWriting);
        return statusError;
    }
    req.lease = &lease;
    const status read = inspect_file(in, req, &report);
    lease_release(&lease);
    if (!read) return read_error(opt.file, read, &textError);
    if (!opt.quiet && !print_report(rs, report, opt.file)) return statusError;
    if (opt.decryptOut != nullptr) return finish_decrypt(opt, report, in, ri->key.value, &target);
    return report.ok() ? statusOk : statusFailed;
}

// Whether opt.file holds the image opened as image, whose report is
// imageReport, whose stamp was imageStamp when it was checked and whose
// lease (if one could be had) is imageLease: the file read once, the image
// read again in step with it. Returns the exit status.
int check_against_file(const options &opt, run_inputs *ri, report_stream *rs,
                       const input_file &image, read_lease *imageLease,
                       const inspect_report &imageReport, const file_stamp &imageStamp,
                       std::optional<std::span<const uint8_t>> decodedImage) {
    input_file in;
    file_id id;
    if (!open_file(opt.file, &in, &id)) return statusError;
    inspect_against against;
    against.image = &image;
    against.imageLease = imageLease;
    against.decoded = decodedImage;
    against_start(&against.compare, imageReport.kind, imageReport.decodedLength, opt.compare);
    inspect_request req;
    req.keyFile = ri->keyFile;  // a FILE that is an encrypted image shows its application
    req.hashFile = !opt.quiet;
    req.against = &against;
    req.format = opt.format;
    text_error textError;
    req.textError = &textError;
    // A lease on FILE for its reading, as for any FILE.
    read_lease lease;
    if (lease_take(in, &lease) == lease_result::writers) {
        file_error(opt.file, inspect_msg::openForWriting);
        return statusError;
    }
    req.lease = &lease;
    inspect_report report;
    const status read = inspect_file(in, req, &report);
    lease_release(&lease);
    if (!read)
        return against.imageRead ? read_error(opt.file, read, &textError)
                                 : read_error(opt.against, read);
    file_stamp now;
    if (status s = input_stamp(image, &now); !s) return read_error(opt.against, s);
    if (now != imageStamp) return read_error(opt.against, failure(fault::invalid, changedWhileRead));
    against_result r = against_finish(&against.compare, against_file_end(report));
    r.atAddress = report.format != image_format::bin;
    if (r.holds) {
        // The application it holds is the image's, whatever follows it.
        report.appSha256 = imageReport.appSha256;
        report.appSha256Why = imageReport.appSha256Why;
    }
    if (!opt.quiet) {
        const std::vector<std::string> sameApp = against_same_application(imageReport, report, r);
        if (!print_rendered(rs, rs->json ? inspect_render_json_against(report, opt.file, r,
                                                                       opt.against, sameApp)
                                         : inspect_render_text_against(report, opt.file, r,
                                                                       opt.against, sameApp)))
            return statusError;
    }
    return r.holds ? statusOk : statusFailed;
}

// --against: IMAGE checked and reported, then each FILE compared with it.
// Returns the worst of the statuses.
int check_against(options &opt, run_inputs *ri, report_stream *rs) {
    input_file image;
    if (!open_image(opt.against, opt.format, &image, &ri->ids[0])) return statusError;
    file_stamp stamp;
    if (status s = input_stamp(image, &stamp); !s) return read_error(opt.against, s);
    inspect_request req;
    req.keyFile = ri->keyFile;
    req.forced = opt.kind;
    req.sbl = ri->sblBytes;
    req.hashFile = true;  // a text image's decoding again must be the one checked
    req.format = opt.format;
    text_error textError;
    req.textError = &textError;
    // IMAGE's lease is held from its checks to the last comparison: one
    // state of it is checked and compared.
    read_lease lease;
    if (lease_take(image, &lease) == lease_result::writers) {
        file_error(opt.against, inspect_msg::openForWriting);
        return statusError;
    }
    req.lease = &lease;
    inspect_report imageReport;
    if (status s = inspect_file(image, req, &imageReport); !s)
        return read_error(opt.against, s, &textError);
    // An Intel HEX or S-record image is compared as its decoded bytes, held
    // in memory and checked to be those its report is of.
    wiped<std::vector<uint8_t>> decoded;
    std::optional<std::span<const uint8_t>> decodedImage;
    if (imageReport.format != image_format::bin) {
        if (status s = against_decode_image(image, imageReport.format, &decoded.value, &textError,
                                            &lease);
            !s)
            return read_error(opt.against, s, &textError);
        sha256_digest d{};
        if (status s = sha256_of(decoded.value, &d); !s) return read_error(opt.against, s);
        if (sha256_hex(d) != imageReport.decodedSha256)
            return read_error(opt.against, failure(fault::invalid, changedWhileRead));
        decodedImage = std::span<const uint8_t>(decoded.value);
    }
    if (!opt.quiet && !print_report(rs, imageReport, opt.against)) return statusError;
    if (!imageReport.ok()) {
        file_error(opt.against, imageReport.kind == inspect_kind::unknown
                                    ? "not an image of a known kind; no FILE compared with it"
                                    : "its own checks fail; no FILE compared with it");
        return statusFailed;
    }
    int worst = statusOk;
    for (const char *f : opt.files) {
        opt.file = f;
        const int rc =
            check_against_file(opt, ri, rs, image, &lease, imageReport, stamp, decodedImage);
        worst = std::max(worst, rc);
        if (rc == statusError && std::ferror(stdout)) return rc;
    }
    opt.file = nullptr;
    return worst;
}

// Checks every FILE. Returns the worst of their statuses.
int check_files(options &opt) {
    // Any file may turn out to be a key file or to carry key material: no
    // core dump from here on.
    process_protect_secrets();
    run_inputs ri;
    if (!read_inputs(opt, &ri)) return statusError;
    report_stream rs;
    rs.json = opt.json;
    rs.array = opt.json && (opt.files.size() > 1 || opt.against != nullptr);
    if (opt.against != nullptr) {
        const int rc = check_against(opt, &ri, &rs);
        if (rc == statusError && std::ferror(stdout)) return rc;
        if (!opt.quiet && !end_reports(rs)) return statusError;
        return rc;
    }
    int worst = statusOk;
    for (const char *f : opt.files) {
        opt.file = f;
        const int rc = check_file(opt, &ri, &rs);
        worst = std::max(worst, rc);
        if (rc == statusError && std::ferror(stdout)) return rc;  // no report can be printed
    }
    opt.file = nullptr;
    if (!opt.quiet && !end_reports(rs)) return statusError;
    return worst;
}

}  // namespace

int main(int argc, char *argv[]) {
    const program_args args = process_start(argc, argv);
    options opt;
    try {
        if (int rc = parse(args.argc, args.argv, &opt); rc >= 0) return rc;
        return check_files(opt);
    } catch (const std::bad_alloc &) {
        return not_enough_memory(opt.file);
    }
}
