// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// Fuzz target: the checker's threaded reading of a whole file against the
// reading in memory. The file is written to a memory file and read by
// inspect_file with one worker and with four, with the decrypted blocks
// written as they are checked (what -o does through a temporary file) and
// again by the second reading (what -o does for a device, after the
// checks): each report must be inspect_bytes' report of the same bytes, and
// each output the blocks inspect_decrypt gives. Input: a byte of choices
// (the kind to check as, whether the file is a built encrypted image, how
// many 65 KiB chunks of the pattern to add), a 16-bit key-file length and
// that many bytes, then for an arbitrary file its bytes, for a built one a
// 16-bit offset and a byte to change there and the application's bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "inspector/inspect.h"

namespace {

constexpr inspect_kind kKinds[] = {
    inspect_kind::unknown,     inspect_kind::blocked, inspect_kind::encrypted,
    inspect_kind::factory,     inspect_kind::development, inspect_kind::no_key,
    inspect_kind::key_file,    inspect_kind::disable_secure, inspect_kind::application,
};

// A memory file holding bytes, open as an input.
void memory_input(std::span<const uint8_t> bytes, input_file *in) {
    const int fd = memfd_create("fuzz-inspect", MFD_CLOEXEC);
    FUZZ_CHECK(fd != -1);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    in->fd = fd;
    in->size = static_cast<int64_t>(bytes.size());
}

// What an output of the checker holds once written, read back.
std::vector<uint8_t> read_back(const std::string &name) {
    std::vector<uint8_t> bytes;
    FILE *f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

std::string scratch() {
    static const std::string dir = [] {
        char d[] = "/tmp/sblimage-fuzz-inspect-XXXXXX";
        FUZZ_CHECK(mkdtemp(d) != nullptr);
        return std::string(d);
    }();
    return dir;
}

void check_file(std::span<const uint8_t> file, std::optional<std::span<const uint8_t>> keyFile,
                inspect_kind forced) {
    const inspect_report want = inspect_bytes(file, keyFile, forced);
    const std::string wantJson = inspect_render_json(want, "f");
    std::vector<uint8_t> decrypted;
    const bool keyed = keyFile && keyFile->size() >= keyMaterialSize;
    if (keyed) {
        decrypted.assign(file.begin(), file.end());
        const std::span<const uint8_t> d = inspect_decrypt(decrypted, keyFile->first<keyMaterialSize>());
        decrypted.resize(d.size());
    }
    input_file in;
    memory_input(file, &in);
    for (unsigned workers : {1u, 4u}) {
        const std::string name = scratch() + "/out" + std::to_string(workers);
        output_file out;
        FUZZ_CHECK(output_open(&out, name.c_str(), output_kind::image, {}));
        inspect_sink sink{&out, {}};
        inspect_chunk_digests chunks;
        inspect_request req;
        req.keyFile = keyFile;
        req.forced = forced;
        req.workers = workers;
        req.sink = &sink;
        req.chunks = &chunks;
        inspect_report got;
        FUZZ_CHECK(inspect_file(in, req, &got));
        FUZZ_CHECK(inspect_render_json(got, "f") == wantJson);
        FUZZ_CHECK(sink.written);
        FUZZ_CHECK(output_finish(&out));
        FUZZ_CHECK(output_publish(&out));
        // Written while checked: the decrypted blocks exactly when the pass
        // decrypts, nothing otherwise.
        const std::vector<uint8_t> streamed = read_back(name);
        FUZZ_CHECK(streamed.empty() || (keyed && streamed == decrypted));
        FUZZ_CHECK(chunks.size() == (file.size() / blockBytes * blockBytes +
                                     inspectChunkBlocks * blockBytes - 1) /
                                        (inspectChunkBlocks * blockBytes));
        // The second reading, as -o to a device takes it.
        if (keyed) {
            output_file again;
            FUZZ_CHECK(output_open(&again, name.c_str(), output_kind::image, {}));
            inspect_sink second{&again, {}};
            FUZZ_CHECK(inspect_replay(in, keyFile->first<keyMaterialSize>(), chunks, &second));
            FUZZ_CHECK(second.written && output_finish(&again) && output_publish(&again));
            FUZZ_CHECK(read_back(name) == decrypted);
        }
        // Without the hash: the same report, its SHA-256 and the
        // application's digest left empty.
        req.sink = nullptr;
        req.chunks = nullptr;
        req.hashFile = false;
        inspect_report unhashed;
        FUZZ_CHECK(inspect_file(in, req, &unhashed));
        FUZZ_CHECK(unhashed.sha256.empty() && unhashed.appSha256.empty());
        unhashed.sha256 = got.sha256;
        unhashed.appSha256 = got.appSha256;
        unhashed.appSha256Why = got.appSha256Why;
        FUZZ_CHECK(inspect_render_json(unhashed, "f") == wantJson);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_CHECK(fuzz::quiet() != nullptr);
    FUZZ_CHECK(fuzz::memory_file() != nullptr);
    FUZZ_CHECK(!scratch().empty());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader in{std::span<const uint8_t>(data, size)};
    const uint32_t choice = in.u8();
    const std::span<const uint8_t> keyFile = in.bytes(in.u16() % 300);
    const inspect_kind forced = kKinds[choice % 9];
    const size_t extraChunks = choice / 64;  // 0 .. 3 chunks more
    const std::optional<std::span<const uint8_t>> key =
        keyFile.empty() ? std::nullopt : std::optional<std::span<const uint8_t>>(keyFile);
    if ((choice / 16 & 1) == 0) {
        std::vector<uint8_t> file(in.rest.begin(), in.rest.end());
        for (size_t i = 0; i < extraChunks * inspectChunkBlocks * blockBytes; ++i)
            file.push_back(static_cast<uint8_t>(i * 131u + 7u));
        check_file(file, key, forced);
        return 0;
    }
    // A built encrypted image (one byte of it changed, maybe), several
    // chunks long where asked.
    const size_t offset = in.u16();
    const uint8_t change = static_cast<uint8_t>(in.u8());
    if (keyFile.size() < keyMaterialSize) return 0;
    const std::vector<uint8_t> app =
        fuzz::application(in.rest, extraChunks * inspectChunkBlocks * blockDataBytes + 300);
    const std::optional<std::vector<uint8_t>> img = fuzz::blocked_build(app);
    if (!img) return 0;
    uint32_t k[4];
    fuzz::derive_key(keyFile, k);
    std::vector<uint8_t> enc = *img;
    encrypt_blocks(enc, k);
    if (offset < enc.size()) enc[offset] ^= change;
    check_file(enc, key, forced);
    return 0;
}
