"""Throughput of drovak on Dask distributed (make bench, or alone:
PYTHONPATH=build/python /usr/bin/python3 bench/bench_dask.py).

1. drovak.dask.simulate of the large model (N = 1e6, T = 26, L = 8, S = 16,
   G = 4, seeded) on a local cluster of 1, 2 and 4 worker processes, the
   cores split among them, against one engine call on the same cores:
   storage excluded (every shard simulated, only a sum kept) and included
   (the history written to Zarr in a temporary directory; the single call
   then writes its array to Zarr too).
2. simulate_many of 200 tabulation calls (N = 1e4, T = 40, the tables of
   examples/smm.py) on 4 worker processes of one thread, with the base
   model kept on the client, against the same calls one by one in one
   process on one thread.
3. An estimation's evaluation: 8 seeded replicates of N = 1e4, T = 40
   tabulated, on the 4 workers with the model placed once (and with the
   base kept by content), against the 8 calls in one process on 4 threads,
   and against the pattern the README showed before models were kept (a
   cluster of Dask's default settings, the base scattered to every worker
   at each evaluation, histories reduced on the workers).
4. The overhead of drovak.dask.simulate on a small panel (N = 1e5, T = 26,
   one shard per worker) against one engine call on the same cores, with
   the tables kept on the client and sent anew.

Sections 2 to 4 report medians (sections 2 and 3: of pairs timed in turn,
A B A B ..., and the best), with PASS or MISS beside each target.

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


def paired(a, b, repeats):
    """a and b timed in turn (a b a b ...), so that a drift of the shared
    machine's speed falls on both: (a's median, a's best, b's median, b's
    best, the median of the pairs' ratios a / b)."""
    ta, tb = [], []
    for _ in range(repeats):
        for f, times in ((a, ta), (b, tb)):
            t = time.perf_counter()
            f()
            times.append(time.perf_counter() - t)
    ratios = sorted(x / y for x, y in zip(ta, tb))
    return (sorted(ta)[len(ta) // 2], min(ta), sorted(tb)[len(tb) // 2],
            min(tb), ratios[len(ratios) // 2])


_POOL_MODEL = None


def _pool_start():
    global _POOL_MODEL
    import drovak
    _POOL_MODEL = drovak.example_model(N=10_000, T=40, draws=False)


def _pool_calls(seeds):
    import drovak
    return [drovak.tabulate(_POOL_MODEL, TABLES, seed=s, threads=1)
            for s in seeds]


def many_rows(drovak, client, workers, repeats):
    """simulate_many of 200 tabulation calls on the cluster against the
    same calls one by one in one process on one thread; and, as what the
    machine allows, the same calls on as many processes without Dask (a
    multiprocessing pool, each process a quarter of the calls)."""
    import multiprocessing
    small = drovak.example_model(N=10_000, T=40, draws=False)
    n_calls = 200
    seeds = list(range(n_calls))
    drovak.simulate_many(small, seeds=seeds[:8], executor=client,
                         tabulate=TABLES)  # the base sent, the workers warm

    def one():
        drovak.simulate_many(small, seeds=seeds, threads=1, tabulate=TABLES)
    with multiprocessing.get_context("spawn").Pool(
            workers, initializer=_pool_start) as pool:
        quarters = [seeds[k::workers] for k in range(workers)]
        pool.map(_pool_calls, quarters)  # the processes started, warm
        t_one, one_best, t_many, many_best, ratio = paired(
            one, lambda: drovak.simulate_many(
                small, seeds=seeds, executor=client, tabulate=TABLES),
            repeats)
        t_pool, pool_best, _, _, ratio_pool = paired(
            lambda: pool.map(_pool_calls, quarters), one, repeats)
    # calls/s over workers x calls/s of one process, pair by pair
    eff, eff_pool = ratio / workers, 1 / ratio_pool / workers
    print(f"simulate_many: {n_calls} calls of N = 1e4, T = 40, each "
          f"tabulated (the tables of examples/smm.py), {repeats} pairs")
    print(f"  {'':34s} {'median':>10s} {'best':>10s}")
    print(f"  {'one process, 1 thread':34s} {n_calls / t_one:6.1f}/s "
          f"{n_calls / one_best:6.1f}/s   calls")
    print(f"  {f'{workers} workers x 1 thread, base kept':34s} "
          f"{n_calls / t_many:6.1f}/s {n_calls / many_best:6.1f}/s   "
          f"({eff:.2f} x workers x one process, median of pairs; best "
          f"{one_best / many_best / workers:.2f}; target >= 0.8: "
          f"{verdict(eff >= 0.8)})")
    print(f"  {f'{workers} processes, no Dask':34s} "
          f"{n_calls / t_pool:6.1f}/s {n_calls / pool_best:6.1f}/s   "
          f"({eff_pool:.2f} x: what the machine allows)")


def _readme_call(model, trial, seed):
    """A call as simulate_many made it before models were kept: the
    history made and reduced on the worker."""
    import drovak
    return drovak.summary(drovak.simulate({**model, **trial}, seed=seed,
                                          threads=1))


def estimation_rows(drovak, client, workers, repeats, Client, LocalCluster):
    """One evaluation of the estimation of examples/smm.py at the size of
    the issue (8 seeded replicates of N = 1e4, T = 40, tabulated): on the
    cluster with the model placed once, against one process on as many
    threads, and against the pattern the README showed before (a cluster of
    Dask's default settings, the base scattered to every worker at each
    evaluation, histories reduced on the workers)."""
    import dask
    small = drovak.example_model(N=10_000, T=40, draws=False)
    trial = {"p_exit": 0.03, "p_level": 0.15}
    model = {**small, **trial}
    eight = list(range(8))
    pairs = max(repeats, 15)

    def in_process():
        return [drovak.tabulate(model, TABLES, seed=s, threads=workers)
                for s in eight]

    def kept():
        return drovak.simulate_many(small, overrides=[trial] * 8,
                                    seeds=eight, executor=client,
                                    tabulate=TABLES)
    # The README's cluster as it was: Dask's defaults (compressed messages,
    # the nanny's MALLOC_TRIM_THRESHOLD_, everything through the scheduler).
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    environ.setdefault("MALLOC_TRIM_THRESHOLD_", 65536)
    with drovak.place_model(client, small) as handle, \
            dask.config.set({"distributed.comm.compression": "auto",
                             "distributed.nanny.pre-spawn-environ": environ}), \
            LocalCluster(n_workers=workers, threads_per_worker=1,
                         dashboard_address=None) as cluster, \
            Client(cluster, set_as_default=False) as readme:
        def placed():
            return handle.simulate_many(overrides=[trial] * 8, seeds=eight,
                                        tabulate=TABLES)

        def old():
            shared = readme.scatter([small], broadcast=True, hash=False)[0]
            futures = [readme.submit(_readme_call, shared, trial, s,
                                     pure=False) for s in eight]
            try:
                return [f.result() for f in futures]
            finally:
                for f in futures:
                    f.release()
                shared.release()
        for f in (placed, kept, old):
            f()  # the model placed or kept, the workers warm
        with dask.config.set({"distributed.comm.compression": None}):
            cl, cl_best, one, one_best, ratio = paired(placed, in_process,
                                                       pairs)
            ke, ke_best, _, _, ratio_kept = paired(kept, in_process, pairs)
        old_t, old_best, _, _, slower = paired(old, placed, max(repeats, 5))
    print(f"estimation: one evaluation, 8 replicates of N = 1e4, T = 40 "
          f"tabulated, {pairs} pairs")
    print(f"  {'':34s} {'median':>10s} {'best':>10s}")
    print(f"  {f'one process, {workers} threads':34s} {one * 1e3:7.1f} ms "
          f"{one_best * 1e3:7.1f} ms")
    print(f"  {f'{workers} workers, model placed':34s} {cl * 1e3:7.1f} ms "
          f"{cl_best * 1e3:7.1f} ms   ({ratio:.2f}x one process, median "
          f"of pairs; target <= 1: {verdict(ratio <= 1.0)})")
    print(f"  {f'{workers} workers, base kept by content':34s} "
          f"{ke * 1e3:7.1f} ms {ke_best * 1e3:7.1f} ms   ({ratio_kept:.2f}x)")
    print(f"  {'README pattern, default cluster':34s} {old_t * 1e3:7.1f} ms "
          f"{old_best * 1e3:7.1f} ms   ({slower:.1f}x the placed model, "
          f"median of pairs; target >= 5: {verdict(slower >= 5)})")


def small_sections(drovak, Client, LocalCluster, cores, repeats):
    from drovak import _placed
    repeats = max(repeats, 5)
    workers = min(4, cores)
    panel = drovak.example_model(N=100_000, T=26, draws=False)
    t_panel = median(lambda: drovak.simulate(panel, seed=1, threads=workers),
                     repeats)
    with LocalCluster(n_workers=workers, threads_per_worker=1,
                      processes=True, host="127.0.0.1",
                      dashboard_address=None, memory_limit=0) as cluster, \
            Client(cluster, direct_to_workers=True) as client:
        many_rows(drovak, client, workers, repeats)
        estimation_rows(drovak, client, workers, repeats, Client,
                        LocalCluster)

        def sharded(forget):
            if forget:
                _placed.forget(client)
            arr = drovak.dask.simulate(panel, seed=1,
                                       chunks=-(-100_000 // workers))
            arr[:, drovak.Field.state, -1].sum().compute()
        sharded(False)
        t_sh = median(lambda: sharded(False), repeats)
        t_sh_anew = median(lambda: sharded(True), repeats)
    print(f"drovak.dask.simulate: N = 1e5, T = 26, seeded, {workers} shards")
    print(f"  one call on {workers} threads:   {t_panel:8.3f} s")
    print(f"  tables sent anew:         {t_sh_anew:8.3f} s "
          f"({t_sh_anew / t_panel:.2f}x)")
    print(f"  tables kept:              {t_sh:8.3f} s ({t_sh / t_panel:.2f}x;"
          f" overhead {t_sh - t_panel:+.3f} s; target within 1.3x: "
          f"{verdict(t_sh <= 1.3 * t_panel)})")


if __name__ == "__main__":
    sys.exit(main())
