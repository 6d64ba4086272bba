#!/usr/bin/env python3
"""Checks a PNG of the lab's test page: its size from the header matches an
A4 page at the resolution given, and the page is not blank: the frame, the
title's ink and the three coloured shapes are where the page puts them.
Usage: png_check.py PNG DPI"""
import struct
import sys
import zlib

PAGE = (595, 842)  # points


def fail(message):
    print(f"png_check: {message}", file=sys.stderr)
    sys.exit(1)


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{path} is no PNG")
    pos, header, idat = 8, None, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    if header is None:
        fail("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 2 or interlace != 0:
        fail(f"expected 8-bit RGB without interlace, got depth {depth} colour type {colour}")
    raw = zlib.decompress(idat)
    stride = width * 3
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = previous[i]
            c = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            elif kind != 0:
                fail(f"unknown filter {kind}")
        rows.append(line)
        previous = line
    return width, height, rows


def main():
    path, dpi = sys.argv[1], int(sys.argv[2])
    width, height, rows = read_png(path)
    expected = tuple(int(points * dpi / 72 + 0.5) for points in PAGE)
    if (width, height) != expected:
        fail(f"{width} x {height} pixels, expected {expected[0]} x {expected[1]} at {dpi} dpi")

    def pixel(x_points, y_points):
        # PostScript counts from the bottom left, the PNG from the top left.
        x = int(x_points * dpi / 72)
        y = int((PAGE[1] - y_points) * dpi / 72)
        row = rows[y]
        return tuple(row[3 * x:3 * x + 3])

    ink = sum(1 for row in rows for i in range(0, len(row), 3) if row[i:i + 3] != b"\xff\xff\xff")
    share = ink / (width * height)
    if share < 0.05:
        fail(f"only {share:.1%} of the page has ink: blank")
    checks = {
        "frame (left edge)": ((36, 421), lambda p: max(p) < 64),
        "frame (top edge)": ((300, 806), lambda p: max(p) < 64),
        "red disc": ((150, 420), lambda p: p[0] > 200 and p[1] < 60 and p[2] < 60),
        "blue square": ((320, 420), lambda p: p[2] > 200 and p[0] < 60 and p[1] < 60),
        "green triangle": ((480, 400), lambda p: p[1] > 120 and p[0] < 60 and p[2] < 60),
        "black grey step": ((80, 230), lambda p: max(p) < 32),
        "margin": ((20, 421), lambda p: min(p) > 240),
    }
    for name, ((x, y), good) in checks.items():
        if not good(pixel(x, y)):
            fail(f"{name}: pixel at ({x}, {y}) points is {pixel(x, y)}")
    print(f"{path}: {width} x {height} at {dpi} dpi, {share:.1%} ink, shapes in place")


main()
