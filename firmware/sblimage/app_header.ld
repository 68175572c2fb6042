/* SPDX-FileCopyrightText: 2026 The sblimage developers */
/* SPDX-License-Identifier: MIT-0 */
/*
 * app_header.ld: places the application header (the section ".app_header",
 * one sblimage_app_header_t from <sblimage/app_header.h>) at byte 192 of
 * the image, right after the 48-word vector table.
 *
 * INCLUDE it inside the output section that starts the image, right after
 * the vector table, so that byte 0 of that section is byte 0 of the image
 * that objcopy -O binary writes:
 *
 *     .text : {
 *         KEEP(*(.vectors))
 *         INCLUDE app_header.ld
 *         *(.text*)
 *         ...
 *     } > FLASH
 *
 * The linker fails when the vector table is longer than 192 bytes (the
 * location counter cannot move back) or when the section does not hold
 * exactly one 24-byte header.
 */
. = 192;
__app_header_start = .;
KEEP(*(.app_header))
__app_header_end = .;
ASSERT(__app_header_end - __app_header_start == 24,
       "the .app_header section must hold exactly one 24-byte application header");
