"""The whole call of drovak.simulate from Python, timed beside the .oct's.

Runs the example model at the benchmark's medium (100,000 agents, 50
periods) and large (1,000,000 agents, 26 periods) sizes, 8 levels, 16 sites
and 4 groups (the same models as bench/octave_call.m: the example model's
generator is the same in both), and reports the median and best of a few
whole calls, and the peak memory a call adds to the process against one
history. The .oct figures come from octave_call.m in the same `make bench`.

Run with the package on the path: PYTHONPATH=build/python /usr/bin/python3
bench/python_call.py [medium|large ...]
"""

import resource
import statistics
import sys
import time

import drovak

MODELS = {"medium": (100_000, 50), "large": (1_000_000, 26)}


def peak_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def main(names) -> None:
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
    main(sys.argv[1:] or list(MODELS))
