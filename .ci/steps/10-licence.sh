#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Every file of the repository names its copyright holder and licence, in
# its own first lines or in .reuse/dep5, and every licence named has its
# text in LICENSES/: reuse lint says so.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

need_packages reuse:reuse

section "Licences (reuse lint)"
reuse --version
reuse lint
