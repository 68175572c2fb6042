// Run context of one invocation and the entry points of the builds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "fileio.h"
#include "img_header.h"

typedef struct _Tov_Img_creator {
    int32_t imageType;              // 1: header at byte 192, the only layout
    output_file outFile;            // output of the blocked build
    const char *outFileName;        // borrowed from argv
    FILE *factorySBL;               // unused
    const char *factorySBLName;     // unused: the SBL is always "sbl_nfc.bin"
    const char *encryptionKeyName;  // file named to -f / -d, borrowed from argv
    input_file plainFile;           // input of the blocked build
    const char *plainFileName;      // borrowed from argv
    uint32_t key[4];                // XXTEA key derived from a key file
    int32_t encrypt;                // 1 after a valid -e
    int32_t factoryImageCreate;     // 0 blocked; 1 factory; 2 no key; 3 development
    uint8_t *imgBuf;                // finished blocked image for the encryption step
    int32_t imgSz;                  // length of imgBuf
    std::vector<file_id> optionFiles; // every file read by -e, -f and -d: never an output
} TOV_IMG_CREATROR_T;

inline constexpr int SBLVersionMajor = 1;
inline constexpr int SBLVersionMinor = 0;
inline constexpr size_t sblRegionSize = 8192;
inline constexpr size_t blockData = 256;
inline constexpr size_t blockSize = 260;
// Largest application whose blocked image still fits the signed 32-bit imgSz.
inline constexpr int64_t maxAppSize = 2114445312;
inline constexpr uint32_t factoryModeWord = 0x43218765u;
inline constexpr uint32_t devModeWord = 0xF00D5BADu;
inline constexpr size_t keyMaterialOffset = 512;
inline constexpr size_t keyMaterialSize = 64;
inline constexpr size_t modeWordOffset = 764;

// Command line (cmdparse.cpp). Returns 0 to go on, -1 to stop the run.
int parse_cmd_line(int argc, char *argv[], TOV_IMG_CREATROR_T *imgCtrl);
void print_help(const char *argv0);
void print_version();

// Opens the input and creates the output of the blocked build.
// Returns 0, 9 (input or output cannot be opened) or 22 (empty input name).
int validateParams(TOV_IMG_CREATROR_T *pImgCtrl);
// Closes plainFile, and discards outFile unless it was committed.
void cleanup(TOV_IMG_CREATROR_T *pImgCtrl);

// Whether an application of size bytes fits an image (at most maxAppSize);
// otherwise prints "ERROR: Application file NAME is too large ..." and
// returns false.
bool app_size_fits(const char *name, int64_t size);

// Blocked build: plainFile into outFile, encrypted when encrypt is 1.
// Returns 0 on success, 1 on failure (the output is then left as it was).
int GenAndInsertCrcImage(TOV_IMG_CREATROR_T *imgCtrl);

// Size of the blocked image for an application of size bytes: 260 per
// started 256-byte block.
inline int64_t blocked_image_size(int64_t size) { return (size + 255) / 256 * 260; }

// Completes a blocked image in memory: img holds the application's bytes in
// 256-byte slots at 260k, 0xFF in the slots past them (the trailers may hold
// anything), and size is the application's length. Verifies and completes
// the header, stores the whole-image CRC and every block trailer, printing
// progress on out and failures on err.
// Returns 0, or 1 when the header fails verification (img then unchanged but
// for crc_value).
int blocked_image_complete(std::span<uint8_t> img, int64_t size, FILE *out, FILE *err);

// Whole-image CRC of a blocked image of at least one 260-byte block: the
// data bytes of every block, bytes 204..207 left out.
uint32_t blocked_image_crc(std::span<const uint8_t> img);

// CRC of a factory-style application: bytes [0, crcLen) less 204..207;
// the caller guarantees 208 <= crcLen <= app.size().
uint32_t factory_app_crc(std::span<const uint8_t> app, uint32_t crcLen);

// Completes the header of an application buffer of img_len bytes (a multiple
// of 256) whose first size bytes came from the file: fills the rest with
// 0xFF, writes crc_len and img_type, and stores the CRC over [0, crc_len)
// without bytes 204..207. Returns 0, or 1 when the header fails verification.
int GenAndInsertCrcBinaryArray(uint8_t *fData, int32_t size, int32_t img_len);
int factory_app_complete(std::span<uint8_t> app, size_t size, FILE *out, FILE *err);

// Completes a factory-style image in memory. image is sblRegionSize + A bytes
// (A a multiple of 256) and holds the application's appSize bytes at 8192.
// Prints the SBL lines, places the SBL, fills the rest of the SBL region and
// the application's tail with 0xFF, places keyMaterial and the mode word for
// mode 1 (factory) and 3 (development), and completes the application's
// header. Returns 0, or 1 when the application's header fails verification.
int factory_image_assemble(std::span<uint8_t> image, size_t appSize,
                           std::span<const uint8_t> sbl,
                           std::span<const uint8_t> keyMaterial, int32_t mode, FILE *out,
                           FILE *err);

// Factory branch: builds the factory or development image. Returns 0, -1
// (a file cannot be opened or is refused) or 1 (the build failed).
int createFactoryImage(TOV_IMG_CREATROR_T *imgCtrl);
