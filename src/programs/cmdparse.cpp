// Option table and command-line parsing.
#include <cstdio>
#include <string>

#include "fileio.h"
#include "process.h"
#include "getopt_port.h"
#include "cmdparse.h"
#include "img_creator.h"
#include "img_encrypt.h"

namespace {

// glibc's getopt_long where the C library is glibc, ours (which behaves and
// speaks the same) elsewhere.
#if defined(__GLIBC__) && !defined(SBLIMAGE_OWN_GETOPT)
constexpr auto getopt_long_fn = &sbl_getopt_long_glibc;
#else
constexpr auto getopt_long_fn = &sbl_getopt_long;
#endif

const sbl_option long_options[] = {
    {"generate-key", sbl_required_argument, nullptr, 'g'},
    {"factory-image-create", sbl_required_argument, nullptr, 'f'},
    {"dev-image-create", sbl_required_argument, nullptr, 'd'},
    {"version", sbl_no_argument, nullptr, 'v'},
    {"encrypt", sbl_required_argument, nullptr, 'e'},
    {"help", sbl_no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

const char usage_text[] =
    "Usage: %s [options] <input_file> <output_file>\r\n"
    "\r\n"
    "Options:\r\n"
    "    --version or -v                       : Prints version of the tool\r\n"
    "    --help or -h                          : Prints this help message\r\n"
    "    --encrypt=<keyfile> or -e<keyfile>    : Encrypt image using the given key.\r\n"
    "    --factory-image-create <key file name> or -f <key file name>\r\n"
    "    --dev-image-create <key file name> or -d <key file name>\r\n"
    "          :Generates and outputs key file under <key file name>'\r\n"
    "          :Expects SBL binary under the name 'sbl_nfc.bin'\r\n"
    "          :Generates a CRC for given <input_file>\r\n"
    "          :Outputs SBL + key + <input_file> with CRC under <output_file>\r\n"
    "    --generate-key or -g                  : Generate key for encryption\r\n"
    "    <input_file> Input binary image file\r\n"
    "    <output_file> Output file to which the image/key be written to\r\n";

// -f and -d: a file of exactly 256 bytes is a key file (mode 1 or 3); any
// other file selects the image without key material (mode 2).
int handle_factory(const char *name, bool development, TOV_IMG_CREATROR_T *imgCtrl) {
    imgCtrl->encryptionKeyName = name;
    input_file in;
    if (status s = open_input(&in, name); !s) {
        std::fprintf(err_stream(), "ERROR OPEN [%s]: %s\r\n", name, s.reason.c_str());
        return -1;
    }
    const int64_t size = in.size;
    const file_id id = in.id;
    imgCtrl->optionFiles.push_back(id);
    if (size == static_cast<int64_t>(keyFileSize)) {
        imgCtrl->factoryImageCreate = development ? MODE_DEVELOPMENT : MODE_FACTORY;
        imgCtrl->imageType = 1;
    } else {
        imgCtrl->factoryImageCreate = MODE_NO_KEY;
    }
    return 0;
}

int names_missing(const char *argv0) {
    std::fputs("ERROR: Input and output file names must be provided\r\n", err_stream());
    print_help(argv0);
    return -1;
}

}  // namespace

void print_help(const char *argv0) { std::fprintf(err_stream(), usage_text, argv0); }

void print_version() {
    std::fprintf(err_stream(), "Version: %d.%d (built on %s %s)\r\n", 1, 0, __DATE__, __TIME__);
}

int parse_cmd_line(int argc, char *argv[], TOV_IMG_CREATROR_T *imgCtrl) {
    *imgCtrl = TOV_IMG_CREATROR_T{};
    sbl_getopt_state st;
    st.optind = 0;  // full re-initialisation of the parser for this argument vector
    for (;;) {
        int option_index = 0;
        std::fflush(stdout);  // the banner comes before the parser's diagnostics
        int c = getopt_long_fn(argc, argv, "g:e:f:d:vh", long_options, &option_index, &st);
        if (c == -1) break;
        switch (c) {
            case 'v':
                print_version();
                return -1;
            case 'g':
                return handle_generate_key(st.optarg, imgCtrl);
            case 'e':
                if (handle_encrypt(st.optarg, imgCtrl) != 0) return -1;
                break;
            case 'f':
            case 'd':
                if (handle_factory(st.optarg, c == 'd', imgCtrl) != 0) return -1;
                break;
            default:  // 'h', or '?' after the parser's own diagnostic
                print_help(argv[0]);
                return -1;
        }
    }

    const int k = argc - st.optind;
    if (k == 0 || k > 2) return names_missing(argv[0]);
    if (imgCtrl->factoryImageCreate == MODE_NO_KEY && k == 1) {
        // -f app.bin out.bin: the -f argument is the application itself.
        imgCtrl->plainFileName = imgCtrl->encryptionKeyName;
        imgCtrl->outFileName = argv[st.optind];
    } else {
        if (k != 2) return names_missing(argv[0]);
        imgCtrl->plainFileName = argv[st.optind];
        imgCtrl->outFileName = argv[st.optind + 1];
    }
    imgCtrl->imageType = 1;
    return 0;
}
