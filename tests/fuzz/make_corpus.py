#!/usr/bin/python3
"""Writes the fuzzer's seed corpus (tests/fuzz/corpus/) in the byte layout
that decode_call reads (tests/fuzz/fuzz_call.hpp): a handful of calls, from
an ordinary small panel to refusals, edge sizes and host failures. The
other files of the corpus are inputs the fuzzer found (kept as they are).

Usage: tests/fuzz/make_corpus.py [directory]   (default: next to this file)
"""
import os
import struct
import sys

# Size bytes: below 0xF8 a value modulo the range; from 0xF8 the edges.
EDGE = {0: 0xF8, -1: 0xF9, -2: 0xFA, "min": 0xFB, "max": 0xFC}


def regime(v):  # regime_end is -1..8 below the edge codes
    return v + 1


def call(sizes, seed=1, flags=0, block=0, host=0, mutations=(), patches=b""):
    n, t, r, l, s, g = sizes
    head = bytes([n, t, r, l, s, g, seed, flags, block, host, len(mutations)])
    for arg, kind, param in mutations:  # arg is 1-based, as in the table
        head += bytes([arg - 1, kind, param])
    return head + patches


def patch_double(arg, pos, code, raw=None):
    b = bytes([arg - 1]) + struct.pack("<H", pos) + bytes([code])
    return b + (struct.pack("<d", raw) if raw is not None else b"")


SEEDS = {
    # An ordinary panel: N 5, T 3, regime_end 2, L 2, S 3, G 2.
    "small": call([5, 3, regime(2), 2, 3, 2], seed=1, block=1),
    # Vacancies and injected faults, three threads in blocks of 5.
    "faults": call([20, 6, regime(4), 3, 4, 2], seed=7, flags=3, block=4),
    # A larger history: two slices more, trailing 1s kept on a draw.
    "more_slices": call([4, 2, regime(1), 2, 2, 2], seed=3,
                        mutations=[(1, 9, 1), (8, 4, 0)]),
    # One slice of history (N x 10) for T = 2.
    "one_slice": call([6, 2, regime(2), 2, 2, 1], seed=4,
                      mutations=[(1, 6, 0)]),
    # Refusals: n_levels of class double; a complex p_drop.
    "bad_class": call([3, 2, regime(1), 2, 2, 2], mutations=[(5, 0, 0)]),
    "complex": call([3, 2, regime(1), 2, 2, 2], mutations=[(21, 2, 0)]),
    # Edge sizes: n_agents = INT32_MAX; n_sites = -1.
    "huge_n": call([EDGE["max"], 2, regime(1), 2, 2, 2]),
    "negative_s": call([3, 2, regime(1), 2, EDGE[-1], 2]),
    # A history of 1 x 10 x 2^58 doubles: its bytes leave the 64-bit range.
    "history_too_large": call([1, 1, regime(1), 1, 1, 1],
                              mutations=[(1, 11, 2)]),
    # No slots, no levels, sites or groups, over the most periods.
    "empty_most_periods": call([0, EDGE["max"], regime(0), 0, 0, 0]),
    # Edge values in the draws and the history: NaN, inf, -0, 1 + ulp.
    "edge_values": call([8, 4, regime(3), 2, 3, 2], seed=9, block=2,
                        patches=patch_double(8, 3, 0xF0) +
                        patch_double(12, 5, 0xF2) + patch_double(1, 10, 0xF4) +
                        patch_double(15, 1, 0xFD) +
                        patch_double(16, 0, 0xFF, 1e300)),
    # The host: two outputs; a history it cannot create; an interrupt.
    "nargout": call([3, 2, regime(1), 2, 2, 2], host=3),
    "host_null": call([3, 2, regime(1), 2, 2, 2], host=0x08),
    "interrupt": call([30, 6, regime(3), 2, 3, 2], seed=5, host=0x10),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
