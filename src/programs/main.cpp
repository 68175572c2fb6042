// Entry point: banner, command line, one build, close, exit status.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fileio.h"
#include "process.h"
#include "cmdparse.h"
#include "img_creator.h"
#include "insert_crclen.h"

namespace {

int run(int argc, char *argv[]) {
    std::printf("Secondary Boot Loader Image Creator Utility v%d.%d\r\n", 1, 0);
    TOV_IMG_CREATROR_T imgCtrl{};
    if (parse_cmd_line(argc, argv, &imgCtrl) != 0) return -1;

    int returnValue;
    if (imgCtrl.factoryImageCreate != MODE_BLOCKED) {
        returnValue = createFactoryImage(&imgCtrl);
    } else {
        returnValue = validateParams(&imgCtrl);
        if (returnValue == 0) {
            returnValue = GenAndInsertCrcImage(&imgCtrl);
            close_input(&imgCtrl.plainFile);
        }
    }
    cleanup(&imgCtrl);
    return returnValue;
}

}  // namespace

int main(int argc, char *argv[]) {
    process_start();
    const int returnValue = run(argc, argv);
    // The progress lines are part of what the run reports: a failure to
    // write them is said, though the files written stand as they are.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        std::fprintf(stderr, "ERROR: Can't write standard output: %s\n", std::strerror(errno));
    return returnValue;
}
