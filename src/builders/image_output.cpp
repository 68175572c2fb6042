// Writing outputs and reporting their failures.
#include "image_output.h"

#include <cstdio>

#include "process.h"

bool write_output_unpublished(output_file *out, std::span<const uint8_t> data) {
    status s = output_write(out, data);
    if (s) s = output_finish(out);
    if (s) return true;
    output_discard(out);
    std::fprintf(err_stream(), "ERROR: Can't write output file %s: %s\n", out->name.c_str(),
                 s.reason.c_str());
    return false;
}

bool write_output(output_file *out, std::span<const uint8_t> data) {
    if (!write_output_unpublished(out, data)) return false;
    if (status s = output_publish(out); !s) {
        std::fprintf(err_stream(), "ERROR: Can't close output file %s: %s\n", out->name.c_str(),
                     s.reason.c_str());
        return false;
    }
    return true;
}
