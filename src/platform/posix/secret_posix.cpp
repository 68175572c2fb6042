// Wiping secrets with the C library's store that is never optimised away.
#include <string.h>

#include "secret.h"

void wipe(std::span<uint8_t> bytes) {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}
