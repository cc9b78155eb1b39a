#!/usr/bin/python3
"""Checks vellix_crc_tool against binascii.crc_hqx, which is CRC-16/XMODEM
when started from 0, over fixed and random payloads."""
import binascii
import random
import subprocess
import sys


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: crc_oracle.py PATH_TO_vellix_crc_tool", file=sys.stderr)
        return 2
    rng = random.Random(0x5EED)
    payloads = [b"", b"123456789", bytes([0x01]), bytes([0x03, 0x10]), bytes(range(256))]
    payloads += [bytes(rng.randrange(256) for _ in range(rng.randrange(0, 130))) for _ in range(3000)]

    feed = "".join(p.hex() + "\n" for p in payloads)
    run = subprocess.run([sys.argv[1]], input=feed, capture_output=True, text=True, check=False)
    if run.returncode != 0:
        print(f"crc tool failed with {run.returncode}: {run.stderr}", file=sys.stderr)
        return 1
    results = run.stdout.split()
    if len(results) != len(payloads):
        print(f"expected {len(payloads)} results, got {len(results)}", file=sys.stderr)
        return 1

    bad = 0
    for payload, got in zip(payloads, results):
        want = binascii.crc_hqx(payload, 0)
        if int(got, 16) != want:
            bad += 1
            if bad <= 10:
                print(f"payload {payload.hex() or '(empty)'}: tool {got}, binascii {want:04x}", file=sys.stderr)
    if bad:
        print(f"{bad} of {len(payloads)} payloads differ", file=sys.stderr)
        return 1
    print(f"{len(payloads)} payloads agree with binascii.crc_hqx")
    return 0


if __name__ == "__main__":
    sys.exit(main())
