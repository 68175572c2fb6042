// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// A fixture for the in-process tests of files: a temporary folder of the
// test's own, and what is in it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "support/testutil.h"

namespace testutil {

class FolderTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string file(const std::string &name) const { return dir.file(name); }
    // How many entries the folder has: whatever a step left behind shows.
    size_t entries() const;
};

}  // namespace testutil
