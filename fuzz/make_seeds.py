#!/usr/bin/env python3
"""Seed corpus for the fuzz targets: make_seeds.py TARGET OUTDIR [BMPSUITE_DIR]

exports: each packed DIB of the BMP suite and of a set of small generated images (every depth,
odd widths, grey and colour tables, masks), behind a parameter record that names an export and
small arguments; every export gets every generated image.
bmp, png: files of the format without their signature, behind 4 option bytes (reader_fuzzer.h):
the BMP suite and the generated images as BMP files; PNG files of every colour type and depth
made with Pillow (when it is installed).
"""
import os
import random
import struct
import sys
import zlib

OPS = 19  # operations of exports_fuzzer.cpp


def params(op, flags=0, args=(), second=1, level=0):
    a = list(args) + [0] * (8 - len(args))
    return struct.pack("<BBHHHi8iBB2x", op, flags, 0, 0, 0, 0, *a, second, level)


def dib(bits, width, height, gray=False, clr_used=0, bitfields=False, seed=1):
    rnd = random.Random(seed)
    colors = clr_used if clr_used else (1 << bits if bits <= 8 else 0)
    stride = (bits * width + 31) // 32 * 4
    compression = 3 if bitfields else 0
    head = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression,
                       stride * height, 2835, 2835, clr_used, 0)
    if bitfields:
        head += struct.pack("<III", *((0xF800, 0x07E0, 0x001F) if bits == 16
                                      else (0xFF0000, 0xFF00, 0xFF)))
    for i in range(colors):
        if gray:
            v = i * 255 // max(colors - 1, 1)
            head += bytes((v, v, v, 0))
        else:
            head += bytes((rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), 0))
    return head + bytes(rnd.randrange(256) for _ in range(stride * height))


def generated():
    images = []
    for bits in (1, 4, 8, 24, 16, 32):
        for (w, h) in ((1, 1), (3, 2), (17, 5), (33, 9)):
            images.append(dib(bits, w, h, seed=w * h + bits))
            if bits in (4, 8):
                images.append(dib(bits, w, h, gray=True, seed=w + h))
                images.append(dib(bits, w, h, clr_used=3, seed=w))
            if bits in (16, 32):
                images.append(dib(bits, w, h, bitfields=True, seed=h))
    return images


def bmpsuite(folder):
    images = []
    if not folder or not os.path.isdir(folder):
        return images
    for root, _, files in sorted(os.walk(folder)):
        for name in sorted(files):
            if name.endswith(".bmp"):
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                if len(data) > 14:
                    images.append(data[14:])
    return images


def bmpsuite_files(folder):
    """The BMP suite's files without their "BM"."""
    files = []
    if not folder or not os.path.isdir(folder):
        return files
    for root, _, names in sorted(os.walk(folder)):
        for name in sorted(names):
            if name.endswith(".bmp"):
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                if len(data) > 2:
                    files.append(data[2:])
    return files


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_files():
    """Small PNG files of every colour type and bit depth (non-interlaced, and one 1 x 1 Adam7),
    some with a palette's transparency, a text chunk or a gamma."""
    files = []
    rnd = random.Random(5)
    samples = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
    depths = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}
    for ctype, bits_list in depths.items():
        for bits in bits_list:
            for (w, h) in ((1, 1), (3, 2), (17, 5)):
                row_bytes = (w * samples[ctype] * bits + 7) // 8
                raw = b"".join(bytes([rnd.randrange(5)]) +
                               bytes(rnd.randrange(256) for _ in range(row_bytes))
                               for _ in range(h))
                data = b"\x89PNG\r\n\x1a\n"
                data += png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, bits, ctype, 0, 0,
                                                        1 if (w, h) == (1, 1) and bits == 8 else 0))
                if ctype == 3:
                    n = 1 << bits
                    data += png_chunk(b"PLTE", bytes(rnd.randrange(256) for _ in range(3 * n)))
                    if w > 1:
                        data += png_chunk(b"tRNS", bytes((0, 128)))
                if (w + h + bits) % 3 == 0:
                    data += png_chunk(b"tEXt", b"Comment\0seed")
                if (w + bits) % 4 == 1:
                    data += png_chunk(b"gAMA", struct.pack(">I", 45455))
                data += png_chunk(b"IDAT", zlib.compress(raw))
                data += png_chunk(b"IEND", b"")
                files.append(data)
    return files


def main():
    target, out = sys.argv[1], sys.argv[2]
    suite = sys.argv[3] if len(sys.argv) > 3 else None
    os.makedirs(out, exist_ok=True)
    seeds = []
    if target == "exports":
        small_args = {2: (0,), 5: (2, 0, 1), 8: (0,), 10: (3, 2, 10, 20), 13: (7, 5),
                      14: (4,), 15: (10, 20, 30), 16: (2,)}
        for i, image in enumerate(generated()):
            for op in range(OPS):
                seeds.append(params(op, 0, small_args.get(op, (i,)), 1 + i % 2, i % 20) + image)
        for i, image in enumerate(bmpsuite(suite)):
            op = i % OPS
            seeds.append(params(op, 0, small_args.get(op, (i,)), 1, i % 20) + image)
            # Each through LumoNormalizeDib too (V4/V5 headers, top-down rows, 16/32 bits).
            seeds.append(params(OPS - 1, 0, (i,)) + image)
    elif target == "bmp":
        files = [b"BM" + struct.pack("<IHHI", 14 + len(d), 0, 0, 14 + 40) + d for d in generated()]
        files += [b"BM" + d for d in bmpsuite_files(suite)]
        for i, f in enumerate(files):
            seeds.append(bytes((i % 16, 16, 0, 255)) + f[2:])
    elif target == "png":
        for i, f in enumerate(png_files()):
            seeds.append(bytes((i % 16, 16, 0, 255)) + f[8:])
    elif target in ("gif", "jpeg", "tiff", "webp"):
        pass  # these readers start from their kept inputs in fuzz/regressions/ alone
    else:
        sys.exit("make_seeds.py: unknown target " + target)
    for i, seed in enumerate(seeds):
        with open(os.path.join(out, "seed-%04d" % i), "wb") as f:
            f.write(seed)
    print("%s: %d seeds in %s" % (target, len(seeds), out))


if __name__ == "__main__":
    main()
