#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
"""Draws docs/layouts.svg: the blocked, encrypted and factory-style image
layouts side by side. The rows are schematic, not to scale; the numbers at
their left are byte offsets.

Usage: python3 docs/make_layouts.py [OUT]   (default docs/layouts.svg)
"""
import sys
from xml.sax.saxutils import escape

# Fill colours by role.
COLOURS = {
    "app": "#dbe9f6",      # application bytes
    "header": "#f6c85f",   # the 24-byte header at 192
    "trailer": "#9fd49a",  # CRC-32 trailer of a block
    "fill": "#eeeeee",     # 0xFF fill
    "cipher": "#c9b6e4",   # XXTEA ciphertext
    "sbl": "#f4b6a6",      # bytes of sbl_nfc.bin
    "key": "#e07a7a",      # key material
    "mode": "#b04a4a",     # mode word
    "gap": "none",         # rows left out
}

# Each column: title, subtitle, rows of (offset label, height, role, text).
COLUMNS = [
    ("Blocked CRC image", "no option", [
        ("0", 34, "app", "application bytes 0..191"),
        ("192", 26, "header", "header (24 bytes)"),
        ("216", 22, "app", "application bytes 216..255"),
        ("256", 20, "trailer", "CRC-32 of block 0's 256 bytes"),
        ("260", 44, "app", "block 1: application bytes 256..511"),
        ("516", 20, "trailer", "CRC-32 of block 1"),
        ("520", 24, "gap", "\u22ee  blocks 2 .. N\u22122"),
        ("260(N\u22121)", 30, "app", "block N\u22121: last application bytes"),
        ("", 16, "fill", "0xFF up to the block's end"),
        ("260N\u22124", 20, "trailer", "CRC-32 of block N\u22121"),
        ("260N", 0, None, ""),
    ]),
    ("Encrypted image", "-e keyfile", [
        ("0", 102, "cipher", "block 0: 65 words, XXTEA"),
        ("260", 64, "cipher", "block 1: 65 words, XXTEA"),
        ("520", 24, "gap", "\u22ee  blocks 2 .. N\u22122"),
        ("260(N\u22121)", 66, "cipher", "block N\u22121: 65 words, XXTEA"),
        ("260N", 0, None, ""),
    ]),
    ("Factory / development image", "-f keyfile, -d keyfile", [
        ("0", 26, "sbl", "sbl_nfc.bin"),
        ("512", 22, "key", "key material: key file bytes 0..63"),
        ("576", 18, "sbl", "sbl_nfc.bin"),
        ("764", 20, "mode", "mode word"),
        ("768", 18, "sbl", "sbl_nfc.bin"),
        ("", 22, "fill", "0xFF up to 8191"),
        ("8192", 30, "app", "application bytes 0..191"),
        ("8384", 26, "header", "header (24 bytes)"),
        ("8408", 44, "app", "application bytes 216..L\u22121"),
        ("8192+L", 20, "fill", "0xFF up to a multiple of 256"),
        ("8192+A", 0, None, ""),
    ]),
]

NOTES = [
    "Header fields: 192 marker 0xFEEDA5A5, 196 img_type 0, 200 crc_len, 204 crc_value,"
    " 208 version, 212 revision (8192 further on in the factory-style image).",
    "L: the application's length in bytes; N = \u2308L / 256\u2309 blocks; A = 256N."
    " Blocks are 260 bytes: 256 data bytes and their CRC-32.",
    "Encrypted image: each plain 260-byte block, data and trailer, encrypted as one"
    " block of 65 words; the same length as the plain image.",
    "Mode word: 0x43218765 factory, 0xF00D5BAD development. An image without key"
    " material has neither key material nor mode word.",
]

COL_W, BOX_W, LABEL_W, TOP, GAP = 310, 214, 84, 64, 24
FONT = "font-family='DejaVu Sans, Arial, sans-serif'"
MONO = "font-family='DejaVu Sans Mono, monospace'"


def column(x0, title, subtitle, rows):
    out = [
        f"<text x='{x0 + LABEL_W + BOX_W / 2}' y='24' {FONT} font-size='14' "
        f"font-weight='bold' text-anchor='middle'>{escape(title)}</text>",
        f"<text x='{x0 + LABEL_W + BOX_W / 2}' y='42' {MONO} font-size='11' "
        f"text-anchor='middle'>{escape(subtitle)}</text>",
    ]
    y = TOP
    bx = x0 + LABEL_W
    for label, height, role, text in rows:
        if label:
            out.append(f"<text x='{bx - 6}' y='{y + 4}' {MONO} font-size='10' "
                       f"text-anchor='end'>{escape(label)}</text>")
            out.append(f"<line x1='{bx - 4}' y1='{y}' x2='{bx}' y2='{y}' stroke='#333'/>")
        if role is None:
            continue
        if role == "gap":
            out.append(f"<text x='{bx + BOX_W / 2}' y='{y + height / 2 + 4}' {FONT} "
                       f"font-size='11' text-anchor='middle'>{escape(text)}</text>")
        else:
            out.append(f"<rect x='{bx}' y='{y}' width='{BOX_W}' height='{height}' "
                       f"fill='{COLOURS[role]}' stroke='#333' stroke-width='1'/>")
            colour = "#fff" if role == "mode" else "#000"
            out.append(f"<text x='{bx + BOX_W / 2}' y='{y + height / 2 + 4}' {FONT} "
                       f"font-size='10.5' fill='{colour}' text-anchor='middle'>"
                       f"{escape(text)}</text>")
        y += height
    return out, y


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else "docs/layouts.svg"
    body, bottom = [], 0
    for i, (title, subtitle, rows) in enumerate(COLUMNS):
        parts, y = column(i * COL_W + 10, title, subtitle, rows)
        body += parts
        bottom = max(bottom, y)
    width = len(COLUMNS) * COL_W + 50
    y = bottom + GAP
    for note in NOTES:
        body.append(f"<text x='10' y='{y}' {FONT} font-size='11'>{escape(note)}</text>")
        y += 16
    height = y + 4
    svg = [
        "<?xml version='1.0' encoding='UTF-8'?>",
        f"<svg xmlns='http://www.w3.org/2000/svg' width='{width}' height='{height}' "
        f"viewBox='0 0 {width} {height}'>",
        "<title>sblimage image layouts</title>",
        f"<rect width='{width}' height='{height}' fill='#fff'/>",
        *body,
        "</svg>",
    ]
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(svg) + "\n")


if __name__ == "__main__":
    main()
