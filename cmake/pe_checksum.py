#!/usr/bin/env python3
"""Writes the PE image checksum into a linked image (GNU ld leaves it zero;
the kernel's loader checks it for drivers)."""
import struct
import sys


def pe_checksum(data, checksum_offset):
    total = 0
    padded = data + b"\0" * (len(data) % 2)
    for (i,) in struct.iter_unpack("<H", padded):
        total += i
    # The checksum field itself counts as zero.
    total -= struct.unpack_from("<H", data, checksum_offset)[0]
    total -= struct.unpack_from("<H", data, checksum_offset + 2)[0]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def checksum_offset(data):
    if data[:2] != b"MZ":
        raise ValueError("not an MZ image")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE header")
    return pe + 4 + 20 + 64  # signature, file header, then CheckSum in the optional header


def main(argv):
    verify = argv[1:2] == ["--verify"]
    paths = argv[2:] if verify else argv[1:]
    if not paths:
        print("usage: pe_checksum.py [--verify] IMAGE...", file=sys.stderr)
        return 2
    status = 0
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        try:
            off = checksum_offset(data)
        except (ValueError, struct.error) as e:
            print(f"{path}: {e}", file=sys.stderr)
            status = 1
            continue
        want = pe_checksum(data, off)
        have = struct.unpack_from("<I", data, off)[0]
        if verify:
            if have != want:
                print(f"{path}: checksum 0x{have:08x}, expected 0x{want:08x}", file=sys.stderr)
                status = 1
        elif have != want:
            with open(path, "r+b") as f:
                f.seek(off)
                f.write(struct.pack("<I", want))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
