/* SPDX-FileCopyrightText: 2026 The sblimage developers */
/* SPDX-License-Identifier: MIT-0 */
/*
 * sblimage/app_header.h: the application header, as the firmware declares it.
 *
 * Every application image carries this 24-byte header at byte 192 of the
 * image, right after a Cortex-M vector table of 48 words (48 x 4 = 192
 * bytes). The firmware defines one instance in the section ".app_header",
 * and its linker script places that section at byte 192 of the image (see
 * app_header.ld, installed with this package). The firmware sets the marker
 * and the version; sblimage fills in img_type, crc_len and crc_value when it
 * builds the image, so the firmware leaves them 0:
 *
 *     __attribute__((section(".app_header"), used))
 *     const sblimage_app_header_t app_header = SBLIMAGE_APP_HEADER_INIT(1, 2, 3);
 *
 * On disk every field is a little-endian 32-bit word; the struct matches
 * those bytes only on a little-endian target (every Cortex-M build is), and
 * this header refuses to compile for a big-endian one.
 *
 * Usable from C11 and C++11 on.
 */
#ifndef SBLIMAGE_APP_HEADER_H
#define SBLIMAGE_APP_HEADER_H

#include <stddef.h>
#include <stdint.h>

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "sblimage/app_header.h: the header's words are little-endian; this target is not"
#endif

/* Byte offset of the header in the application image. */
#define SBLIMAGE_APP_HEADER_OFFSET 192u
/* Length of the header in bytes. */
#define SBLIMAGE_APP_HEADER_SIZE 24u
/* header_marker: without it the image is refused. */
#define SBLIMAGE_APP_HEADER_MARKER 0xFEEDA5A5u

/* img_type values: an application image (the tool writes this one), a key
 * file and a disable-secure file. */
#define SBLIMAGE_IMG_NORMAL 0u
#define SBLIMAGE_IMG_EN_SEC 192u
#define SBLIMAGE_IMG_DIS_SEC 193u

/* userFmwrVersion holds major << 16 | minor; userFmwrRevision the revision.
 * Version and revision must not both be 0 nor both 0xFFFFFFFF: the tool
 * refuses such an image as one whose version was never set. */
#define SBLIMAGE_APP_VERSION(major, minor) \
    ((((uint32_t)(major) & 0xFFFFu) << 16) | ((uint32_t)(minor) & 0xFFFFu))

typedef struct sblimage_app_header {
    uint32_t header_marker;    /* byte 192: SBLIMAGE_APP_HEADER_MARKER */
    uint32_t img_type;         /* byte 196: written by the tool (0) */
    uint32_t crc_len;          /* byte 200: written by the tool */
    uint32_t crc_value;        /* byte 204: written by the tool */
    uint32_t userFmwrVersion;  /* byte 208: SBLIMAGE_APP_VERSION(major, minor) */
    uint32_t userFmwrRevision; /* byte 212: revision; its low 16 bits are shown */
} sblimage_app_header_t;

/* An initializer for the firmware's header: marker and version set, the
 * fields the tool writes left 0. */
#define SBLIMAGE_APP_HEADER_INIT(major, minor, revision)                       \
    {                                                                          \
        SBLIMAGE_APP_HEADER_MARKER, SBLIMAGE_IMG_NORMAL, 0u, 0u,               \
            SBLIMAGE_APP_VERSION(major, minor), (uint32_t)(revision)           \
    }

#ifdef __cplusplus
#define SBLIMAGE_APP_HEADER_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SBLIMAGE_APP_HEADER_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

SBLIMAGE_APP_HEADER_ASSERT(sizeof(sblimage_app_header_t) == SBLIMAGE_APP_HEADER_SIZE,
                           "the application header is 24 bytes");
SBLIMAGE_APP_HEADER_ASSERT(offsetof(sblimage_app_header_t, header_marker) == 0,
                           "header_marker is at byte 192");
SBLIMAGE_APP_HEADER_ASSERT(offsetof(sblimage_app_header_t, img_type) == 4,
                           "img_type is at byte 196");
SBLIMAGE_APP_HEADER_ASSERT(offsetof(sblimage_app_header_t, crc_len) == 8,
                           "crc_len is at byte 200");
SBLIMAGE_APP_HEADER_ASSERT(offsetof(sblimage_app_header_t, crc_value) == 12,
                           "crc_value is at byte 204");
SBLIMAGE_APP_HEADER_ASSERT(offsetof(sblimage_app_header_t, userFmwrVersion) == 16,
                           "userFmwrVersion is at byte 208");
SBLIMAGE_APP_HEADER_ASSERT(offsetof(sblimage_app_header_t, userFmwrRevision) == 20,
                           "userFmwrRevision is at byte 212");

#endif /* SBLIMAGE_APP_HEADER_H */
