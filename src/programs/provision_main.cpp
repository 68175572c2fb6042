// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Entry point of sblimage-provision.
#include <cstdio>

#include "platform/process.h"
#include "programs/provision.h"

int main(int argc, char *argv[]) {
    const program_args args = process_start(argc, argv);
    const int status = provision_main(args.argc, args.argv);
    std::fflush(stderr);
    return status;
}
