#!/usr/bin/python3
"""Writes the fuzzers' seed corpora (tests/fuzz/corpus/<entry>/), one per
harness, in the byte layouts their decoders read:
  module  decode_call (tests/fuzz/fuzz_call.hpp)
  seeded  a key header, then a module call (tests/fuzz/fuzz_seeded.cpp)
  draws   tests/fuzz/fuzz_draws.cpp
  ranges  a header of ranges and identifiers, then a module call
          (tests/fuzz/fuzz_ranges.cpp)
  tables  a header of ranges and a table request, then a module call
          (tests/fuzz/fuzz_tables.cpp)
  select  a header of chosen fields and slices, then a module call
          (tests/fuzz/fuzz_select.cpp)
a handful of inputs each, from an ordinary small call to refusals, edge
sizes and host failures. The other files of the corpora are inputs the
fuzzers found (kept as they are).

Usage: tests/fuzz/make_corpus.py [directory]   (default: corpus/ next to
this file)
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


MODULE = {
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


# whole_from codes (tests/fuzz/reader.cpp): below 0x40 the number itself;
# 0xC0 is 2^31 - 1; 0xE0 2^31, 0xE2 2^53, 0xE4 above 2^53, 0xE8 -1, 0xEA 0.5,
# 0xED NaN.
INT32_MAX_CODE = 0xC0
RAW = 0xFF  # the next 8 bytes are the double's bits


def raw(x):
    return list(struct.pack("<d", x))


def seeded(call_bytes, seed_form=0, seed=(7,), stream_form=2, stream=(3,),
           inputs=0, wanted=0):
    """A seeded call: key classes (0 double, 2 uint64, 3 single; stream 0
    absent), the seed's and stream's value bytes, the count of inputs (0 as
    given, 1 one more, 2 wanted % 41), then a module call's bytes."""
    flags = seed_form | (stream_form << 2) | (inputs << 6)
    head = bytes([flags]) + bytes(seed)
    if stream_form != 0:
        head += bytes(stream)
    return head + bytes([wanted]) + call_bytes


SMALL = MODULE["small"]
FAULTS = MODULE["faults"]

SEEDED = {
    # The seeded form of the small and the faulting panels.
    "small": seeded(SMALL),
    "faults": seeded(FAULTS, seed=(0x21,), stream=(0xF0,)),
    # Seed only (stream 0); a uint64 seed 2^64 - 1; one input too many.
    "no_stream": seeded(SMALL, stream_form=0),
    "uint64_seed": seeded(SMALL, seed_form=2, seed=(0xF0,)),
    "extra_input": seeded(SMALL, inputs=1),
    # Refusals: a seed above 2^53, a single stream, too few inputs.
    "seed_too_large": seeded(SMALL, seed=(0xE4,)),
    "single_stream": seeded(SMALL, stream_form=3, stream=(1,)),
    "too_few": seeded(SMALL, inputs=2, wanted=39),
    # One slice of history for many periods, edge values, host failures.
    "one_slice": seeded(MODULE["one_slice"]),
    "edge_values": seeded(MODULE["edge_values"]),
    "host_null": seeded(MODULE["host_null"]),
    "interrupt": seeded(MODULE["interrupt"]),
}


def draws(seed, stream, slots, periods, n_inputs=0, outputs=0, host=0,
          classes=0, mutations=()):
    """A draws call: flags (inputs, outputs, host, mutations), classes, the
    seed's and stream's value bytes, then [first last] of slots and periods
    as whole_from codes."""
    flags = n_inputs | (outputs << 2) | (host << 4) | (len(mutations) << 6)
    head = bytes([flags])
    for m in mutations:
        head += bytes(m)
    return head + bytes([classes]) + bytes(seed) + bytes(stream) + \
        bytes(slots) + bytes(periods)


DRAWS = {
    # Slots 1..5 in periods 1..3; one slot in one period; none at all.
    "small": draws([7], [3], [1, 5], [1, 3]),
    "one": draws([0], [0], [1, 1], [2, 2]),
    "empty": draws([1], [1], [4, 3], [1, 0]),
    # Slots up to the int32 limit; a uint64 seed and stream.
    "last_slots": draws([9], [2], [0xC3, 0xC0], [0xC1, 0xC0]),
    "uint64_key": draws([0xF0], [0xF2], [2, 9], [1, 2], classes=0b1010),
    # More than the host holds: out of memory.
    "large": draws([5], [5], [1, 0x41], [1, 2]),
    # Refusals: first 0; last below first - 1; NaN; a seed of -1; int32
    # slots; three inputs; two outputs; a 1 x 3 periods.
    "first_zero": draws([1], [1], [0, 3], [1, 2]),
    "last_below": draws([1], [1], [5, 3], [1, 2]),
    "nan": draws([1], [1], [1, 0xED], [1, 2]),
    "negative_seed": draws([0xE8], [1], [1, 2], [1, 2]),
    "int32_slots": draws([1], [1], [1, 2], [1, 2], classes=0x10),
    "three_inputs": draws([1], [1], [1, 2], [1, 2], n_inputs=2),
    "two_outputs": draws([1], [1], [1, 2], [1, 2], outputs=3),
    "three_periods": draws([1], [1], [1, 2], [1, 2, 3],
                           mutations=[(3, 9, 0)]),
    # The host: no array; bad_alloc.
    "host_null": draws([1], [1], [1, 4], [1, 2], host=2),
    "host_bad_alloc": draws([1], [1], [1, 4], [1, 2], host=3),
    # Outputs whose elements, or their bytes, pass 2^63: refused as too
    # large (slots [1 1263665316] x periods [1 1824726041] x 8 once wrapped
    # to 32 elements, which the draws overran).
    "elements_wrap": draws([1], [1], [1, RAW] + raw(1263665316),
                           [1, RAW] + raw(1824726041)),
    "elements_beyond_64_bits": draws([1], [1], [1, INT32_MAX_CODE],
                                     [1, INT32_MAX_CODE]),
    "bytes_beyond_64_bits": draws([1], [1], [1, RAW] + raw(1476394999),
                                  [1, RAW] + raw(285212673)),
}


def ranges(call_bytes, seeded_layout=False, n_ranges=2, threads3=False,
           first=0, cuts=(2, 4), small_first=0, ids=(0, 0x60), seed=5,
           stream=1):
    """A panel in ranges: flags (layout, ranges, threads, first slot code),
    the cuts, a small first slot, the identifiers' mode (0 from the counts,
    5 all moved, 6 one moved, 7 one too many, 15 one too few) and offset
    code, seed and stream, then a module call's bytes."""
    code = {1: 0, 2: 1, 3: 2}[n_ranges]
    flags = int(seeded_layout) | (code << 1) | (int(threads3) << 3) | \
        (first << 4)
    head = bytes([flags, cuts[0], cuts[1], small_first, ids[0], ids[1]])
    return head + bytes([seed, stream]) + call_bytes


BIG = MODULE["interrupt"][:9] + bytes([0]) + MODULE["interrupt"][10:]

RANGES = {
    # Two and three ranges of the small and faulting panels, both layouts.
    "small": ranges(SMALL),
    "small_seeded": ranges(SMALL, seeded_layout=True, n_ranges=3),
    "faults": ranges(FAULTS, n_ranges=3, cuts=(7, 13), threads3=True),
    "faults_seeded": ranges(FAULTS, seeded_layout=True, cuts=(11, 0)),
    # Thirty slots over six periods: one range; an empty range.
    "one_range": ranges(BIG, n_ranges=1),
    "empty_range": ranges(BIG, n_ranges=3, cuts=(9, 9)),
    # The panel at slot 17, at 2^40, at the last slots below 2^62.
    "first_small": ranges(SMALL, first=1, small_first=17),
    "first_2_40": ranges(BIG, seeded_layout=True, first=2),
    "first_largest": ranges(SMALL, seeded_layout=True, first=3),
    # Refused first slots: one past the largest; -1.
    "first_too_large": ranges(SMALL, first=6),
    "first_negative": ranges(SMALL, first=7),
    # Identifiers: one too many; one too few; all moved by 5; one moved to
    # 2^53.
    "ids_too_many": ranges(SMALL, ids=(7, 0x60)),
    "ids_too_few": ranges(SMALL, ids=(15, 0x60)),
    "ids_moved": ranges(FAULTS, ids=(5, 0x65)),
    "ids_2_53": ranges(BIG, ids=(6, 0xFC)),
    # Identifiers that reach 2^63 - 1 with the range's entrants (refused).
    "ids_near_max": ranges(BIG, ids=(5, 0xF8)),
    "one_id_near_max": ranges(BIG, cuts=(20, 0), ids=(6, 0xC1)),
    # A refused call.
    "bad_class": ranges(MODULE["bad_class"]),
}

# Key codes (tests/fuzz/fuzz_tables.cpp): the TableKey order; 10 unknown.
KEY = {"period": 0, "state": 1, "next_state": 2, "exited": 3, "level_a": 4,
       "level_b": 5, "site": 6, "group": 7, "joined": 8, "track_tried": 9,
       "bogus": 10}


def tables(call_bytes, request, seeded_layout=False, history=False,
           threads3=False, n_ranges=2, cuts=(2, 4), seed=5, stream=1):
    """A tables call: flags (layout, history, threads, ranges, tables), the
    cuts, seed and stream, each table (name code, keys, measure: "" count,
    "sum", "bad"), then a module call's bytes."""
    code = {1: 0, 2: 1, 3: 2}[n_ranges]
    flags = int(seeded_layout) | (int(history) << 1) | \
        (int(threads3) << 2) | (code << 3) | (len(request) << 5)
    head = bytes([flags, cuts[0], cuts[1], seed, stream])
    for name, keys, measure in request:
        head += bytes([name, len(keys)]) + bytes(KEY[k] for k in keys)
        head += bytes([{"": 0, "sum": 6, "bad": 7}[measure]])
    return head + call_bytes


STATES = (0, ["period", "state", "next_state"], "")
LEVELS = (1, ["level_a", "site", "group"], "")
VALUES = (2, ["track_tried", "joined"], "sum")
TOTAL = (3, [], "")

TABLES = {
    # Counts and sums over agentless and agent keys, both layouts, with
    # and without the history, in two and three ranges.
    "small": tables(SMALL, [STATES, LEVELS, VALUES]),
    "small_seeded": tables(SMALL, [STATES, VALUES], seeded_layout=True,
                           history=True, n_ranges=3),
    "faults": tables(FAULTS, [LEVELS, TOTAL], threads3=True, cuts=(7, 13)),
    "thirty_slots": tables(BIG, [(0, ["exited", "level_b"], "sum"), TOTAL],
                           history=True, n_ranges=3, cuts=(9, 21)),
    # The total alone; no tables at all.
    "total": tables(SMALL, [TOTAL], n_ranges=1),
    "none": tables(SMALL, []),
    # Refused requests: a repeated name, an empty name, a repeated key, an
    # unknown key, an unknown measure.
    "repeated_name": tables(SMALL, [STATES, (0, ["site"], "")]),
    "empty_name": tables(SMALL, [(0xFF, ["site"], "")]),
    "repeated_key": tables(SMALL, [(1, ["site", "site"], "")]),
    "unknown_key": tables(SMALL, [(1, ["bogus"], "")]),
    "unknown_measure": tables(SMALL, [(1, ["state"], "bad")]),
    # A refused call.
    "bad_class": tables(MODULE["bad_class"], [STATES]),
}

# Field codes (tests/fuzz/fuzz_select.cpp): the ten fields in history
# order, then an unknown name and the empty one.
FIELD = {"agent_id": 0, "state": 1, "level_a": 2, "level_b": 3, "site": 4,
         "track_value": 5, "joined": 6, "group": 7, "period": 8,
         "track_tried": 9, "bogus": 10, "": 11}
# Slice codes: below 0xF0 the slice base + code - 2; from 0xF0 the edges.
NAN, FRACTION, ABOVE_2_53 = 0xF0, 0xF3, 0xF6


def select(call_bytes, fields, slices, seeded_layout=False, threads3=False,
           base0=False, table=False, doubles=False, seed=5, stream=1):
    """A chosen call: flags (layout, threads, base, table, doubles), seed
    and stream, the field codes, the slice codes, then a module call's
    bytes; slices are given as codes (an int is the slice itself)."""
    flags = int(seeded_layout) | (int(threads3) << 1) | (int(base0) << 2) | \
        (int(table) << 3) | (int(doubles) << 4)
    base = 0 if base0 else 1
    head = bytes([flags, seed, stream, len(fields)])
    head += bytes(FIELD[f] for f in fields)
    head += bytes([len(slices)])
    head += bytes(s if s >= 0xF0 else s - base + 2 for s in slices)
    return head + call_bytes


SELECT = {
    # Fields out of order at a stride of slices, both layouts, from 1 and
    # from 0, with a table, on three threads.
    "small": select(SMALL, ["state", "site", "agent_id"], [1, 3, 4]),
    "small_seeded": select(SMALL, ["period", "track_value"], [0, 1, 2],
                           seeded_layout=True, base0=True, table=True),
    "faults": select(FAULTS, ["group", "level_a", "joined"], [1, 2, 5, 7],
                     threads3=True, doubles=True),
    "every_field": select(BIG, list(FIELD)[:10], [1, 2], threads3=True),
    # No fields, no slices.
    "empty": select(SMALL, [], []),
    # Refusals: an unknown name, a repeated one, slices out of order, one
    # beyond the history, a fraction and NaN among doubles, one above 2^53.
    "unknown_field": select(SMALL, ["bogus"], [1]),
    "repeated_field": select(SMALL, ["site", "site"], [1]),
    "descending": select(SMALL, ["state"], [3, 2]),
    "beyond": select(SMALL, ["state"], [1, 9]),
    "fraction": select(SMALL, ["state"], [1, FRACTION], doubles=True),
    "nan": select(SMALL, ["state"], [NAN], doubles=True),
    "huge": select(SMALL, ["state"], [ABOVE_2_53]),
    # A refused call.
    "bad_class": select(MODULE["bad_class"], ["state"], [1]),
}

CORPORA = {"module": MODULE, "seeded": SEEDED, "draws": DRAWS,
           "ranges": RANGES, "tables": TABLES, "select": SELECT}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus")
    for entry, seeds in CORPORA.items():
        os.makedirs(os.path.join(out, entry), exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(out, entry, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
