// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The comparison of a file with an image: fed in chunks of two sizes it
// gives one result, and that result agrees with a byte-by-byte comparison
// written here apart from the library's (differing bytes, key material
// left out of factory and development images, the first difference, the
// erased tail, a file that ends early).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "inspector/against.h"
#include "fuzz_support.h"

namespace {

constexpr inspect_kind kKinds[] = {
    inspect_kind::blocked,  inspect_kind::encrypted,      inspect_kind::factory,
    inspect_kind::development, inspect_kind::no_key,      inspect_kind::key_file,
    inspect_kind::disable_secure, inspect_kind::application, inspect_kind::unknown,
};

bool same_result(const against_result &a, const against_result &b) {
    return a.relation == b.relation && a.holds == b.holds && a.erasedBytes == b.erasedBytes &&
           a.endsAt == b.endsAt && a.bytesDiffering == b.bytesDiffering &&
           a.keyMaterialDiffers == b.keyMaterialDiffers && a.first.has_value() == b.first.has_value() &&
           (!a.first || (a.first->offset == b.first->offset && a.first->place == b.first->place)) &&
           a.sblRegionDiffers == b.sblRegionDiffers && a.modeWordDiffers == b.modeWordDiffers;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader in{std::span<const uint8_t>(data, size)};
    const uint32_t choice = in.u8();
    const uint8_t fill = static_cast<uint8_t>(in.u8());
    const size_t imageLen = in.u16();
    const uint64_t at = in.u16() % 512;
    const inspect_kind kind = kKinds[choice % 9];
    against_options opt;
    opt.at = at;
    opt.erased = {(choice & 0x10) != 0, fill};
    const std::span<const uint8_t> image = in.bytes(imageLen);
    const std::span<const uint8_t> file = in.rest;

    const against_result r = against_bytes(image, kind, file, opt, 1 + (choice >> 5) * 97);
    FUZZ_CHECK(same_result(r, against_bytes(image, kind, file, opt)));

    // The same comparison byte by byte.
    const bool keyed = kind == inspect_kind::factory || kind == inspect_kind::development;
    uint64_t differing = 0;
    bool keyDiffers = false;
    std::optional<uint64_t> first;
    const std::span<const uint8_t> from =
        at < file.size() ? file.subspan(static_cast<size_t>(at)) : std::span<const uint8_t>{};
    for (size_t i = 0; i < image.size() && i < from.size(); ++i) {
        if (image[i] == from[i]) continue;
        if (keyed && i >= 512 && i < 576) {
            keyDiffers = true;
            continue;
        }
        ++differing;
        if (!first) first = i;
    }
    for (size_t i = image.size(); i < from.size(); ++i) {
        if (opt.erased.any || from[i] == fill) continue;
        ++differing;
        if (!first) first = i;
    }
    FUZZ_CHECK(r.bytesDiffering == differing);
    FUZZ_CHECK(r.keyMaterialDiffers == keyDiffers);
    FUZZ_CHECK(r.first.has_value() == first.has_value());
    if (first && *first < image.size()) {
        const uint64_t named = kind == inspect_kind::encrypted ? *first / 260 * 260 : *first;
        FUZZ_CHECK(r.first->offset == named);
    } else if (first) {
        FUZZ_CHECK(r.first->offset == *first);
    }
    const bool shortFile = from.size() < image.size();
    FUZZ_CHECK(r.endsAt.has_value() == shortFile);
    if (shortFile) FUZZ_CHECK(*r.endsAt == from.size());
    FUZZ_CHECK(r.erasedBytes == (shortFile ? 0 : from.size() - image.size()));
    const bool differs = differing > 0 || keyDiffers;
    FUZZ_CHECK((r.relation == against_relation::differs) == differs);
    FUZZ_CHECK(r.holds == (!differs && !shortFile));
    FUZZ_CHECK((r.relation == against_relation::same) ==
               (!differs && !shortFile && from.size() == image.size()));
    // Key material is never placed, whatever differs there.
    const std::string text = against_render_text(r, "f", "i");
    FUZZ_CHECK(text.starts_with("against i"));
    if (keyed && r.first) FUZZ_CHECK(r.first->offset < 512 || r.first->offset >= 576);
    return 0;
}
