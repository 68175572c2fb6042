// Wiping secrets: stores the compiler may not leave out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Overwrites bytes with zeros before their memory is released or reused.
void wipe(std::span<uint8_t> bytes);

// The same for any array of plain words (keys, key blocks).
template <typename T, size_t N>
void wipe(T (&words)[N]) {
    wipe(std::span<uint8_t>(reinterpret_cast<uint8_t *>(words), sizeof words));
}
template <typename Container>
void wipe_all(Container &c) {
    wipe(std::span<uint8_t>(reinterpret_cast<uint8_t *>(c.data()),
                            c.size() * sizeof(*c.data())));
}
