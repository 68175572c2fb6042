#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Each seed is small; the 16-bit tail length at the front of the blocked and
factory inputs lets a seed of a few hundred bytes stand for an application
larger than 32 KiB.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def app(size, version=(1 << 16) | 2, revision=3, marker=0xFEEDA5A5):
    state = 0x1234567 ^ size
    data = bytearray()
    for _ in range(size):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        data.append(state >> 16 & 0xFF)
    header = struct.pack("<6I", marker, 0, 0, 0, version, revision)
    data[192:216] = header[: max(0, min(24, size - 192))]
    return bytes(data[:size])


def blocked(tail, application):
    return struct.pack("<H", tail) + application


def factory(mode, application, tail, sbl):
    key = bytes(range(64))
    return struct.pack("<BHH", mode, len(application), tail) + key + application + sbl


def blocked_image(application):
    """The blocked image of application, as the build writes it."""
    padded = bytearray(application + b"\xff" * (-len(application) % 256))
    padded[196:204] = struct.pack("<2I", 0, min(len(padded), 32768))
    blocks = [padded[i : i + 256] for i in range(0, len(padded), 256)]
    crc = zlib.crc32(blocks[0][208:], zlib.crc32(blocks[0][:204]))
    for b in blocks[1:]:
        crc = zlib.crc32(b, crc)
    blocks[0][204:208] = struct.pack("<I", crc)
    return b"".join(bytes(b) + struct.pack("<I", zlib.crc32(b)) for b in blocks)


def xxtea_encode(data, key):
    """XXTEA of data (a whole number of little-endian words) under key."""
    v = list(struct.unpack("<%dI" % (len(data) // 4), data))
    n, total, z, m = len(v), 0, v[-1], 0xFFFFFFFF
    for _ in range(6 + 52 // n):
        total = (total + 0x9E3779B9) & m
        e = total >> 2 & 3
        for p in range(n):
            y = v[(p + 1) % n]
            mx = (((z >> 5) ^ (y << 2 & m)) + ((y >> 3) ^ (z << 4 & m))) ^ ((total ^ y) + (key[(p & 3) ^ e] ^ z))
            v[p] = (v[p] + mx) & m
            z = v[p]
    return struct.pack("<%dI" % n, *v)


def derive(material):
    w = struct.unpack("<16I", material)
    return [w[4 * i] ^ w[4 * i + 1] ^ w[4 * i + 2] for i in range(4)]


def key_block(img_type, seed):
    words = bytearray(app(256) if seed == 0 else bytes((i * seed + 7) & 0xFF for i in range(256)))
    words[192:216] = struct.pack("<6I", 0xFEEDA5A5, img_type, 0, 0, 0, 0)
    return bytes(words)


def factory_image(mode, application, sbl, material):
    region = bytearray(sbl + b"\xff" * (8192 - len(sbl)))
    if mode in (1, 3):
        region[512:576] = material
        region[764:768] = struct.pack("<I", 0x43218765 if mode == 1 else 0xF00D5BAD)
    padded = bytearray(application + b"\xff" * (-len(application) % 256))
    crc_len = min(len(padded), 32768)
    padded[196:204] = struct.pack("<2I", 0, crc_len)
    crc = zlib.crc32(padded[208:crc_len], zlib.crc32(padded[:204]))
    padded[204:208] = struct.pack("<I", crc)
    return bytes(region + padded)


def inspect_file(data, key=None, forced=0, name=b"image.bin"):
    """A seed of the inspector's arbitrary-file half; forced chooses the
    kind to check it as: 0 blocked, 1 encrypted, 2 factory, 3 development,
    4 no-key, 5 key, 6 disable-secure (plus 8: under the key)."""
    key = key or b""
    return struct.pack("<BB", 0, len(name)) + name + struct.pack("<BH", forced, len(key)) + key + data


def inspect_build(build, *fields):
    """A seed of the inspector's built-image half: build 0 blocked, 1
    encrypted, 2 factory, 3 development, 4 no-key."""
    return struct.pack("<B", 2 * build + 1) + b"".join(fields)


KEY = bytes(range(64))
ENCRYPTED = b"".join(
    xxtea_encode(b, derive(KEY)) for b in (lambda i: [i[k : k + 260] for k in range(0, len(i), 260)])(blocked_image(app(600)))
)
# A factory image whose SBL is a blocked image, one application byte damaged:
# most of its trailers hold, and blocks 1 and 2 hold the key material.
FACTORY_BLOCKED_SBL_BAD = bytearray(factory_image(1, app(256), blocked_image(app(7000)), KEY))
FACTORY_BLOCKED_SBL_BAD[8192 + 100] ^= 0x10
FACTORY_BLOCKED_SBL_BAD = bytes(FACTORY_BLOCKED_SBL_BAD)
KEY_FILE = key_block(192, 0)
DIS_SEC = xxtea_encode(key_block(193, 5), derive(KEY_FILE[:64]))


def ihex(rtype, offset, data=b""):
    b = bytes([len(data), offset >> 8 & 0xFF, offset & 0xFF, rtype]) + bytes(data)
    return (":" + b.hex().upper() + "%02X" % (-sum(b) & 0xFF) + "\n").encode()


def srec(rtype, abytes, addr, data=b""):
    b = bytes([abytes + len(data) + 1]) + addr.to_bytes(abytes, "big") + bytes(data)
    return ("S%d" % rtype + b.hex().upper() + "%02X" % (0xFF - (sum(b) & 0xFF)) + "\n").encode()


IHEX_END = ihex(1, 0)
S9 = srec(9, 2, 0)


def text_layout(control, addr, layout, image):
    return bytes([control]) + struct.pack("<HHH", addr & 0xFFFF, addr >> 16, len(image)) + layout + image


SEEDS = {
    "blocked": {
        "app300": blocked(0, app(300)),
        "app256_tail40000": blocked(40000, app(256)),
        "app210_header_cut": blocked(0, app(210)),
        "empty": blocked(0, b""),
        "bad_marker": blocked(0, app(512, marker=0x12345678)),
        "erased_version": blocked(0, app(256, 0xFFFFFFFF, 0xFFFFFFFF)),
    },
    "header": {
        "valid216": app(216),
        "valid256": app(256),
        "cut209": app(209),
        "short100": app(100),
        "version_unset": app(256, 0, 0),
        "empty": b"",
    },
    "factory": {
        "factory_sbl600": factory(0, app(300), 0, bytes([0x11]) * 600),
        "dev_sbl800_tail40000": factory(2, app(256), 40000, bytes([0x22]) * 800),
        "nokey_no_sbl": factory(1, app(1000), 0, b""),
        "bad_marker": factory(0, app(512, marker=0), 0, bytes([0x33]) * 100),
        "sbl8192": factory(0, app(256), 0, bytes([0x44]) * 8192),
        "sbl_too_large8193": factory(0, app(256), 0, bytes([0x55]) * 8193),
    },
    "report": {
        "file_blocked": inspect_file(blocked_image(app(300)), forced=0),
        "file_encrypted": inspect_file(ENCRYPTED, KEY, forced=1 + 8),
        "file_factory": inspect_file(factory_image(1, app(256), bytes([0x11]) * 900, KEY), KEY, forced=2 + 8),
        "file_development": inspect_file(factory_image(3, app(300), b"", KEY), forced=3),
        "file_no_key": inspect_file(factory_image(2, app(256), bytes([0x22]) * 600, KEY), forced=4),
        "file_key": inspect_file(KEY_FILE, forced=5),
        "file_disable_secure": inspect_file(DIS_SEC, KEY_FILE, forced=6 + 8),
        "file_empty": inspect_file(b"", b"\x01" * 10, forced=6 + 8),
        "file_factory_blocked_sbl_bad_app": inspect_file(FACTORY_BLOCKED_SBL_BAD, KEY, forced=0),
        "file_factory_blocked_sbl_bad_app_enc": inspect_file(FACTORY_BLOCKED_SBL_BAD, KEY, forced=1 + 8),
        "build_blocked": inspect_build(0, struct.pack("<H", 0), KEY, app(300)),
        "build_blocked_tail40000": inspect_build(0, struct.pack("<H", 40000), KEY, app(256)),
        "build_encrypted": inspect_build(1, struct.pack("<H", 0), KEY, app(600)),
        "build_factory": inspect_build(2, struct.pack("<HH", 300, 0), KEY, app(300), bytes([0x11]) * 600),
        "build_factory_blocked_sbl": inspect_build(2, struct.pack("<HH", 300, 0), KEY, app(300), blocked_image(app(31 * 256))),
        "build_development": inspect_build(3, struct.pack("<HH", 256, 40000), KEY, app(256), bytes([0x22]) * 800),
        "build_no_key": inspect_build(4, struct.pack("<HH", 512, 0), KEY, app(512), bytes([0x33]) * 1000),
    },
    "against": {
        # choice, erased byte, image length, at; the image, then the file.
        "blocked_erased_tail": bytes([0, 0xFF]) + struct.pack("<HH", 520, 0) + blocked_image(app(300))
        + blocked_image(app(300)) + b"\xff" * 300,
        "factory_key_differs": bytes([2, 0xFF]) + struct.pack("<HH", 1024, 0) + bytes(range(256)) * 4
        + bytes(range(256)) * 2 + b"\x07" + bytes(range(1, 256)) + bytes(range(256)),
        "encrypted_at_short": bytes([1 | 0x20, 0]) + struct.pack("<HH", 1040, 16) + ENCRYPTED[:1040]
        + b"\x00" * 16 + ENCRYPTED[:700],
        "any_tail": bytes([4 | 0x10, 0]) + struct.pack("<HH", 300, 0) + app(300) + app(300) + b"junk",
    },
    "text": {
        "ihex_linear_across_64k": b"\x00" + ihex(4, 0, b"\x08\x00") + ihex(0, 0xFFF8, app(16)) + ihex(0, 8, app(8))
        + ihex(5, 0, b"\x08\x00\x01\x00") + IHEX_END,
        "ihex_segment_wrap": b"\x00" + ihex(2, 0, b"\x10\x00") + ihex(0, 0xFFFC, app(8)) + ihex(3, 0, b"\x10\x00\x00\x10")
        + ihex(4, 0, b"\x00\x02") + ihex(0, 4, app(4)) + IHEX_END,
        "ihex_out_of_order_crlf": b"\x00" + (ihex(0, 0x40, app(16)) + ihex(0, 0, app(32)) + b"\n" + IHEX_END).replace(b"\n", b"\r\n"),
        "ihex_overlap": b"\x00" + ihex(0, 0, app(16)) + ihex(0, 8, app(4)) + IHEX_END,
        "srec_mixed_counted": b"\x02" + srec(0, 2, 0, b"hdr") + srec(1, 2, 0xFFF0, app(16)) + srec(2, 3, 0x10000, app(8))
        + srec(3, 4, 0x10008, app(4)) + srec(5, 2, 3) + srec(8, 3, 0x10000),
        "srec_gap_no_fill": b"\x06" + srec(1, 2, 0, app(4)) + srec(1, 2, 8, app(4)) + S9,
        "srec_bad_checksum": b"\x02" + srec(1, 2, 0, app(4))[:-3] + b"00\n" + S9,
        "write_ihex": text_layout(0x03 | 0x08, 0x0800FFF0, bytes([0x83, 0x47, 0x05, 0xC1]), app(700)),
        "write_srec_reversed": text_layout(0x01 | 0x04, 0xFFF0, bytes([0x3F, 0x44, 0x02]), app(500)),
    },
    # A byte of choices (kind, built or not, extra chunks), the key file,
    # then the file, or an offset and a byte to change and the application.
    "inspect_file": {
        "file_encrypted": bytes([2]) + struct.pack("<H", len(KEY)) + KEY + ENCRYPTED,
        "file_blocked_two_chunks": bytes([64]) + struct.pack("<H", 0) + blocked_image(app(300)),
        "built_encrypted": bytes([16]) + struct.pack("<H", len(KEY)) + KEY + struct.pack("<HB", 0, 0) + app(600),
        "built_encrypted_three_chunks": bytes([16 + 128]) + struct.pack("<H", len(KEY)) + KEY + struct.pack("<HB", 0, 0) + app(600),
        "built_encrypted_changed": bytes([16]) + struct.pack("<H", len(KEY)) + KEY + struct.pack("<HB", 600, 1) + app(600),
        "built_as_factory": bytes([3 + 16]) + struct.pack("<H", len(KEY)) + KEY + struct.pack("<HB", 0, 0) + app(600),
    },
    # Switches, optstring's letters, long options, then the words.
    "getopt": {
        "programs_table": bytes([2, 4, 0x16, 0x1b, 0x03, 0x04, 3, 7, 1, 9, 2, 8, 0])
        + b"-g\0k.bin\0--no-replace\0--no\0--vers\0-v\0x",
        "permuted": bytes([2, 3, 0x10, 0x01, 0x04, 2, 0, 1, 1, 2])
        + b"name\0-a\0arg\0--al=1\0--\0-b",
        "posixly_correct": bytes([3, 2, 0x20, 0x06, 1, 5, 130]) + b"x\0-b\0--color",
        "colon_first": bytes([2 | 12, 2, 0x10, 0x06, 1, 6, 1]) + b"-a\0-W\0alpha\0-b",
    },
    # Switches, then one vocabulary word per byte.
    "cmdline": {
        "generate_no_replace": bytes([0, 0, 26, 1]),
        "no_replace_first": bytes([0, 1, 0, 26]),
        "no_replace_posixly": bytes([1, 0, 26, 28, 1]),
        "abbreviation": bytes([0, 3, 0, 26]),
        "encrypt_build": bytes([0, 6, 27, 28, 30]),
        "checker": bytes([0, 34, 27, 35, 2, 28]),
        "empty_argument": bytes([0, 5, 0, 26]),
    },
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
