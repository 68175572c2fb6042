// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The messages of sblimage-provision, as it prints them: the usage text,
// the version line, the command line's errors, those of the checks made
// before anything is written, and the progress lines. Its error lines are
// "sblimage-provision: " and a reason; why one device failed is put
// together where it is found (provision.cpp).
#ifndef SBLIMAGE_PROVISION_MESSAGES_H
#define SBLIMAGE_PROVISION_MESSAGES_H

namespace provision_msg {

inline constexpr const char programName[] = "sblimage-provision";

inline constexpr const char usage[] =
    "Usage: sblimage-provision [--development] [--jobs=N] [--station=NAME] [--quiet]\n"
    "                          DEVICES APP SBL OUTDIR\n"
    "       sblimage-provision --update [--jobs=N] [--station=NAME] [--quiet]\n"
    "                          DEVICES APP OUTDIR\n"
    "Makes for every device ID of DEVICES (one a line; blank lines and # comments\n"
    "allowed) the folder OUTDIR/ID with a key pair made once (key.bin and\n"
    "key.bin_dis_sec) and the factory image factory.bin of APP and SBL; records\n"
    "each image in OUTDIR/manifest.jsonl.\n"
    "\n"
    "  --development     development images (development.bin) instead\n"
    "  --update          update images (update.bin): APP encrypted under each\n"
    "                    device's existing key\n"
    "  --jobs=N          devices made at once (default: the CPUs this run may use)\n"
    "  --station=NAME    the station the manifest names (default: the host name)\n"
    "  -q, --quiet       print only errors\n"
    "  -h, --help        print this help\n"
    "  -V, --version     print the version\n"
    "\n"
    "Exit status: 0 every device done, 1 a device failed, 2 a usage, DEVICES or\n"
    "input error (nothing done), 3 the manifest could not be written.\n";
inline constexpr const char version[] = "sblimage-provision " SBLIMAGE_VERSION "\n";
inline constexpr const char tryHelp[] = "Try 'sblimage-provision --help'.\n";

// The command line's errors.
inline constexpr const char jobsRange[] = "--jobs takes a number from 1 to 1024, not '";
inline constexpr const char jobsRangeEnd[] = "'";
inline constexpr const char stationText[] = "--station takes 1 to 64 printable ASCII characters";
inline constexpr const char needsArgument[] = "option requires an argument: ";
inline constexpr const char unknownOption[] = "unknown option: ";
inline constexpr const char developmentAndUpdate[] =
    "--development and --update do not go together";
inline constexpr const char updateOperands[] = "--update takes DEVICES APP OUTDIR";
inline constexpr const char operands[] = "DEVICES APP SBL OUTDIR are needed";

// The checks made before anything is written, after the input's name.
inline constexpr const char noDeviceId[] = ": no device ID in it";
inline constexpr const char noHeader[] = ": no application header at byte 192";
inline constexpr const char versionNotSet[] = ": the firmware version in its header is not set";
// After the SBL's name and size.
inline constexpr const char sblTooShort[] =
    " bytes, fewer than 768: the fill after it would cover the key material and the mode word";
inline constexpr const char devNull[] = "the null device: ";

inline constexpr const char noMemory[] = "not enough memory";
inline constexpr const char manifestFailed[] =
    "the manifest could not be written: no further device was started";

// Standard error's progress: on a terminal one line, redrawn and cleared;
// else a line per device ("ID: what").
inline constexpr const char progressLine[] = "\r%zu of %zu devices done, %zu failed";
inline constexpr const char clearLine[] =
    "\r                                                            \r";
inline constexpr const char deviceLine[] = "%s: %s\n";

}  // namespace provision_msg

#endif
