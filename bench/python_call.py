"""The whole call of drovak.simulate from Python, timed beside the .oct's.

Runs the example model at the benchmark's medium (100,000 agents, 50
periods) and large (1,000,000 agents, 26 periods) sizes, 8 levels, 16 sites
and 4 groups (the same models as bench/octave_call.m: the example model's
generator is the same in both), and reports the median and best of a few
whole calls, and the peak memory a call adds to the process against one
history. The .oct figures come from octave_call.m in the same `make bench`.

Before those, the wrapper's fixed cost: drovak.simulate on 10 x 2 against
its engine call alone (drovak._core.run on the inputs as simulate passes
them), alternating rounds, with the target of at most 20 us over the engine;
and a loop of 10,000 x 50 calls (a history above 32 MiB) with out=, and
with the history a call keeps for the next (the default), against fresh
histories (the kept ones released before each call).

Run with the package on the path: PYTHONPATH=build/python /usr/bin/python3
bench/python_call.py [calls|medium|large ...]
"""

import resource
import statistics
import sys
import time

import numpy as np

import drovak

MODELS = {"medium": (100_000, 50), "large": (1_000_000, 26)}


def peak_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def rounds(fs, calls, n_rounds=9):
    """Seconds per call of each function in fs, per round, the order
    alternating from round to round."""
    per = [[0.0] * n_rounds for _ in fs]
    for r in range(n_rounds):
        order = range(len(fs)) if r % 2 == 0 else reversed(range(len(fs)))
        for v in order:
            f = fs[v]
            start = time.perf_counter()
            for _ in range(calls):
                f()
            per[v][r] = (time.perf_counter() - start) / calls
    return per


def target(ok: bool, text: str) -> int:
    print(f"  [{'PASS' if ok else 'MISS'}] {text}")
    return 0 if ok else 1


def fixed_costs() -> int:
    """The wrapper over its engine call on 10 x 2, and out= at 10,000 x 50."""
    from drovak import _core
    from drovak._simulate import _prepare_call
    missed = 0
    model = drovak.example_model(N=10, T=2, L=8, S=16, G=4, seed=7)
    values, _ = _prepare_call(model, None, 0)
    engine, whole = rounds([lambda: _core.run(values, 0, False, None, None),
                            lambda: drovak.simulate(model)], 5000)
    over = [1e6 * (w - e) for w, e in zip(whole, engine)]
    print("fixed cost of drovak.simulate (10 x 2, default threads)")
    print(f"  engine call {1e6 * statistics.median(engine):8.1f} us, "
          f"simulate {1e6 * statistics.median(whole):8.1f} us, over "
          f"{statistics.median(over):6.1f} us (best round {min(over):.1f})")
    missed += target(statistics.median(over) <= 20,
                     f"10 x 2: simulate {statistics.median(over):.1f} us over "
                     "its engine call (<= 20 us; limit: the Python steps over "
                     "the model's entries, sizes and call)")
    model = drovak.example_model(N=10_000, T=50, L=8, S=16, G=4, seed=7)
    out = np.empty((10_000, 10, 51), order="F")

    def fresh():
        drovak.release_histories()  # no kept history to write into
        return drovak.simulate(model)

    new, kept, into = rounds([fresh, lambda: drovak.simulate(model),
                              lambda: drovak.simulate(model, out=out)], 10, 5)
    drovak.release_histories()
    for name, times in (("out=", into), ("a kept history", kept)):
        ratio = [f / i for f, i in zip(new, times)]
        print(f"  10000 x 50 (39 MiB): fresh {1e3 * statistics.median(new):.2f}"
              f" ms, {name} {1e3 * statistics.median(times):.2f} ms per call: "
              f"{statistics.median(ratio):.2f}x as fast (best {max(ratio):.2f}x)")
        missed += target(statistics.median(ratio) >= 1.0,
                         f"10000 x 50: simulate into {name} at least as fast "
                         f"as into a fresh history "
                         f"({statistics.median(ratio):.2f}x)")
    return missed


def main(names) -> None:
    if "calls" in names:
        fixed_costs()
        names = [n for n in names if n != "calls"]
    print("whole call from Python (drovak.simulate, default threads)")
    print(f"{'model':<8} {'median s':>9} {'best s':>8} {'history GB':>11} "
          f"{'peak added GB':>14}")
    for name in names:
        n, t = MODELS[name]
        model = drovak.example_model(N=n, T=t, L=8, S=16, G=4, seed=7)
        history_bytes = n * 10 * (t + 1) * 8
        before = peak_bytes()
        h = drovak.simulate(model)  # warm up: the workers, the pages
        added = peak_bytes() - before
        del h
        times = []
        for _ in range(5):
            start = time.perf_counter()
            h = drovak.simulate(model)
            times.append(time.perf_counter() - start)
            del h
        print(f"{name:<8} {statistics.median(times):9.3f} {min(times):8.3f} "
              f"{history_bytes / 1e9:11.2f} {added / 1e9:14.2f}")


if __name__ == "__main__":
    main(sys.argv[1:] or ["calls"] + list(MODELS))
