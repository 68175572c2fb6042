// The parts of the file layer that are the same on every system: owning
// inputs and outputs, exact reads on top of read_upto, and the refusal of
// outputs that are inputs or the run's own streams.
#include <algorithm>
#include <string>

#include "fileio_common.h"

namespace {

std::string ended_early(uint64_t got, uint64_t want) {
    return "file ended after " + std::to_string(got) + " of " + std::to_string(want) + " bytes";
}

}  // namespace

bool same_file(const file_id &a, const file_id &b) {
    return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino;
}

const char *refusal(const forbidden_files &f, const file_id &id) {
    if (std::any_of(f.inputs.begin(), f.inputs.end(),
                    [&id](const file_id &in) { return same_file(in, id); }))
        return "it is also an input of this run";
    if (same_file(f.stdStreams[0], id)) return "it is also the standard output of this run";
    if (same_file(f.stdStreams[1], id)) return "it is also the standard error of this run";
    return nullptr;
}

input_file::input_file(input_file &&other) noexcept { *this = std::move(other); }

input_file &input_file::operator=(input_file &&other) noexcept {
    if (this != &other) {
        close_input(this);
        fd = other.fd;
        size = other.size;
        id = other.id;
        other.fd = -1;
    }
    return *this;
}

input_file::~input_file() { close_input(this); }

output_file::output_file(output_file &&other) noexcept { *this = std::move(other); }

output_file &output_file::operator=(output_file &&other) noexcept {
    if (this != &other) {
        output_discard(this);
        name = std::move(other.name);
        temp = std::move(other.temp);
        fd = other.fd;
        slot = other.slot;
        finalMode = other.finalMode;
        other.temp.clear();
        other.fd = -1;
        other.slot = -1;
    }
    return *this;
}

output_file::~output_file() { output_discard(this); }

status read_exact(const input_file &in, uint64_t offset, std::span<uint8_t> buf) {
    size_t got = 0;
    status s = read_upto(in, offset, buf, &got);
    if (s && got < buf.size()) return failure(fault::io, ended_early(got, buf.size()));
    return s;
}
