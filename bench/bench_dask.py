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

5. A sharded tabulation (the standard set of tables, N = 1e6, T = 26,
   seeded) on 4 workers x 1 thread against one call in process on 4
   threads; the tables and rows kept on the cluster (and sent anew).

Sections 2 to 5 report medians (sections 2 and 3: of pairs timed in turn,
A B A B ..., and the best), with PASS or MISS beside each target.

6. Population scale (on a machine with 16 GB of memory or more, or with
   --population; DROVAK_BENCH_POPULATION=0 leaves it out: it takes two
   to three minutes and 7 GB of memory at its peak here): the
   standard set of 1e8 x 50 seeded, its initial panel built on the workers
   (drovak.dask.example_model), on 4 workers x 1 thread with memory_limit
   4 GB, the client under 1 GB; the speed against one call in process at
   1e7, where both fit; and the 1e7 x 50 history to Zarr from an initial
   panel read from Zarr, workers under 2 GB. Each run is a process of its
   own (python3 bench/bench_dask.py --run NAME), so that its peak memory
   (the client's, with the local cluster's scheduler, and each worker's)
   is its own.

With --small, sections 2 to 5 only; with --sharded-tabulation, section 5
only.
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
    if "--run" in sys.argv[1:]:  # one population run, in a process of its own
        return population_run(sys.argv[sys.argv.index("--run") + 1])
    # Section 6 runs where the machine has the memory for it (or when asked
    # for); DROVAK_BENCH_POPULATION=0 leaves it out.
    population = ("--population" in sys.argv[1:]
                  or os.environ.get("DROVAK_BENCH_POPULATION") == "1"
                  or (os.environ.get("DROVAK_BENCH_POPULATION") != "0"
                      and _machine_gb() >= _POPULATION_GB))
    if "--population-only" in sys.argv[1:]:
        return population_section()
    if "--sharded-tabulation" in sys.argv[1:]:  # section 5 only
        sharded_tabulation(drovak, Client, LocalCluster, repeats)
        return 0
    tmp = tempfile.mkdtemp(prefix="drovak-bench-dask-")
    try:
        if "--small" in sys.argv[1:]:  # sections 2 to 5 only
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
    if population:
        return population_section()
    print(f"population scale (1e8 x 50 on 4 workers): SKIPPED, "
          f"{_machine_gb():.0f} GB of memory here, {_POPULATION_GB} GB needed"
          " (or DROVAK_BENCH_POPULATION=0); run it with --population")
    return 0


# The memory section 6 needs: four workers of 4 GB, the client and the
# page cache of the Zarr stores (7 GB used at the peak on a 24 GB machine).
_POPULATION_GB = 16


def _machine_gb():
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    except (ValueError, OSError, AttributeError):
        return 0.0


TABLES = {"exits": ["exited"], "levels": ["level_a", "level_b", "state"]}
# The standard set of tables (bench/python_tables.py).
STANDARD = {
    "shares": ["period", "state"],
    "moves": ["period", "state", "next_state"],
    "groups": ["period", "group", "state"],
    "value": {"keys": ["period", "state"], "sum": "track_value"},
}


def loopback_settings(dask):
    """The settings of main(): no compression over loopback, and the nanny
    without MALLOC_TRIM_THRESHOLD_."""
    dask.config.set({"distributed.comm.compression": None})
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    dask.config.set({"distributed.nanny.pre-spawn-environ": environ})


def sharded_tabulation(drovak, Client, LocalCluster, repeats):
    """Section 5: the standard set of 1e6 x 26 on 4 workers x 1 thread,
    the shards by default, against one call on 4 threads; both alternated
    (and a call that sends its tables and rows anew, the client's kept
    ones forgotten first), medians and best."""
    import drovak.dask
    from drovak import _placed
    model = drovak.example_model(N=1_000_000, T=26, draws=False)
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=None,
                      memory_limit=0) as cluster, \
            Client(cluster, direct_to_workers=True) as client:
        want = drovak.tabulate(model, STANDARD, seed=1, threads=4)
        got = drovak.dask.tabulate(model, STANDARD, seed=1)
        assert all((want[k] == got[k]).all() for k in want)
        single, sharded, anew = [], [], []

        def cold():
            _placed.forget(client)
            drovak.dask.tabulate(model, STANDARD, seed=1)

        for _ in range(max(repeats, 5)):  # alternated: A B C A B C
            for f, times in (
                    (lambda: drovak.tabulate(model, STANDARD, seed=1,
                                             threads=4), single),
                    (lambda: drovak.dask.tabulate(model, STANDARD, seed=1),
                     sharded), (cold, anew)):
                t = time.perf_counter()
                f()
                times.append(time.perf_counter() - t)
        shards = len(drovak.dask._shard_sizes(
            None, 1_000_000, "", client, drovak.dask._slot_bytes(
                None, {"n_periods": 26, "init_history": model[
                    "init_history"]}, False), 26))

    def mid(x):
        return sorted(x)[len(x) // 2]

    ts, tw, ta = mid(single), mid(sharded), mid(anew)
    ratio = mid([a / b for a, b in zip(single, sharded)])
    print("drovak.dask.tabulate: the standard set, N = 1e6, T = 26, seeded, "
          f"{shards} shards (the default), medians of {len(single)} "
          "(best)")
    print(f"  one call on 4 threads:     {ts:8.3f} s ({min(single):.3f})")
    print(f"  tables and rows sent anew: {ta:8.3f} s ({min(anew):.3f}; "
          f"{ts / ta:.2f}x its speed)")
    print(f"  4 workers x 1 thread:      {tw:8.3f} s ({min(sharded):.3f}; "
          f"{ratio:.2f}x its speed, median of pairs; target >= 0.8: "
          f"{verdict(ratio >= 0.8)})")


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
    sharded_tabulation(drovak, Client, LocalCluster, repeats)


def _peak_mb():
    """This process's peak resident memory, MB: its memory's high-water
    mark (VmHWM), which starts anew with the program; Linux keeps
    getrusage's ru_maxrss across exec, so a run started by a large process
    would report that process's peak."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def population_run(name):
    """One run of section 6, in this process; prints one JSON line."""
    import json
    import dask
    import numpy as np
    import drovak
    import drovak.dask
    from distributed import Client, LocalCluster
    loopback_settings(dask)
    N = 10 ** 8 if name.endswith("1e8") else 10 ** 7
    T = 50
    out = {"name": name, "N": N, "T": T}
    if name == "single-1e7":
        model = drovak.example_model(N=N, T=T, draws=False)
        t = time.perf_counter()
        drovak.tabulate(model, STANDARD, seed=1, threads=4)
        out["time"] = time.perf_counter() - t
        out["client_mb"] = _peak_mb()
        print(json.dumps(out))
        return 0
    limit = 2e9 if name.startswith("zarr") else 4e9
    tmp = tempfile.mkdtemp(prefix="drovak-bench-population-")
    try:
        with LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                          host="127.0.0.1", dashboard_address=None,
                          memory_limit=limit) as cluster, \
                Client(cluster, direct_to_workers=True) as client:
            before = sorted(client.scheduler_info()["workers"])
            lazy = drovak.dask.example_model(N=N, T=T, chunks=10 ** 6)
            if name.startswith("zarr"):
                import dask.array as da
                path = os.path.join(tmp, "init.zarr")
                lazy["init_history"].rechunk((250_000, 10)).to_zarr(path)
                lazy["init_history"] = da.from_zarr(path)
                t = time.perf_counter()
                drovak.dask.simulate(lazy, seed=1).to_zarr(
                    os.path.join(tmp, "history.zarr"))
                out["time"] = time.perf_counter() - t
                out["stored_gb"] = sum(
                    os.path.getsize(os.path.join(d, f))
                    for d, _, fs in os.walk(os.path.join(tmp, "history.zarr"))
                    for f in fs) / 1e9
            else:
                t = time.perf_counter()
                drovak.dask.tabulate(lazy, STANDARD, seed=1)
                out["time"] = time.perf_counter() - t
                if name == "workers-1e7":
                    # Again with the initial panel made on the workers
                    # before the timing, as the one call's model is made
                    # before its own.
                    from distributed import wait
                    held = dict(lazy)
                    held["init_history"] = lazy["init_history"].persist()
                    wait(held["init_history"])
                    t = time.perf_counter()
                    drovak.dask.tabulate(held, STANDARD, seed=1)
                    out["time_held"] = time.perf_counter() - t
                    del held
            out["shards"] = len(drovak.dask._along_chunks(
                drovak.dask._shard_sizes(
                    None, N, "", client, drovak.dask._slot_bytes(
                        None, {"n_periods": T,
                               "init_history": np.empty((0, 10))},
                        name.startswith("zarr")), T),
                drovak.dask._Lazy({"init_history": lazy["init_history"]})))
            out["workers_mb"] = sorted(client.run(_peak_mb).values())
            out["restarted"] = (sorted(client.scheduler_info()["workers"])
                                != before)
            out["client_mb"] = _peak_mb()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(json.dumps(out))
    return 0


def population_section():
    """Section 6: each run a process of its own."""
    import json
    import subprocess
    results = {}
    for name in ("single-1e7", "workers-1e7", "workers-1e8", "zarr-1e7"):
        p = subprocess.run([sys.executable, os.path.abspath(__file__),
                            "--run", name], capture_output=True, text=True)
        lines = [x for x in p.stdout.splitlines() if x.startswith("{")]
        if p.returncode != 0 or not lines:
            print(f"  {name}: FAILED (exit {p.returncode})\n"
                  f"{p.stderr[-3000:]}")
            results[name] = None
            continue
        results[name] = json.loads(lines[-1])
    print("population scale: the standard set, T = 50, seeded, 4 workers x 1 "
          "thread, initial panel built on the workers (drovak.dask."
          "example_model); peak resident memory of each process")
    single, w7, w8, z7 = (results[n] for n in (
        "single-1e7", "workers-1e7", "workers-1e8", "zarr-1e7"))

    def rate(r):
        return r["N"] * r["T"] / r["time"]

    def workers(r):
        return ", ".join(f"{m:.0f}" for m in r["workers_mb"])
    if single:
        print(f"  1e7, one call on 4 threads:   {single['time']:8.1f} s "
              f"({rate(single) / 1e6:.0f} M slot-periods/s; process "
              f"{single['client_mb']:.0f} MB)")
    if w7:
        print(f"  1e7, 4 workers (4 GB limit):  {w7['time']:8.1f} s "
              f"({rate(w7) / 1e6:.0f} M slot-periods/s; {w7['shards']} "
              f"shards; workers {workers(w7)} MB, client {w7['client_mb']:.0f}"
              " MB)")
    if single and w7:
        r = rate(w7) / rate(single)
        held = single["time"] / w7["time_held"]
        print(f"    speed against the one call, the initial panel made "
              f"before the timing as for the one call "
              f"({w7['time_held']:.1f} s): {held:.2f}x (target >= 0.7: "
              f"{verdict(held >= 0.7)}); made within it: {r:.2f}x")
    if w8:
        ok = (max(w8["workers_mb"]) < 4000 and w8["client_mb"] < 1000
              and not w8["restarted"])
        print(f"  1e8, 4 workers (4 GB limit):  {w8['time']:8.1f} s "
              f"({rate(w8) / 1e6:.0f} M slot-periods/s; {w8['shards']} "
              f"shards; workers {workers(w8)} MB, client {w8['client_mb']:.0f}"
              f" MB{'; a worker was restarted' if w8['restarted'] else ''})")
        print(f"    workers under 4 GB and client under 1 GB: {verdict(ok)}")
    if z7:
        ok = max(z7["workers_mb"]) < 2000 and not z7["restarted"]
        print(f"  1e7 history to Zarr from Zarr (2 GB limit): "
              f"{z7['time']:8.1f} s ({z7['shards']} shards; "
              f"{z7['stored_gb']:.1f} GB stored; workers {workers(z7)} MB, "
              f"client {z7['client_mb']:.0f} MB)")
        print(f"    workers under 2 GB: {verdict(ok)}")
    print("  What limits it: the engine's time (tables only, nothing stored "
          "or sent but the shards' partial tables); a worker's memory is its "
          "running shard's rows and state (the default shards keep each "
          "within a quarter of the limit, cut where the input's chunks are) "
          "and the tables, the client's the tables and the graph. Made "
          "within the timing, the initial panel's chunks (a million slots, "
          "0.15 s each on one worker) and the first sending of the model's "
          "tables to every worker come before the first shards run.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
