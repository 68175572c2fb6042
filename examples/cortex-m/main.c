/* SPDX-FileCopyrightText: 2026 The sblimage developers */
/* SPDX-License-Identifier: MIT OR Apache-2.0 */
/*
 * A minimal Cortex-M0+ application: the 48-word vector table, the
 * application header right after it, and a main that counts forever.
 */
#include <stdint.h>

#include <sblimage/app_header.h>

/* Version 1.2, revision 3: shown by sblimage as "version    = 1.2.3". */
__attribute__((section(".app_header"), used))
const sblimage_app_header_t app_header = SBLIMAGE_APP_HEADER_INIT(1, 2, 3);

extern uint32_t __stack_top, __data_start, __data_end, __data_load, __bss_start, __bss_end;

void reset_handler(void);
void default_handler(void);
int main(void);

volatile uint32_t ticks;

void default_handler(void) {
    for (;;) {
    }
}

void reset_handler(void) {
    const uint32_t *src = &__data_load;
    for (uint32_t *dst = &__data_start; dst < &__data_end; ++dst) *dst = *src++;
    for (uint32_t *dst = &__bss_start; dst < &__bss_end; ++dst) *dst = 0;
    (void)main();
    for (;;) {
    }
}

int main(void) {
    for (;;) ++ticks;
}

/* 16 system exceptions and 32 interrupts: 48 words, 192 bytes. Word 0 is
 * the initial stack pointer, word 1 the reset handler. */
typedef void (*vector_t)(void);

__attribute__((section(".vectors"), used))
const vector_t vectors[48] = {
    (vector_t)(uintptr_t)&__stack_top, reset_handler,
    default_handler, default_handler, default_handler, default_handler,
    default_handler, default_handler, default_handler, default_handler,
    default_handler, default_handler, default_handler, default_handler,
    default_handler, default_handler, default_handler, default_handler,
    default_handler, default_handler, default_handler, default_handler,
    default_handler, default_handler, default_handler, default_handler,
    default_handler, default_handler, default_handler, default_handler,
    default_handler, default_handler, default_handler, default_handler,
    default_handler, default_handler, default_handler, default_handler,
    default_handler, default_handler, default_handler, default_handler,
    default_handler, default_handler, default_handler, default_handler,
    default_handler, default_handler,
};
_Static_assert(sizeof vectors == SBLIMAGE_APP_HEADER_OFFSET,
               "the vector table ends where the application header begins");
