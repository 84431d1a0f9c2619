"""The spread of repeated large calls from Python, each into a fresh history.

Twelve calls of drovak.simulate on the seeded example model at the
benchmark's large size (1,000,000 x 26, a 2.2 GB history), on one thread and
on all, each timed from the call to the release of its history (a loop pays
both), with the process's system time per call: min, median and max.

A history this large is fresh memory on every call; the entries ask for
transparent huge pages on it, or for ordinary pages with
DROVAK_HISTORY_PAGES=ordinary (gateway/huge_pages.hpp): both are timed.
Target: on one thread, steady (the slowest call at most 1.5x the median).
A miss is reported, not an error.

Run with the package on the path: PYTHONPATH=build/python /usr/bin/python3
bench/python_spread.py [CALLS]
"""

import os
import resource
import statistics
import sys
import time

import drovak


def spread(model, threads, calls):
    walls, systems = [], []
    for _ in range(calls):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_stime
        t0 = time.perf_counter()
        h = drovak.simulate(model, seed=1, threads=threads)
        del h  # the release, timed: the system takes the pages back here
        walls.append(time.perf_counter() - t0)
        systems.append(resource.getrusage(resource.RUSAGE_SELF).ru_stime
                       - before)
    return walls, systems


def triple(v):
    return f"{min(v):.2f} / {statistics.median(v):.2f} / {max(v):.2f}"


def main(calls):
    cpus = len(os.sched_getaffinity(0))
    model = drovak.example_model(N=1_000_000, T=26, L=8, S=16, G=4, seed=7,
                                 draws=False)
    drovak.simulate(drovak.example_model(N=1_000, T=2, seed=1, draws=False),
                    seed=1, threads=cpus)  # the workers started
    print(f"fresh large calls from Python ({calls} calls each, seconds:"
          f" min / median / max; {cpus} processors)")
    for pages in ("huge", "ordinary"):
        os.environ["DROVAK_HISTORY_PAGES"] = pages
        for threads in sorted({1, cpus}):
            walls, systems = spread(model, threads, calls)
            line = (f"  {threads:>2} threads, {pages:8s} pages: wall "
                    f"{triple(walls)}, system {triple(systems)}")
            if threads == 1:
                ok = max(walls) <= 1.5 * statistics.median(walls)
                print(f"  [{'PASS' if ok else 'MISS'}]{line[1:]}"
                      " (max <= 1.5x median)")
            else:
                print(f"  [    ]{line[1:]}")
    os.environ.pop("DROVAK_HISTORY_PAGES")

if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 12)
