#!/usr/bin/python3
"""Checks the files of a focus sweep with readers of our own choosing (csv, numpy, the PNG decoder of zlib).

check_focus_files.py CSV ROWS GRAY_PNG EXPECTED_GRAY_PNG OVERLAY_PNG REGIONS
  ROWS: the number of scored steps; REGIONS: "x,y,w,h;x,y,w,h;x,y,w,h;x,y,w,h" (UL, UR, LL, LR).
Exits 0 when every check passes, else prints what failed and exits 1.
"""
import csv
import struct
import sys
import zlib

import numpy as np


def read_png(path):
    """8-bit gray or RGB PNG without interlacing, as a numpy array (rows, cols[, 3])."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG"
    pos, idat, width, height, colour = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0, f"{path}: depth {depth}, interlace {interlace}"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    channels = {0: 1, 2: 3}[colour]
    raw = zlib.decompress(idat)
    stride = width * channels
    out = np.zeros((height, stride), dtype=np.int32)
    prev = np.zeros(stride, dtype=np.int32)
    for r in range(height):
        f = raw[r * (stride + 1)]
        line = np.frombuffer(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)], dtype=np.uint8).astype(np.int32)
        cur = np.zeros(stride, dtype=np.int32)
        for i in range(stride):
            a = cur[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 0:
                p = 0
            elif f == 1:
                p = a
            elif f == 2:
                p = b
            elif f == 3:
                p = (a + b) // 2
            else:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            cur[i] = (line[i] + p) & 0xFF
        out[r] = cur
        prev = cur
    return out.reshape(height, width, channels) if channels == 3 else out


def main():
    csv_path, rows, gray_path, expected_path, overlay_path, regions_text = sys.argv[1:7]
    rows = int(rows)
    failures = []
    lines = open(csv_path, newline="").read().split("\n")
    if lines[0] != "index,pos,s_combined,s_ul,s_ur,s_ll,s_lr":
        failures.append(f"header {lines[0]!r}")
    body = [l for l in lines[1:] if l and not l.startswith("#")]
    table = [[float(v) for v in r] for r in csv.reader(body)]
    if len(table) != rows:
        failures.append(f"{len(table)} rows, not {rows}")
    footer = {}
    for l in lines:
        if l.startswith("# "):
            key, value = l[2:].split(",")
            footer[key] = float(value)
    if footer.get("best_is_mean") != 1:
        failures.append("best_is_mean")
    # Each column's first maximum.
    for col, name in enumerate(["combined", "ul", "ur", "ll", "lr"], start=2):
        scores = [r[col] for r in table]
        best = max(range(len(scores)), key=lambda i: (scores[i], -i))
        if footer.get(f"best_{name}_index") != table[best][0]:
            failures.append(f"best_{name}_index {footer.get(f'best_{name}_index')} is not row {table[best][0]}")
        if abs(footer.get(f"best_{name}_pos", 1e9) - table[best][1]) > 1e-9:
            failures.append(f"best_{name}_pos")
        if abs(footer.get(f"best_{name}_score", 1e9) - scores[best]) > 1e-6:
            failures.append(f"best_{name}_score")
        if name == "combined":
            for r in table:
                if abs(r[2] - sum(r[3:7]) * 0.25) > 1e-6:
                    failures.append(f"row {r[0]}: combined is not the mean")

    gray = read_png(gray_path)
    expected = read_png(expected_path)
    if gray.shape != expected.shape or (gray != expected).any():
        failures.append("the gray preview is not the first frame's quarter image")
    overlay = read_png(overlay_path)
    if overlay.shape[:2] != gray.shape:
        failures.append("overlay size")
    # OpenCV writes BGR; the PNG holds RGB.
    colours = [(0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255)]
    for (x, y, w, h), rgb in zip([[int(v) for v in r.split(",")] for r in regions_text.split(";")], colours):
        for px, py in [(x + w // 2, y), (x + w // 2, y + h - 1), (x, y + h // 2), (x + w - 1, y + h // 2)]:
            if tuple(overlay[py, px]) != rgb:
                failures.append(f"region at {x},{y}: edge pixel {px},{py} is {tuple(overlay[py, px])}, not {rgb}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
