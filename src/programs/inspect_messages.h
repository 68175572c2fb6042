// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Every message of sblimage-inspect, as it prints it: the usage text, the
// version line and the pieces of its error lines ("error: NAME: what").
// The reports themselves are the inspector's (inspect_render.cpp).
#ifndef SBLIMAGE_INSPECT_MESSAGES_H
#define SBLIMAGE_INSPECT_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace inspect_msg {

inline constexpr const char usage[] =
    "Usage: sblimage-inspect [options] FILE...\n"
    "Shows what each FILE holds (blocked, encrypted, factory, development or key-less\n"
    "image, key file, disable-secure file, application not yet built) and verifies\n"
    "everything that can be verified, with the file's SHA-256 and key fingerprint.\n"
    "\n"
    "  -k, --key=KEYFILE     key file of an encrypted image, a disable-secure file, or\n"
    "                        the key material of a factory or development image\n"
    "  -s, --sbl=SBLFILE     the SBL the SBL region of a factory-style image must hold\n"
    "  -t, --type=KIND       check FILE as KIND: blocked, encrypted, factory, development,\n"
    "                        no-key, key, disable-secure, application (default: found\n"
    "                        from the content)\n"
    "  -j, --json            print the report as one JSON object (an array of them for\n"
    "                        several FILEs)\n"
    "  -o, --decrypt=OUT     write the decrypted blocked image of an encrypted FILE to OUT\n"
    "      --format=FORMAT   read every FILE as bin, ihex (Intel HEX) or srec (S-record)\n"
    "                        (default: text when its first line is a record of one)\n"
    "      --against=IMAGE   check IMAGE, then whether each FILE (a read-back dump or\n"
    "                        another image) holds it; the first difference is named in\n"
    "                        IMAGE's layout\n"
    "      --erased=BYTE     what may follow IMAGE in FILE: 0xNN, or any (default 0xff)\n"
    "      --at=OFFSET       compare IMAGE at OFFSET of FILE (decimal or 0x-hex)\n"
    "  -q, --quiet           print no report; the exit status tells\n"
    "  -h, --help            print this help\n"
    "  -V, --version         print the version\n"
    "\n"
    "Exit status: 0 every check holds, 1 a check failed or the kind is unknown,\n"
    "2 usage error or a file that cannot be read or written; the worst of every FILE.\n"
    "With --against: 0 IMAGE's checks hold and every FILE holds it, 1 otherwise.\n";
inline constexpr const char version[] = "sblimage-inspect " SBLIMAGE_VERSION "\n";

inline constexpr const char errorPrefix[] = "error: ";
inline constexpr const char nameSep[] = ": ";
inline constexpr const char seeHelp[] = " (see sblimage-inspect --help)\n";
inline constexpr const char standardOutput[] = "standard output: ";

inline constexpr const char cannotRead[] = "cannot read: ";
inline constexpr const char cannotWrite[] = "cannot write: ";
inline constexpr const char cannotClose[] = "cannot close: ";
inline constexpr const char cannotCreate[] = "cannot create";
inline constexpr const char refusedAsOutput[] = "refused as output";
inline constexpr const char noMemory[] = "not enough memory";
inline constexpr const char notEncrypted[] = "not an encrypted image; ";
inline constexpr const char checksFailed[] = "checks failed; ";
inline constexpr const char openForWriting[] = "open for writing by another process";
inline constexpr const char notWritten[] = " not written";
inline constexpr const char notSbl[] = "not an SBL: more than the 8192 bytes of the SBL region";

inline constexpr const char noFile[] = "no FILE given";
inline constexpr const char decryptNeedsName[] = "--decrypt needs a file name";
inline constexpr const char decryptTakesOne[] = "--decrypt takes one FILE";
inline constexpr const char keyNeedsName[] = "--key needs a file name";
inline constexpr const char sblNeedsName[] = "--sbl needs a file name";
inline constexpr const char decryptNeedsKey[] = "--decrypt needs --key";
inline constexpr const char erasedNeedsAgainst[] = "--erased needs --against";
inline constexpr const char atNeedsAgainst[] = "--at needs --against";
inline constexpr const char againstNeedsName[] = "--against needs a file name";
inline constexpr const char decryptAndAgainst[] = "--decrypt and --against do not go together";
inline constexpr const char needsArgument[] = "option requires an argument: ";
inline constexpr const char unknownOption[] = "unknown option: ";
inline constexpr const char unknownKind[] = "unknown kind '";
inline constexpr const char notOneOf[] = "', not one of ";
inline constexpr const char nearest[] = "; the nearest is '";

// "cannot read: too large for any image: SIZE bytes, the limit is LIMIT"
inline std::string too_large(uint64_t size, uint64_t limit) {
    return std::string(cannotRead) + "too large for any image: " + std::to_string(size) +
           " bytes, the limit is " + std::to_string(limit);
}

// "--type KIND needs --key"
inline std::string type_needs_key(const char *kind) {
    return std::string("--type ") + kind + " needs --key";
}

// "--erased takes 0xNN or any, not 'TEXT'", TEXT escaped
inline std::string bad_erased(const std::string &text) {
    return "--erased takes 0xNN or any, not '" + text + "'";
}

// "--at takes a decimal or 0x-hex offset, not 'TEXT'", TEXT escaped
inline std::string bad_at(const std::string &text) {
    return "--at takes a decimal or 0x-hex offset, not '" + text + "'";
}

// "unknown format 'TEXT': bin, ihex or srec", TEXT escaped
inline std::string unknown_format(const std::string &text) {
    return "unknown format '" + text + "': bin, ihex or srec";
}

// "error: NAME:LINE: why\n", the line of a text file's record at fault
inline std::string record_error(const std::string &name, uint64_t line, const std::string &why) {
    return std::string(errorPrefix) + name + ":" + std::to_string(line) + nameSep + why + "\n";
}

// "not a key file: SIZE bytes, a key needs 64"
inline std::string not_key_file(size_t size) {
    return "not a key file: " + std::to_string(size) + " bytes, a key needs 64";
}

}  // namespace inspect_msg

#endif
