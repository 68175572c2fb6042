// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Writing outputs.
#include "builders/image_output.h"

build_status write_output_unpublished(output_file *out, std::span<const uint8_t> data) {
    status s = output_write(out, data);
    if (s) s = output_finish(out);
    if (s) return build_ok();
    output_discard(out);
    return build_failed(build_fault::write_output, out->destination(), s.reason);
}

build_status publish_output(output_file *out, bool syncFolder) {
    const std::string name = out->destination();
    if (status s = output_publish(out, syncFolder); !s)
        return build_failed(build_fault::close_output, name, s.reason);
    return build_ok();
}

build_status write_output(output_file *out, std::span<const uint8_t> data) {
    build_status s = write_output_unpublished(out, data);
    return s ? publish_output(out) : s;
}

bool image_target_make(image_target *target, output_file *out, size_t size) {
    target->reserved = success();
    if (out->writes_temporary() && size < imageWriteFrom) {
        const status s = target->buf.map_output(*out, size);
        if (s) return true;
        if (s.kind == fault::io) target->reserved = s;
    }
    return target->buf.allocate(size);
}

build_status write_image(output_file *out, image_target *target, bool syncFolder) {
    const bool mapped = target->buf.maps_output();
    const std::span<const uint8_t> bytes = target->buf.bytes();
    status s = target->reserved;
    if (s && mapped) s = target->buf.release();
    if (s && !mapped) {
        const build_status w = write_output_unpublished(out, bytes);
        return w ? publish_output(out, syncFolder) : w;
    }
    if (s) s = output_finish(out);
    if (s) return publish_output(out, syncFolder);
    output_discard(out);
    return build_failed(build_fault::write_output, out->destination(), s.reason);
}
