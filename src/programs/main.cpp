// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Entry point: banner, command line, one build, close, exit status.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "programs/cmdparse.h"
#include "platform/fileio.h"
#include "builders/img_creator.h"
#include "builders/insert_crclen.h"
#include "programs/messages.h"
#include "platform/process.h"

namespace {

int run(int argc, char *argv[]) {
    std::printf(msg::banner, toolVersionMajor, toolVersionMinor);
    TOV_IMG_CREATROR_T imgCtrl{};
    int stopStatus = -1;
    if (parse_cmd_line(argc, argv, &imgCtrl, &stopStatus) != 0) {
        report_failure(imgCtrl.error);
        return stopStatus;
    }

    imgCtrl.progress = stdout;
    int returnValue;
    if (imgCtrl.factoryImageCreate != factory_mode::blocked) {
        returnValue = createFactoryImage(&imgCtrl);
    } else {
        returnValue = validateParams(&imgCtrl);
        if (returnValue == 0) returnValue = GenAndInsertCrcImage(&imgCtrl);
    }
    report_failure(imgCtrl.error);
    cleanup(&imgCtrl);
    return returnValue;
}

}  // namespace

int main(int argc, char *argv[]) {
    const program_args args = process_start(argc, argv);
    const int returnValue = run(args.argc, args.argv);
    // The progress lines are part of what the run reports: a failure to
    // write them is said, though the files written stand as they are.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        std::fprintf(stderr, msg::stdout_failed, std::strerror(errno));
    return returnValue;
}
