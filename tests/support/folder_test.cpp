// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
#include "support/folder_test.h"

#include <filesystem>
#include <iterator>

namespace testutil {

size_t FolderTest::entries() const {
    namespace fs = std::filesystem;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), {}));
}

}  // namespace testutil
