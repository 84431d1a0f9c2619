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

Then Python against the .oct, call for call: drovak.simulate and the .oct
module drovak_mex on the same example model (with its draws) at 10 x 2 to
100,000 x 50, default threads, each in a loop that keeps the last history
as a caller's variable would, medians of rounds (the .oct's in one
octave-cli run from here, between two sets of Python rounds), with the
target of Python within 1.1x of the .oct at every size. Needs octave-cli
and DROVAK_OCT_DIR (the .oct modules and .m files, as make bench sets it);
skipped without them.

Run with the package on the path: PYTHONPATH=build/python /usr/bin/python3
bench/python_call.py [calls|medium|large|oct ...]
"""

import os
import resource
import shutil
import statistics
import subprocess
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
                     "its engine call (<= 20 us; limit: the usual model's "
                     "entries read by name and described in one call, its "
                     "sizes compared with its arrays)")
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


# The sizes of the call-for-call comparison with the .oct (8 levels, 16
# sites, 4 groups, seed 7, with draws).
AGAINST_OCT = [(10, 2), (1_000, 20), (10_000, 40), (100_000, 50)]

OCT_SCRIPT = r"""
addpath(getenv('DROVAK_OCT_DIR'));
sizes = str2num(getenv('DROVAK_SIZES'));
rounds = str2double(getenv('DROVAK_ROUNDS'));
table = drovak_arguments();
for k = 1:rows(sizes)
  model = drovak_example_model('N', sizes(k, 1), 'T', sizes(k, 2), ...
                               'L', 8, 'S', 16, 'G', 4, 'seed', 7);
  args = cell(1, numel(table));
  for a = 1:numel(table)
    args{a} = model.(table(a).name);
  end
  h = drovak_mex(args{:});
  tic; h = drovak_mex(args{:}); one = toc;
  calls = max(1, min(20000, round(0.2 / max(one, 1e-7))));
  per = zeros(1, rounds);
  for r = 1:rounds
    tic;
    for c = 1:calls
      h = drovak_mex(args{:});
    end
    per(r) = toc / calls;
  end
  clear h;
  printf('%d %d', sizes(k, 1), sizes(k, 2));
  printf(' %.9g', per);
  printf('\n');
end
"""


def python_rounds(model, n_rounds):
    """Seconds per call of drovak.simulate in rounds of about 0.2 s, the
    last history kept in a variable as the Octave loop keeps its own."""
    h = drovak.simulate(model)
    start = time.perf_counter()
    h = drovak.simulate(model)
    one = time.perf_counter() - start
    calls = max(1, min(20000, round(0.2 / max(one, 1e-7))))
    per = []
    for _ in range(n_rounds):
        start = time.perf_counter()
        for _ in range(calls):
            h = drovak.simulate(model)
        per.append((time.perf_counter() - start) / calls)
    del h
    return per


def against_oct() -> int:
    """drovak.simulate against the .oct module call for call."""
    octave = shutil.which("octave-cli")
    oct_dir = os.environ.get("DROVAK_OCT_DIR", "")
    print("\nPython against the .oct (drovak.simulate and drovak_mex, the "
          "example model with its draws, default threads)")
    if octave is None or not os.path.isdir(oct_dir):
        print("  skipped: needs octave-cli and DROVAK_OCT_DIR")
        return 0
    n_rounds = 5
    models = [drovak.example_model(N=n, T=t, L=8, S=16, G=4, seed=7)
              for n, t in AGAINST_OCT]
    first = [python_rounds(m, n_rounds) for m in models]
    env = dict(os.environ, DROVAK_ROUNDS=str(n_rounds),
               DROVAK_SIZES="; ".join(f"{n} {t}" for n, t in AGAINST_OCT))
    done = subprocess.run([octave, "--no-gui", "--norc", "--no-history",
                           "--eval", OCT_SCRIPT], env=env,
                          capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        print("  octave-cli failed: " + done.stderr.strip()[-500:])
        return 1
    oct_per = {}
    for line in done.stdout.split("\n"):
        words = line.split()
        if len(words) == 2 + n_rounds:
            oct_per[(int(words[0]), int(words[1]))] = [
                float(w) for w in words[2:]]
    second = [python_rounds(m, n_rounds) for m in models]
    missed = 0
    print(f"  {'N x T':<12} {'.oct us':>10} {'Python us':>10} "
          f"{'Python/.oct':>12} {'best':>6}")
    for (n, t), a, b in zip(AGAINST_OCT, first, second):
        py = a + b
        oc = oct_per.get((n, t))
        if oc is None:
            print(f"  {n} x {t}: no .oct figure")
            missed += 1
            continue
        ratio = statistics.median(py) / statistics.median(oc)
        best = min(py) / min(oc)
        print(f"  {f'{n} x {t}':<12} {1e6 * statistics.median(oc):10.1f} "
              f"{1e6 * statistics.median(py):10.1f} {ratio:11.2f}x "
              f"{best:5.2f}x")
        missed += target(ratio <= 1.1,
                         f"{n} x {t}: Python {ratio:.2f}x the .oct's time "
                         "per call (<= 1.1x; limit: on small panels the "
                         "fixed cost of a call, the checks and run that the "
                         ".oct shares and some 2 us of Python's own)")
    return missed


def main(names) -> None:
    if "calls" in names:
        fixed_costs()
    if "oct" in names:
        against_oct()
    names = [n for n in names if n not in ("calls", "oct")]
    if not names:
        return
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
    main(sys.argv[1:] or ["calls", "oct"] + list(MODELS))
