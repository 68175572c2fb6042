// Images are built in the output's own file where it is a regular file, and
// in memory for a device or a FIFO: the same bytes, progress and statuses
// either way, and a full disk is an error before anything is under the
// destination's name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::RunOptions;
using testutil::RunResult;

// A folder with an application, a key pair and sbl_nfc.bin, where the tool
// runs.
struct Workspace {
    testutil::TempDir dir;
    Bytes app = testutil::make_app(300000 + 37);
    Workspace() {
        testutil::write_file(dir.file("app.bin"), app);
        testutil::write_file(dir.file("sbl_nfc.bin"), testutil::pattern(5000, 9));
        RunResult r = tool({"-g", "key.bin"});
        EXPECT_TRUE(testutil::exists(dir.file("key.bin"))) << r.err;
    }
    RunResult tool(std::vector<std::string> args, RunOptions opt = {}) const {
        return testutil::run_tool(args, opt.in(dir.path()));
    }
};

// Every kind of build, with the output as the last argument.
const std::vector<std::vector<std::string>> builds = {
    {"app.bin"},
    {"-e", "key.bin", "app.bin"},
    {"-f", "key.bin", "app.bin"},
    {"-d", "key.bin", "app.bin"},
};

std::vector<std::string> with_output(std::vector<std::string> args, const std::string &out) {
    args.push_back(out);
    return args;
}

TEST(MappedOutput, DevicesAndFifosGetTheBytesOfTheMappedFile) {
    Workspace w;
    ASSERT_EQ(mkfifo(w.dir.file("fifo").c_str(), 0600), 0);
    for (const auto &args : builds) {
        SCOPED_TRACE(args[0]);
        RunResult file = w.tool(with_output(args, "out.bin"));
        ASSERT_EQ(file.status, 0) << file.err;
        const Bytes image = testutil::read_file(w.dir.file("out.bin"));
        if (args.size() == 1) {
            EXPECT_EQ(image, testutil::ref_blocked(w.app));
        }

        RunResult null = w.tool(with_output(args, "/dev/null"));
        EXPECT_EQ(null.status, 0) << null.err;
        EXPECT_EQ(null.out, file.out);

        // A reader is there before the tool opens the FIFO.
        const int rd = open(w.dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(rd, -1) << std::strerror(errno);
        ASSERT_EQ(fcntl(rd, F_SETFL, 0), 0);
        Bytes got;
        std::atomic<bool> done{false};
        // Reads until the tool has exited and its end is drained: a read of
        // nothing before then means no writer yet, or none for a moment.
        std::thread reader([rd, &got, &done] {
            uint8_t buf[65536];
            for (;;) {
                const bool last = done.load();
                ssize_t n = read(rd, buf, sizeof buf);
                if (n > 0) {
                    got.insert(got.end(), buf, buf + n);
                } else if (n == 0 || errno != EINTR) {
                    if (last) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
        RunResult fifo = w.tool(with_output(args, "fifo"), RunOptions().within(20));
        done = true;
        reader.join();
        close(rd);
        EXPECT_EQ(fifo.status, 0) << fifo.err;
        EXPECT_EQ(fifo.out, file.out);
        EXPECT_EQ(got, image);
    }
}

// A small file system of its own, mounted for the test when it may be.
class SmallDisk {
public:
    explicit SmallDisk(const std::string &where) : path_(where) {
        fs::create_directory(path_);
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

TEST(MappedOutput, AFullDiskIsAWriteErrorWithNothingUnderTheName) {
    Workspace w;
    const Bytes big = testutil::make_app(3 << 20);
    testutil::write_file(w.dir.file("app.bin"), big);
    SmallDisk disk(w.dir.file("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of 1 MiB can be mounted here: " << disk.why();
    const Bytes old = testutil::pattern(10, 4);
    testutil::write_file(w.dir.file("disk/old.bin"), old);
    for (const auto &args : builds) {
        SCOPED_TRACE(args[0]);
        RunResult ref = w.tool(with_output(args, "ref.bin"));
        ASSERT_EQ(ref.status, 0) << ref.err;
        for (const std::string name : {"disk/out.bin", "disk/old.bin"}) {
            RunResult r = w.tool(with_output(args, name));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "ERROR: Can't write output file " + name +
                                 ": No space left on device\n");
            // The build went as far as it would have with a write.
            EXPECT_EQ(r.out, ref.out);
            EXPECT_FALSE(testutil::exists(w.dir.file("disk/out.bin")));
            EXPECT_EQ(testutil::read_file(w.dir.file("disk/old.bin")), old);
            size_t entries = 0;
            for (const auto &e : fs::directory_iterator(w.dir.file("disk"))) {
                (void)e;
                ++entries;
            }
            EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
        }
    }
}

}  // namespace
