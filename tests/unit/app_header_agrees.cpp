// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The firmware's declaration of the application header and the tool's own
// constants name the same bytes and values: this file does not compile when
// they part.
#include <sblimage/app_header.h>

#include <cstddef>

#include "format/img_header.h"

static_assert(SBLIMAGE_APP_HEADER_OFFSET == offsetHeader);
static_assert(SBLIMAGE_APP_HEADER_SIZE == headerSize);
static_assert(sizeof(sblimage_app_header_t) == headerSize);
static_assert(SBLIMAGE_APP_HEADER_MARKER == IMG_HEADER_MARKER);

static_assert(SBLIMAGE_IMG_NORMAL == IMG_NORMAL);
static_assert(SBLIMAGE_IMG_EN_SEC == IMG_EN_SEC);
static_assert(SBLIMAGE_IMG_DIS_SEC == IMG_DIS_SEC);

static_assert(offsetof(sblimage_app_header_t, header_marker) == hdrHeaderMarker);
static_assert(offsetof(sblimage_app_header_t, img_type) == hdrImgType);
static_assert(offsetof(sblimage_app_header_t, crc_len) == hdrCrcLen);
static_assert(offsetof(sblimage_app_header_t, crc_value) == hdrCrcValue);
static_assert(offsetof(sblimage_app_header_t, userFmwrVersion) == hdrUserFmwrVersion);
static_assert(offsetof(sblimage_app_header_t, userFmwrRevision) == hdrUserFmwrRevision);
static_assert(SBLIMAGE_APP_HEADER_OFFSET + offsetof(sblimage_app_header_t, crc_value) == offsetCrc);
