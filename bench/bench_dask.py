"""Throughput of drovak on Dask distributed (make bench, or alone:
PYTHONPATH=build/python /usr/bin/python3 bench/bench_dask.py).

1. drovak.dask.simulate of the large model (N = 1e6, T = 26, L = 8, S = 16,
   G = 4, seeded) on a local cluster of 1, 2 and 4 worker processes, the
   cores split among them, against one engine call on the same cores:
   storage excluded (every shard simulated, only a sum kept) and included
   (the history written to Zarr in a temporary directory; the single call
   then writes its array to Zarr too).
2. simulate_many of 200 small calls (N = 1e4, T = 40) on 4 worker processes
   against the same calls one by one in one process (one thread each), with
   the base model kept on the client (as simulate_many does) and sent anew
   at each call (as before it did).
3. The overhead of drovak.dask.simulate on a small panel (N = 1e5, T = 26,
   one shard per worker) against one engine call on the same cores, with
   the tables kept on the client and sent anew.
4. An estimation's evaluation: 8 seeded replicates of N = 1e4, T = 40
   tabulated (the tables of examples/smm.py), on 4 workers with the model
   placed once, against the 8 calls in one process on 4 threads.

Sections 2 to 4 report medians, with PASS or MISS beside each target.

With --small, sections 2 to 4 only.
Environment: DROVAK_BENCH_CORES (default 4), DROVAK_BENCH_REPEATS (default
3; the best time of each is reported).
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import time


def median(f, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return sorted(times)[len(times) // 2]


def verdict(ok):
    return "PASS" if ok else "MISS"


def best(f, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main() -> int:
    try:
        import zarr
        from distributed import Client, LocalCluster
    except ImportError:
        print("bench_dask: SKIPPED, Dask distributed or zarr is not installed "
              "(tools/ensure-deps dask)")
        return 0
    import drovak
    import drovak.dask

    import dask
    # On one machine the workers' messages go over loopback TCP, where
    # compressing them costs more than it saves; and the client sends the
    # tables and rows to the workers itself (direct_to_workers) rather than
    # through the scheduler.
    dask.config.set({"distributed.comm.compression": None})
    # The nanny's MALLOC_TRIM_THRESHOLD_ turns off glibc's adaptive mmap
    # threshold, so that every history of a few MB is mapped and faulted in
    # anew (small calls 1.5x slower); the workers keep the thread settings.
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    dask.config.set({"distributed.nanny.pre-spawn-environ": environ})
    cores = int(os.environ.get("DROVAK_BENCH_CORES", "4"))
    repeats = int(os.environ.get("DROVAK_BENCH_REPEATS", "3"))
    tmp = tempfile.mkdtemp(prefix="drovak-bench-dask-")
    try:
        if "--small" in sys.argv[1:]:  # sections 2 to 4 only
            small_sections(drovak, Client, LocalCluster, cores, repeats)
            return 0
        model = drovak.example_model(N=1_000_000, T=26, L=8, S=16, G=4,
                                     draws=False)
        gb = 1_000_000 * 10 * 27 * 8 / 1e9
        print(f"drovak.dask.simulate: N = 1e6, T = 26, L=8 S=16 G=4 seeded "
              f"({gb:.2f} GB history), {cores} cores, best of {repeats}")
        single = best(lambda: drovak.simulate(model, seed=1, threads=cores),
                      repeats)

        def single_stored():
            h = drovak.simulate(model, seed=1, threads=cores)
            zarr.save_array(os.path.join(tmp, "single.zarr"), h,
                            chunks=(62_500, 10, 27))
        single_z = best(single_stored, repeats)
        print(f"  {'':24s} {'no storage':>12s} {'to Zarr':>12s}")
        print(f"  {'one engine call':24s} {single:10.3f} s {single_z:10.3f} s")
        for workers in (1, 2, 4):
            threads = max(cores // workers, 1)
            with LocalCluster(n_workers=workers, threads_per_worker=1,
                              processes=True, host="127.0.0.1",
                              dashboard_address=None,
                              memory_limit=0) as cluster, \
                    Client(cluster, direct_to_workers=True) as client:
                # Four shards per worker: each engine call keeps its
                # threads busy, and the last shards do not wait long.
                chunks = -(-1_000_000 // (4 * workers))

                def make():
                    return drovak.dask.simulate(model, seed=1, chunks=chunks,
                                                threads=threads)

                def run():
                    make()[:, drovak.Field.state, -1].sum().compute()

                def run_stored():
                    make().to_zarr(os.path.join(tmp, f"d{workers}.zarr"),
                                   overwrite=True)
                # Making the array sends the tables and each shard's rows
                # to the scheduler, which passes them on to the workers
                # while the run starts: part of every run's time (setup is
                # only the sending, not the arrival).
                setup = best(make, repeats)
                t = best(run, repeats)
                tz = best(run_stored, repeats)
            print(f"  {f'{workers} workers x {threads} threads':24s} "
                  f"{t:10.3f} s {tz:10.3f} s   ({t / single:.2f}x and "
                  f"{tz / single_z:.2f}x the single call; {setup:.3f} s of "
                  "it making the array)")
        print("  target: distributed without storage within 1.3x of the "
              "single call")

        small_sections(drovak, Client, LocalCluster, cores, repeats)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


TABLES = {"exits": ["exited"], "levels": ["level_a", "level_b", "state"]}


def small_sections(drovak, Client, LocalCluster, cores, repeats):
    from drovak import _placed
    repeats = max(repeats, 5)
    small = drovak.example_model(N=10_000, T=40, draws=False)
    n_calls, workers = 200, min(4, cores)
    seeds = list(range(n_calls))
    print(f"simulate_many: {n_calls} calls of N = 1e4, T = 40, each "
          f"reduced to drovak.summary where it ran, median of {repeats}")
    t1 = median(lambda: drovak.simulate_many(
        small, seeds=seeds, threads=1, reduce=drovak.summary), repeats)
    eight = list(range(8))
    t_one8 = median(lambda: [drovak.tabulate(small, TABLES, seed=s,
                                             threads=workers)
                             for s in eight], repeats)
    panel = drovak.example_model(N=100_000, T=26, draws=False)
    t_panel = median(lambda: drovak.simulate(panel, seed=1, threads=workers),
                     repeats)
    with LocalCluster(n_workers=workers, threads_per_worker=1,
                      processes=True, host="127.0.0.1",
                      dashboard_address=None, memory_limit=0) as cluster, \
            Client(cluster, direct_to_workers=True) as client:
        drovak.simulate_many(small, seeds=seeds[:8], executor=client)

        def many(forget):
            if forget:
                _placed.forget(client)
            drovak.simulate_many(small, seeds=seeds, executor=client,
                                 reduce=drovak.summary)
        tw = median(lambda: many(False), repeats)
        tw_anew = median(lambda: many(True), repeats)

        def sharded(forget):
            if forget:
                _placed.forget(client)
            arr = drovak.dask.simulate(panel, seed=1,
                                       chunks=-(-100_000 // workers))
            arr[:, drovak.Field.state, -1].sum().compute()
        sharded(False)
        t_sh = median(lambda: sharded(False), repeats)
        t_sh_anew = median(lambda: sharded(True), repeats)

        evaluation = None
        if "tabulate" in drovak.simulate_many.__code__.co_varnames:
            trial = {"p_exit": 0.03, "p_level": 0.15}
            with drovak.place_model(client, small) as handle:
                def evaluate():
                    handle.simulate_many(overrides=[trial] * 8, seeds=eight,
                                         tabulate=TABLES)
                evaluate()
                evaluation = median(evaluate, repeats)
    one, many_rate, anew = n_calls / t1, n_calls / tw, n_calls / tw_anew
    ratio = many_rate / one / workers
    print(f"  one process, 1 thread:            {one:8.1f} calls/s")
    print(f"  {workers} workers, base sent anew:      {anew:8.1f} calls/s "
          f"({anew / one / workers:.2f} x workers x one process)")
    print(f"  {workers} workers, base kept:           {many_rate:8.1f} calls/s"
          f" ({ratio:.2f} x workers x one process; target >= 0.8: "
          f"{verdict(ratio >= 0.8)})")
    print(f"drovak.dask.simulate: N = 1e5, T = 26, seeded, {workers} shards")
    print(f"  one call on {workers} threads:   {t_panel:8.3f} s")
    print(f"  tables sent anew:         {t_sh_anew:8.3f} s "
          f"({t_sh_anew / t_panel:.2f}x)")
    print(f"  tables kept:              {t_sh:8.3f} s ({t_sh / t_panel:.2f}x;"
          f" overhead {t_sh - t_panel:+.3f} s; target within 1.3x: "
          f"{verdict(t_sh <= 1.3 * t_panel)})")
    print("estimation: one evaluation, 8 replicates of N = 1e4, T = 40 "
          "tabulated")
    print(f"  one process, {workers} threads:  {t_one8:8.3f} s")
    if evaluation is None:
        print("  cluster: SKIPPED (simulate_many has no tabulate= here)")
    else:
        print(f"  {workers} workers, placed model: {evaluation:8.3f} s "
              f"({evaluation / t_one8:.2f}x; target no slower than one "
              f"process: {verdict(evaluation <= t_one8)})")


if __name__ == "__main__":
    sys.exit(main())
