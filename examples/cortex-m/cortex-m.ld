/* SPDX-FileCopyrightText: 2026 The sblimage developers */
/* SPDX-License-Identifier: MIT OR Apache-2.0 */
/*
 * A Cortex-M0+ with 64 KiB of flash at 0x08000000 and 8 KiB of RAM. The
 * SBL takes the first 8 KiB of flash; the application is linked to run
 * at 0x08002000, where the factory and development images put it.
 */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x08002000, LENGTH = 56K
    RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 8K
}

ENTRY(reset_handler)

SECTIONS
{
    /* Byte 0 of the image: the vector table, then the application header
       at byte 192. */
    .text : {
        KEEP(*(.vectors))
        INCLUDE app_header.ld
        *(.text*)
        *(.rodata*)
        . = ALIGN(4);
    } > FLASH

    .data : {
        __data_start = .;
        *(.data*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM

    __stack_top = ORIGIN(RAM) + LENGTH(RAM);

    /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
