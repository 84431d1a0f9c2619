"""Throughput of drovak on Dask distributed (make bench, or alone:
PYTHONPATH=build/python /usr/bin/python3 bench/bench_dask.py).

1. drovak.dask.simulate of the large model (N = 1e6, T = 26, L = 8, S = 16,
   G = 4, seeded) on a local cluster of 1, 2 and 4 worker processes, the
   cores split among them, against one engine call on the same cores:
   storage excluded (every shard simulated, only a sum kept) and included
   (the history written to Zarr in a temporary directory; the single call
   then writes its array to Zarr too).
2. simulate_many of 200 small calls (N = 1e4, T = 40) on 4 worker processes
   against the same calls one by one in one process (one thread each).

Environment: DROVAK_BENCH_CORES (default 4), DROVAK_BENCH_REPEATS (default
3; the best time of each is reported).
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import time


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

        small = drovak.example_model(N=10_000, T=40, draws=False)
        n_calls, workers = 200, min(4, cores)
        seeds = list(range(n_calls))
        print(f"simulate_many: {n_calls} calls of N = 1e4, T = 40, each "
              "reduced to drovak.summary where it ran")
        t1 = best(lambda: drovak.simulate_many(
            small, seeds=seeds, threads=1, reduce=drovak.summary), repeats)
        with LocalCluster(n_workers=workers, threads_per_worker=1,
                          processes=True, host="127.0.0.1",
                          dashboard_address=None, memory_limit=0) as cluster, \
                Client(cluster, direct_to_workers=True) as client:
            drovak.simulate_many(small, seeds=seeds[:8], executor=client)
            tw = best(lambda: drovak.simulate_many(
                small, seeds=seeds, executor=client,
                reduce=drovak.summary), repeats)
        one, many = n_calls / t1, n_calls / tw
        print(f"  one process:        {one:8.1f} calls/s")
        print(f"  {workers} worker processes: {many:8.1f} calls/s "
              f"({many / one / workers:.2f} x workers x one process; target "
              ">= 0.8)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
