// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Wiping secrets: stores the compiler may not leave out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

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

// The one holder of secret bytes: a value (a key, a key block, the bytes of
// a key file) that is overwritten with zeros when the holder goes. It cannot
// be copied, so no second copy outlives the wipe. T is a plain value
// (std::array, a struct of words) or a std::vector of plain values, whose
// elements are wiped before the vector frees them.
template <typename T>
struct wiped {
    T value{};

    wiped() = default;
    wiped(const wiped &) = delete;
    wiped &operator=(const wiped &) = delete;
    ~wiped() { clear(); }

    // Wipes the value now (a vector keeps its length, all zeros).
    void clear() {
        if constexpr (requires { value.data(); value.size(); })
            wipe_all(value);
        else {
            static_assert(std::is_trivially_copyable_v<T>, "wiped<T> holds plain values");
            wipe(std::span<uint8_t>(reinterpret_cast<uint8_t *>(&value), sizeof value));
        }
    }
};
