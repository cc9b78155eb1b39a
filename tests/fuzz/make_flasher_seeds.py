#!/usr/bin/python3
"""Writes the seeds of fuzz_flasher into tests/fuzz/corpus/fuzz_flasher: five
option bytes (see fuzz_flasher.cpp), then a HEX file (or a raw image). Large files among them,
so that the fuzzer starts from thousands of records.

usage: make_flasher_seeds.py SAMPLE.HEX OUT-DIR
"""
import os
import sys


def record(rtype, offset, data=b""):
    body = bytes([len(data), offset >> 8, offset & 0xFF, rtype]) + bytes(data)
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper() + "\n"


EOF_RECORD = ":00000001FF\n"


def linear(count, step, size=16):
    """count records of `size` bytes, `step` apart, across 64 KiB windows."""
    out, window = [], None
    for i in range(count):
        address = i * step
        if address >> 16 != window:
            window = address >> 16
            out.append(record(4, 0, window.to_bytes(2, "big")))
        out.append(record(0, address & 0xFFFF, bytes((i + k) & 0xFF for k in range(size))))
    out.append(record(5, 0, b"\x00\x00\x01\x00"))
    return "".join(out) + EOF_RECORD


def segment(count):
    """Extended segment addressing, a new segment every 256 records."""
    out = []
    for i in range(count):
        if i % 256 == 0:
            out.append(record(2, 0, ((i // 256) * 0x100).to_bytes(2, "big")))
        out.append(record(0, (i % 256) * 16, bytes([i & 0xFF] * 16)))
    out.append(record(3, 0, b"\x12\x34\x00\x00"))
    return "".join(out) + EOF_RECORD


def overlapping(count):
    """Valid but for its last records, which overlap earlier ones."""
    body = [record(0, i * 16, bytes([0x5A] * 16)) for i in range(count)]
    body += [record(0, 8 + i * 16, bytes([0xA5] * 16)) for i in range(3)]
    return "".join(body) + EOF_RECORD


def main():
    sample, out = sys.argv[1], sys.argv[2]
    with open(sample) as f:
        sample_text = f.read()
    seeds = {
        # name: (flags, outputs, n, choice, more), text
        "sample_json_hex": ((0x10, 0x01, 0, 0x00, 0), sample_text),
        "sample_pack_bin_refuse": ((0x01, 0x02 | 1 << 3, 5, 0x00, 0), sample_text),
        "sample_silent_log": ((0x10, 0x04 | 2 << 3, 7, 0x01, 0), sample_text),
        "sample_unplug_upper_bin": ((0x00, 0x03 | 3 << 3, 9, 0x02, 0), sample_text),
        "sample_interrupt": ((0x10, 4 << 3, 3, 0x00, 0), sample_text),
        "sample_dry_run_existing": ((0x18, 0x41, 0, 0x00, 0), sample_text),
        "sample_no_erase_run_map": ((0x86, 0x01, 0, 0x20, 0), sample_text),
        "sample_to_directory": ((0x00, 0x81, 0, 0x00, 0), sample_text),
        "sample_two_devices": ((0x10, 5 << 3, 1, 0x00, 0), sample_text),
        "status_json": ((0x10, 0, 0, 5 << 2, 0), sample_text),
        "erase_image": ((0x10, 0x01, 0, 6 << 2, 0), sample_text),
        "end_of_file_only": ((0x10, 0x01, 0, 0x00, 0), EOF_RECORD),
        "bad_checksum_existing": ((0x10, 0x41, 0, 0x03, 0), record(0, 0, b"\x01\x02")[:-3] + "00\n" + EOF_RECORD),
        "large_linear_4000": ((0x10, 0x01, 0, 0x00, 0), linear(4000, 48)),
        "large_linear_packed_bin": ((0x01, 0x02, 0, 0x00, 0), linear(3000, 32, 32)),
        "large_segment_2000": ((0x00, 0x01, 0, 0x00, 0), segment(2000)),
        "large_overlapping_2500": ((0x10, 0x00, 0, 0x00, 0), overlapping(2500)),
        "sample_window_4_refuse": ((0x10, 0x01 | 1 << 3, 30, 0x00, 2), sample_text),
        "large_linear_window_16": ((0x00, 0x02, 0, 0x00, 3), linear(4000, 48)),
        "raw_image": ((0x00, 0x02, 0, 0x00, 0x04), bytes(range(256)) * 3),
        "raw_image_in_map": ((0x80, 0x02, 0, 0x40, 0x0C), b"\x01\x04\x10" * 100),
    }
    os.makedirs(out, exist_ok=True)
    for name, (options, text) in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes(options) + (text if isinstance(text, bytes) else text.encode()))


if __name__ == "__main__":
    main()
