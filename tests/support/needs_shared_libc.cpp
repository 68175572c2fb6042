// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// A program that calls the C library's functions that need its shared parts
// at run time even in a static program: the name service, dlopen and
// iconv. Linked as the programs are, its link must fail; it is never run.
#include <dlfcn.h>
#include <iconv.h>
#include <pwd.h>

int main() {
    const passwd *user = getpwnam("root");
    void *library = dlopen("libm.so.6", RTLD_NOW);
    const iconv_t convert = iconv_open("UTF-8", "ISO-8859-1");
    return user != nullptr && library != nullptr && convert != reinterpret_cast<iconv_t>(-1);
}
