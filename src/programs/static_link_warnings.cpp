// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// Linked into every statically linked program. The C library marks its
// name-service functions and dlopen with a link warning, since in a static
// program they load its shared parts at run time; iconv_open does the same
// (its conversions are shared modules) but carries no warning. This gives it
// one: the linker prints the text of a section named .gnu.warning.SYMBOL
// wherever SYMBOL is referenced, and the programs' link treats warnings as
// errors. The section is not copied into the program.

[[gnu::used, gnu::section(".gnu.warning.iconv_open")]] static const char iconvOpenWarning[] =
    "Using 'iconv_open' in statically linked applications requires at runtime the shared "
    "libraries from the glibc version used for linking";
