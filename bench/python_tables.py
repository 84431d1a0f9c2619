"""Tables without the history, timed beside the history and numpy.

For the seeded example model at the benchmark's medium (100,000 x 50) and
large (1,000,000 x 26) sizes, on one thread and on all, side by side in one
run (medians and best of a few whole calls):

  simulate          drovak.simulate, the history alone (written into a
                    history the wrapper keeps between calls)
  fresh             the same, each call into a fresh history, as simulate
                    ran before it kept them: the yardstick as it was when
                    the targets were set
  simulate+numpy    the history, then the standard set of tables from it in
                    numpy (np.bincount; its sums are not correctly rounded)
  tabulate          drovak.tabulate of the standard set, no history

and the memory a tabulate call adds to the process (peak resident set,
reset before the call) beside the history it replaces. Then the estimation
loop's evaluation: 8 seeded replicates of 1e4 x 40, the standard set, by
simulate+numpy and by tabulate.

Targets (issue: statistics without the history): tabulate at least 1.3x
simulate and at least 4x simulate+numpy, memory added at most 5% of the
history; the evaluation at least 3x. A miss is reported, not an error.

Run with the package on the path: PYTHONPATH=build/python /usr/bin/python3
bench/python_tables.py [medium|large ...]
"""

import os
import statistics
import sys
import time

import numpy as np

import drovak

MODELS = {"medium": (100_000, 50), "large": (1_000_000, 26)}
STANDARD = {
    "shares": ["period", "state"],
    "moves": ["period", "state", "next_state"],
    "groups": ["period", "group", "state"],
    "value": {"keys": ["period", "state"], "sum": "track_value"},
}


def numpy_tables(h, G):
    """The standard set from a history, as a numpy user would count it."""
    N, _, slices = h.shape
    T = slices - 1
    state = h[:, 1, :]
    vacant = np.all(h[:, [0, 1, 2, 3, 4, 7], :] == 0, axis=1)
    cat = np.where((state >= 0) & (state <= 4) & (state == np.trunc(state)),
                   state, 5).astype(np.int64)
    cat[(cat == 0) & vacant] = 5
    cur, nxt = cat[:, :T], cat[:, 1:]
    period = np.broadcast_to(np.arange(T), (N, T))
    shares = np.bincount((period + T * cur).ravel(), minlength=T * 6)
    moves = np.bincount((period + T * (cur + 6 * nxt)).ravel(),
                        minlength=T * 36)
    agent = cur != 5
    group = np.trunc(h[:, 7, :T]).astype(np.int64) - 1
    groups = np.bincount((period + T * (group + G * cur))[agent],
                         minlength=T * G * 6)
    value = np.bincount((period + T * cur).ravel(),
                        weights=h[:, 5, :T].ravel(), minlength=T * 6)
    return shares, moves, groups, value


def timed(f, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), min(times)


def peak_added(f):
    """Bytes the call adds to the peak resident set (Linux: the peak is
    reset first through clear_refs); None where that cannot be done."""
    try:
        with open("/proc/self/clear_refs", "w") as c:
            c.write("5")
        before = _status("VmRSS")
        f()
        return _status("VmHWM") - before
    except OSError:
        return None


def _status(key):
    with open("/proc/self/status") as s:
        for line in s:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise OSError(key)


def verdict(ok):
    return "PASS" if ok else "MISS"


def main(names):
    cpus = len(os.sched_getaffinity(0))
    print(f"tables without the history (seeded example model, {cpus} processors;"
          " medians and best of 5)")
    print(f"{'model':<8} {'threads':>7} {'simulate s':>11} {'fresh s':>8} "
          f"{'+numpy s':>9} {'tabulate s':>11} {'vs simulate':>12} "
          f"{'vs fresh':>9} {'vs +numpy':>10} {'memory added':>13}")
    for name in names:
        n, t = MODELS[name]
        model = drovak.example_model(N=n, T=t, L=8, S=16, G=4, seed=7,
                                     draws=False)
        G = int(model["group_weights"].size)
        history_bytes = n * 10 * (t + 1) * 8
        for threads in sorted({1, cpus}):
            sim = lambda: drovak.simulate(model, seed=1, threads=threads)
            def fresh():
                drovak.release_histories()  # no kept history to write into
                return sim()
            both = lambda: numpy_tables(sim(), G)
            tab = lambda: drovak.tabulate(model, STANDARD, seed=1,
                                          threads=threads)
            tab()  # warm: the workers
            a = timed(sim, 5)
            f = timed(fresh, 5)
            drovak.release_histories()
            b = timed(both, 3)
            c = timed(tab, 5)
            added = peak_added(tab)
            share = (f"{added / history_bytes:.1%}" if added is not None
                     else "n/a")
            print(f"{name:<8} {threads:>7} {a[0]:>5.3f} {a[1]:>5.3f} "
                  f"{f[0]:>8.3f} {b[0]:>9.3f} {c[0]:>5.3f} {c[1]:>5.3f} "
                  f"{a[0] / c[0]:>11.2f}x {f[0] / c[0]:>8.2f}x "
                  f"{b[0] / c[0]:>9.2f}x {share:>13}")
            print(f"{'':<8} {'':>7} targets: tabulate >= 1.3x simulate "
                  f"{verdict(a[0] / c[0] >= 1.3)}, >= 4x simulate+numpy "
                  f"{verdict(b[0] / c[0] >= 4)}, memory <= 5% of the history "
                  f"{verdict(added is not None and added <= 0.05 * history_bytes)}"
                  f" (vs a fresh history {f[0] / c[0]:.2f}x)")

    # The estimation loop's evaluation: 8 seeded replicates of 1e4 x 40.
    base = drovak.example_model(N=10_000, T=40, seed=3, draws=False)
    G = int(base["group_weights"].size)
    evaluate_numpy = lambda: [numpy_tables(drovak.simulate(base, seed=r), G)
                              for r in range(8)]
    evaluate_tables = lambda: [drovak.tabulate(base, STANDARD, seed=r)
                               for r in range(8)]
    evaluate_tables()
    a = timed(evaluate_numpy, 7)
    b = timed(evaluate_tables, 7)
    print(f"\nestimation evaluation (8 replicates of 1e4 x 40, default threads):"
          f" simulate+numpy {a[0] * 1e3:.1f} ms (best {a[1] * 1e3:.1f}),"
          f" tabulate {b[0] * 1e3:.1f} ms (best {b[1] * 1e3:.1f}):"
          f" {a[0] / b[0]:.2f}x, target 3x {verdict(a[0] / b[0] >= 3)}")


if __name__ == "__main__":
    main(sys.argv[1:] or list(MODELS))
