// Writing outputs.
#include "image_output.h"

build_status write_output_unpublished(output_file *out, std::span<const uint8_t> data) {
    status s = output_write(out, data);
    if (s) s = output_finish(out);
    if (s) return build_ok();
    output_discard(out);
    return build_failed(build_fault::write_output, out->name, s.reason);
}

build_status publish_output(output_file *out) {
    const std::string name = out->name;
    if (status s = output_publish(out); !s)
        return build_failed(build_fault::close_output, name, s.reason);
    return build_ok();
}

build_status write_output(output_file *out, std::span<const uint8_t> data) {
    build_status s = write_output_unpublished(out, data);
    return s ? publish_output(out) : s;
}
