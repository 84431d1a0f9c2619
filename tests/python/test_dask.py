"""drovak on Dask distributed: many calls (simulate_many) and one panel
shard by shard (drovak.dask.simulate), on a local cluster of worker
processes that this module starts and closes."""

from __future__ import annotations

import asyncio
import concurrent.futures
import copy
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from typing import Any, Dict, List

import numpy as np
import pytest

pytest.importorskip(
    "distributed", reason="Dask distributed is not installed (Debian "
    "python3-dask python3-distributed; tools/ensure-deps dask)")

import dask.array as da  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402
from drovak import _many, _placed  # noqa: E402

import drovak  # noqa: E402
import drovak.dask  # noqa: E402
from conftest import (EVERY_KEY, assert_same_bits, local_client,  # noqa: E402
                      random_model)

# Bytes per worker process; a worker with drovak, Dask and zarr imported
# already holds 120 to 200 MB (dask.array imports numba where the Debian
# package python3-sparse is installed).
WORKER_MEMORY = 450e6


@pytest.fixture(scope="module")
def client():
    with local_client(3, WORKER_MEMORY) as c:
        yield c


def _stop(procs: List[subprocess.Popen]) -> None:
    """Ends the processes started here (each its own process group, which
    holds a worker's nanny and its worker), by their ids."""
    for p in reversed(procs):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    for p in procs:
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        try:
            os.killpg(p.pid, signal.SIGKILL)  # a worker its nanny left
        except (ProcessLookupError, PermissionError):
            pass


@pytest.fixture(scope="module")
def cli_client(tmp_path_factory):
    """A cluster as a user starts one: `dask scheduler` and three
    `dask worker` processes on loopback, joined by a scheduler file."""
    exe = shutil.which("dask")
    if exe is None:
        pytest.skip("the dask command is not installed (Debian "
                    "python3-distributed)")
    where = tmp_path_factory.mktemp("cli-cluster")
    scheduler_file = str(where / "scheduler.json")
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ,
               # The workers import drovak and this module's functions.
               PYTHONPATH=os.pathsep.join(
                   [here] + [p for p in sys.path if p]),
               DASK_DISTRIBUTED__WORKER__MEMORY__PAUSE="False")
    procs: List[subprocess.Popen] = []
    log = open(where / "cluster.log", "wb")
    try:
        # Where util-linux's setpriv is (Linux), each process is sent
        # SIGTERM when this one ends, killed or not, so that a test run
        # stopped by a timeout leaves no cluster behind.
        setpriv = shutil.which("setpriv")
        guard = [setpriv, "--pdeathsig", "TERM", "--"] if setpriv else []

        def start(*args: str) -> None:
            procs.append(subprocess.Popen(
                [*guard, exe, *args], env=env, stdout=log,
                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True))
        start("scheduler", "--host", "127.0.0.1", "--port", "0",
              "--no-dashboard", "--scheduler-file", scheduler_file)
        for _ in range(1200):
            if os.path.exists(scheduler_file) or procs[0].poll() is not None:
                break
            time.sleep(0.05)
        assert os.path.exists(scheduler_file), (
            "dask scheduler did not start: "
            + (where / "cluster.log").read_text(errors="replace")[-2000:])
        for k in range(3):
            start("worker", "--scheduler-file", scheduler_file, "--host",
                  "127.0.0.1", "--nthreads", "1", "--nworkers", "1",
                  "--memory-limit", str(int(WORKER_MEMORY)),
                  "--no-dashboard", "--name", f"cli-{k}")
        c = Client(scheduler_file=scheduler_file, set_as_default=False,
                   timeout=60)
        try:
            c.wait_for_workers(3, timeout=120)
            yield c
        finally:
            c.close()
    finally:
        _stop(procs)
        log.close()


CLUSTERS = ["LocalCluster", "dask scheduler and workers"]


@pytest.fixture(params=CLUSTERS)
def any_client(request):
    """The LocalCluster's client, then that of the cluster started with the
    dask commands (not the default client: calls name it)."""
    return request.getfixturevalue(
        "client" if request.param == CLUSTERS[0] else "cli_client")


def as_model(values: List[Any]) -> Dict[str, Any]:
    return {a.name: v for a, v in zip(drovak.ARGUMENTS, values)}


def final_states(history: np.ndarray) -> np.ndarray:
    """Agents per state at the end (a reduce that runs on the worker)."""
    return np.bincount(history[:, drovak.Field.state, -1].astype(np.int64),
                       minlength=5)


def test_simulate_many_equals_the_calls_one_by_one(any_client):
    client = any_client
    base = drovak.example_model(N=3000, T=15, draws=False)
    overrides = [{"p_exit": np.float64(p)} for p in (0.02, 0.05, 0.1, 0.2)]
    seeds = [3, 4, 5, 6]
    want = [drovak.simulate({**base, **o}, seed=s)
            for o, s in zip(overrides, seeds)]
    models = [drovak.example_model(N=500 + 100 * k, T=6) for k in range(3)]
    cases = [
        ("client, overrides and seeds", dict(executor=client), want),
        ("client executor, reduce", dict(executor=client.get_executor(),
                                         reduce=final_states),
         [final_states(h) for h in want]),
        ("thread pool", dict(executor=concurrent.futures.ThreadPoolExecutor(2)),
         want),
        ("sequential, reduce", dict(reduce=final_states),
         [final_states(h) for h in want]),
    ]
    for what, options, expected in cases:
        got = drovak.simulate_many(base, overrides=overrides, seeds=seeds,
                                   **options)
        assert len(got) == len(expected), what
        for k, (e, g) in enumerate(zip(expected, got)):
            if e.dtype == np.float64:
                assert_same_bits(e, g, f"{what}, call {k}")
            else:
                np.testing.assert_array_equal(e, g, f"{what}, call {k}")
    got = drovak.simulate_many(models, executor=client)
    for k, m in enumerate(models):
        assert_same_bits(drovak.simulate(m), got[k], f"list of models, call {k}")
    # The calls ran with one engine thread each (the workers' OMP_NUM_THREADS).
    assert set(client.run(drovak.worker_threads).values()) == {1}
    with pytest.raises(drovak.ConversionError):
        drovak.simulate_many(base, overrides=overrides, seeds=[1])


def _kept_on_scheduler(prefix: str, dask_scheduler=None) -> List[str]:
    return sorted(str(k) for k in dask_scheduler.tasks if prefix in str(k))


def test_a_base_model_is_sent_once_per_client_while_unchanged(any_client):
    client = any_client
    _placed.forget(client)
    base = drovak.example_model(N=2000, T=10, draws=False)
    seeds = [1, 2, 3]

    def want(model):
        return [final_states(drovak.simulate(model, seed=s)) for s in seeds]

    def run(model, **options):
        return drovak.simulate_many(model, seeds=seeds, executor=client,
                                    reduce=final_states, **options)

    def same(a, b, what):
        for k, (x, y) in enumerate(zip(a, b)):
            np.testing.assert_array_equal(x, y, f"{what}, call {k}")

    same(want(base), run(base), "first call")
    sent = _placed.kept_keys(client)
    assert len(sent) == 1 and "drovak-model-" in sent[0]
    # The same content, another object (and through the executor): found
    # on the cluster, nothing sent again.
    same(want(base), run(copy.deepcopy(base)), "a copy of the base")
    same(want(base), drovak.simulate_many(
        dict(base), seeds=seeds, executor=client.get_executor(),
        reduce=final_states), "the client's executor")
    with_overrides = drovak.simulate_many(
        base, overrides=[{"p_exit": np.float64(0.2)}] * 3, seeds=seeds,
        executor=client, reduce=final_states)
    same(want({**base, "p_exit": np.float64(0.2)}), with_overrides,
         "overrides of the kept base")
    assert _placed.kept_keys(client) == sent
    assert client.run_on_scheduler(_kept_on_scheduler, "drovak-model-") \
        == sent
    # Changed in place (the same object): its new content is sent.
    base["site_cdf"][...] = base["site_cdf"][::-1].copy()
    same(want(base), run(base), "a base changed in place")
    now = _placed.kept_keys(client)
    assert len(now) == 2 and now[0] == sent[0] and now[1] != sent[0]
    # Beyond the few kept, the least recently used is released.
    for k in range(_placed.KEPT_PER_CLIENT):
        run({**base, "p_exit": np.float64(0.01 * (k + 1))})
    assert sent[0] not in _placed.kept_keys(client)
    assert len(_placed.kept_keys(client)) == _placed.KEPT_PER_CLIENT
    _placed.forget(client)
    for _ in range(200):
        if not client.run_on_scheduler(_kept_on_scheduler, "drovak-model-"):
            break
        time.sleep(0.05)
    assert client.run_on_scheduler(_kept_on_scheduler, "drovak-model-") == []


def test_shard_calls_keep_their_tables_on_the_client(any_client):
    client = any_client
    _placed.forget(client)
    model = drovak.example_model(N=3000, T=8, draws=False)
    for seed in (4, 5):
        arr = drovak.dask.simulate(model, seed=seed, chunks=1000,
                                   client=client)
        assert_same_bits(drovak.simulate(model, seed=seed),
                         arr.compute(scheduler=client.get), f"seed {seed}")
        kept = _placed.kept_keys(client)
        assert len(kept) == 1 and "drovak-tables-" in kept[0], kept
    _placed.forget(client)


def test_a_placed_model_runs_calls_with_overrides_and_seeds(client):
    base = drovak.example_model(N=2000, T=10, draws=False)
    overrides = [{"p_exit": np.float64(p)} for p in (0.02, 0.1)]
    want = [final_states(drovak.simulate({**base, **o}, seed=s))
            for o, s in zip(overrides, (7, 8))]
    with drovak.place_model(client, base) as handle:
        assert "finished" in repr(handle) or "pending" in repr(handle)
        for got in (handle.simulate_many(overrides=overrides, seeds=[7, 8],
                                         reduce=final_states),
                    drovak.simulate_many(handle, overrides=overrides,
                                         seeds=[7, 8], reduce=final_states,
                                         executor=client.get_executor())):
            for k, (w, g) in enumerate(zip(want, got)):
                np.testing.assert_array_equal(w, g, f"call {k}")
        with pytest.raises(drovak.ConversionError, match="client that placed"):
            drovak.simulate_many(handle, seeds=[1], executor=(
                concurrent.futures.ThreadPoolExecutor(1)))
    assert "released" in repr(handle)
    with pytest.raises(drovak.ConversionError, match="released"):
        handle.simulate_many(seeds=[1])
    with pytest.raises(drovak.ConversionTypeError, match="Client"):
        drovak.place_model(concurrent.futures.ThreadPoolExecutor(1), base)


def test_progress_shows_the_calls_and_shards_done(client, capsys,
                                                  monkeypatch, tmp_path):
    base = drovak.example_model(N=1000, T=5, draws=False)
    for executor in (None, client, concurrent.futures.ThreadPoolExecutor(2)):
        got = drovak.simulate_many(base, seeds=range(5), executor=executor,
                                   reduce=final_states, progress=True)
        assert len(got) == 5
        assert "5/5" in capsys.readouterr().err, executor
    arr = drovak.dask.simulate(base, seed=2, chunks=250)
    assert_same_bits(drovak.simulate(base, seed=2),
                     arr.compute(progress=True), "compute with progress")
    assert "4/4" in capsys.readouterr().err
    if pytest.importorskip("zarr", reason="zarr is not installed"):
        arr.to_zarr(str(tmp_path / "h.zarr"), progress=True)
        assert "4/4" in capsys.readouterr().err
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(drovak.MissingDependencyError, match="python3-tqdm"):
        drovak.simulate_many(base, seeds=[1], progress=True)
    with pytest.raises(drovak.MissingDependencyError, match="python3-tqdm"):
        arr.compute(progress=True)


def _entrants_per_shard(history: np.ndarray, cuts: List[int]) -> List[int]:
    ids = history[:, drovak.Field.agent_id, 1:]
    N = history.shape[0]
    return [int((ids[lo:hi] > N).sum()) for lo, hi in zip(cuts, cuts[1:])]


def _random(seed, N, T, L, S, G, layout, vacancies):
    v = random_model(seed, N, T, L, S, G, layout, vacancies)
    v[17] = np.float64(0.1)  # p_exit: entrants in every shard
    return as_model(v)


SHARDED = [
    # name, model, seed, chunks
    ("seeded example", drovak.example_model(N=3000, T=8, draws=False), 11,
     (1, 1000, 1999)),
    ("draw arrays, vacant slots", _random(3, 500, 6, 3, 4, 2, "slice", True),
     None, (1, 120, 379)),
    ("draw arrays, full layout", _random(8, 300, 4, 2, 3, 3, "full", False),
     None, 100),
    ("seeded random, vacant slots", {k: v for k, v in _random(
        5, 700, 5, 3, 3, 2, "slice", True).items() if k not in drovak.DRAWS},
     2 ** 64 - 1, (350, 1, 349)),
]


@pytest.mark.parametrize("name,model,seed,chunks", SHARDED,
                         ids=[c[0] for c in SHARDED])
def test_sharded_panel_is_the_single_call_bit_for_bit(any_client, name,
                                                      model, seed, chunks):
    want = drovak.simulate(model, seed=seed, stream=3 if seed else 0)
    arr = drovak.dask.simulate(model, seed=seed, stream=3 if seed else 0,
                               chunks=chunks, client=any_client)
    assert arr.shape == want.shape and arr.dtype == np.float64
    assert len(arr.chunks[1]) == len(arr.chunks[2]) == 1
    got = arr.compute(scheduler=any_client.get)
    assert_same_bits(want, got, name)
    cuts = np.concatenate(([0], np.cumsum(arr.chunks[0]))).tolist()
    entrants = _entrants_per_shard(want, cuts)
    assert all(e > 0 for e, n in zip(entrants, arr.chunks[0]) if n > 1), name


def _faulting_model(with_early_fault: bool):
    """Draws beyond their tables in shard 0 from period 3 on, and (with
    with_early_fault) a level out of range in slice 1 of the last shard,
    which faults in period 1."""
    v = random_model(21, 400, 6, 3, 4, 2, "slice", False)
    v[17] = np.float64(0.1)
    for k in (9, 11, 14):  # u_site, u_candidate, u_group
        v[k][:100, 2:] = 2.0
    if with_early_fault:
        v[0][350, 2] = 99.0  # level_a of slot 351
    return as_model(v)


@pytest.mark.parametrize("early", [False, True])
def test_sharded_fault_is_the_single_calls(client, early):
    model = _faulting_model(early)
    with pytest.raises(drovak.SimulationFault) as single:
        drovak.simulate(model)
    if early:  # a later shard faults earlier in time than shard 0
        assert single.value.period == 1 and single.value.slot == 351
    else:
        assert single.value.period >= 3 and single.value.slot <= 100
    arr = drovak.dask.simulate(model, chunks=(100, 150, 150))
    with pytest.raises(drovak.SimulationFault) as sharded:
        arr.compute()
    for attr in ("period", "slot", "field", "value", "limit", "limit_name",
                 "table", "row", "last_entry", "identifier"):
        assert getattr(sharded.value, attr) == getattr(single.value, attr), attr
    assert str(sharded.value) == str(single.value)


# Tables of keys every model's agents keep within their values (those of
# EVERY_KEY on an agent's fields may meet a value outside them: then both
# calls refuse alike).
WITHIN = {
    "moves": ["period", "state", "next_state", "exited"],
    "value": {"keys": ["period", "state"], "sum": "track_value"},
    "value_exits": {"keys": ["exited", "next_state"], "sum": "track_value"},
    "total": {"keys": [], "sum": "track_value"},
}


def assert_same_tables(want, got, where):
    assert list(got) == list(want), where
    for name, w in want.items():
        g = got[name]
        assert isinstance(g, np.ndarray), f"{where}: {name}"
        assert g.shape == w.shape and g.dtype == w.dtype, f"{where}: {name}"
        if w.dtype == np.float64:
            assert_same_bits(w, g, f"{where}: {name}")
        else:
            assert w.dtype == np.int64
            np.testing.assert_array_equal(w, g, f"{where}: {name}")


def _single_tables(model, tables, seed, stream):
    try:
        return drovak.tabulate(model, tables, seed=seed, stream=stream), None
    except drovak.DrovakError as e:
        return None, e


TABULATED = [
    # name, model, seed, several chunks (unequal, matching nothing)
    ("seeded example", drovak.example_model(N=3000, T=8, draws=False), 11,
     [(1, 1000, 1999), 77, -1]),
    ("draw arrays, vacant slots", _random(3, 500, 6, 3, 4, 2, "slice", True),
     None, [(1, 120, 379), 7, (499, 1)]),
    ("draw arrays, full layout, vacant slots",
     _random(9, 400, 5, 2, 3, 3, "full", True), None, [(13, 200, 187), 61]),
    ("seeded random, vacant slots", {k: v for k, v in _random(
        5, 700, 5, 3, 3, 2, "slice", True).items() if k not in drovak.DRAWS},
     2 ** 64 - 1, [(350, 1, 349), 9]),
]


@pytest.mark.parametrize("name,model,seed,partitions", TABULATED,
                         ids=[c[0] for c in TABULATED])
def test_sharded_tables_are_the_single_calls_bit_for_bit(
        client, name, model, seed, partitions):
    stream = 3 if seed else 0
    for tables in (WITHIN, EVERY_KEY):
        want, refused = _single_tables(model, tables, seed, stream)
        assert tables is EVERY_KEY or refused is None, (name, refused)
        if want is not None:
            assert want["value"].any(), name
        for chunks in partitions:
            where = f"{name}, chunks {chunks!r}, {sorted(tables)[0]}"
            if refused is not None:
                with pytest.raises(type(refused)) as e:
                    drovak.dask.tabulate(model, tables, seed=seed,
                                         stream=stream, chunks=chunks)
                assert str(e.value) == str(refused), where
                continue
            got = drovak.dask.tabulate(model, tables, seed=seed,
                                       stream=stream, chunks=chunks)
            assert_same_tables(want, got, where)


def _joined_at(model, slot: int):
    """The model with slot's joined record of period 1 made 7, outside its
    values 0..1."""
    init = np.array(model["init_history"], order="F", copy=True)
    init[(slot - 1, 6) + (0,) * (init.ndim - 2)] = 7.0
    return {**model, "init_history": init}


FAULTS = [
    # name, model, tables, the single call's error and its period and slot
    ("simulation, shard 0", _faulting_model(False), WITHIN,
     drovak.SimulationFault),
    ("simulation, a later shard earlier", _faulting_model(True), WITHIN,
     drovak.SimulationFault),
    ("table key, a later shard earlier", _joined_at(_faulting_model(False),
                                                    351),
     {**WITHIN, "joined": ["joined", "state"]}, drovak.TabulateError),
    ("table key, shard 0 before a later simulation fault",
     _joined_at(_faulting_model(True), 7),
     {**WITHIN, "joined": ["joined"]}, drovak.TabulateError),
]


@pytest.mark.parametrize("name,model,tables,error", FAULTS,
                         ids=[c[0] for c in FAULTS])
def test_sharded_tables_fault_is_the_single_calls(client, name, model,
                                                  tables, error):
    with pytest.raises(error) as single:
        drovak.tabulate(model, tables)
    if "later shard earlier" in name:
        assert "period 1, slot 351" in str(single.value) or (
            single.value.period, single.value.slot) == (1, 351), name
    for chunks in [(100, 150, 150), (3, 97, 300)]:
        with pytest.raises(error) as sharded:
            drovak.dask.tabulate(model, tables, chunks=chunks)
        assert str(sharded.value) == str(single.value), name
        assert sharded.value.identifier == single.value.identifier
        if error is drovak.SimulationFault:
            for attr in ("period", "slot", "field", "value", "limit",
                         "table", "row", "last_entry"):
                assert getattr(sharded.value, attr) == \
                    getattr(single.value, attr), (name, attr)


def _late_look_of_shard_2(on: bool) -> None:
    """On a worker: shard 2's task, when it has faulted, made to wait a
    second before it looks for the other shards' faults, or as it was."""
    import drovak.dask as d
    shards = d._Shards
    if on:
        real = shards.__dict__.get("_real_first_fault", shards.first_fault)
        shards._real_first_fault = real

        def late(self, fault, r, *args, **kwargs):
            if r == 2:
                time.sleep(1.0)
            return real(self, fault, r, *args, **kwargs)
        shards.first_fault = late
    elif "_real_first_fault" in shards.__dict__:
        shards.first_fault = shards._real_first_fault
        del shards._real_first_fault


def test_a_sharded_fault_returns_once_no_shard_runs(client):
    # A faulting shard's task looks for the others' faults from their rows'
    # keys. The call must not return while one still does: the rows may be
    # let go from then on (a later call replaces the kept ones), and Dask's
    # scheduler then loses track (a task with no priority, a worker's stream
    # ended, a worker gone for good). Shards 0 and 2 fault; shard 2 looks
    # for the others' faults a second late, after shard 0's error is back.
    model = _faulting_model(True)
    client.run(_late_look_of_shard_2, True)
    try:
        with pytest.raises(drovak.SimulationFault, match="slot 351"):
            drovak.dask.tabulate(model, WITHIN, chunks=(100, 150, 150))
        running = client.run(lambda dask_worker: sorted(
            str(ts.key) for ts in dask_worker.state.executing))
        assert not any(running.values()), running
    finally:
        client.run(_late_look_of_shard_2, False)
    assert len(client.scheduler_info()["workers"]) == 3


def test_simulate_many_tables_equal_the_calls_one_by_one(client):
    base = drovak.example_model(N=2000, T=10, draws=False)
    overrides = [{"p_exit": np.float64(p)} for p in (0.02, 0.1, 0.3)]
    seeds = [3, 4, 5]
    want = [drovak.tabulate({**base, **o}, WITHIN, seed=s)
            for o, s in zip(overrides, seeds)]
    models = [drovak.example_model(N=400 + 50 * k, T=6) for k in range(3)]
    want_models = [drovak.tabulate(m, WITHIN) for m in models]

    def moves(tables):
        return tables["moves"]

    for what, options in [
            ("client", dict(executor=client)),
            ("client executor", dict(executor=client.get_executor())),
            ("thread pool", dict(
                executor=concurrent.futures.ThreadPoolExecutor(2))),
            ("sequential", {})]:
        got = drovak.simulate_many(base, overrides=overrides, seeds=seeds,
                                   tabulate=WITHIN, **options)
        assert len(got) == 3
        for k, (w, g) in enumerate(zip(want, got)):
            assert_same_tables(w, g, f"{what}, call {k}")
        got = drovak.simulate_many(models, tabulate=WITHIN, reduce=moves,
                                   **options)
        for k, (w, g) in enumerate(zip(want_models, got)):
            np.testing.assert_array_equal(w["moves"], g, f"{what}, model {k}")
    with pytest.raises(drovak.ConversionError):
        drovak.simulate_many(models, tabulate=["period"], executor=client)
    with pytest.raises(drovak.TabulateError, match="unknown key"):
        drovak.simulate_many(models, tabulate={"a": ["stat"]},
                             executor=client)


def test_many_calls_run_in_tasks_of_several_and_equal_the_calls_one_by_one(
        any_client):
    client = any_client
    n = 61  # on 3 workers: tasks of up to 5 calls, then single calls
    assert max(len(r) for r in _many._runs(n, 3)) > 1
    base = drovak.example_model(N=300, T=5, draws=False)
    overrides = [{"p_exit": np.float64(0.01 + 0.02 * (k % 7))}
                 for k in range(n)]
    seeds = [1000 + k for k in range(n)]
    want = [drovak.tabulate({**base, **o}, WITHIN, seed=s)
            for o, s in zip(overrides, seeds)]
    got = drovak.simulate_many(base, overrides=overrides, seeds=seeds,
                               executor=client, tabulate=WITHIN)
    assert len(got) == n
    for k, (w, g) in enumerate(zip(want, got)):
        assert_same_tables(w, g, f"tables, call {k}")
    with drovak.place_model(client, base) as handle:
        got = handle.simulate_many(seeds=seeds)
    assert len(got) == n
    for k, (s, g) in enumerate(zip(seeds, got)):
        assert_same_bits(drovak.simulate(base, seed=s), g, f"history, call {k}")
    models = [drovak.example_model(N=100 + k, T=4) for k in range(40)]
    got = drovak.simulate_many(models, executor=client, reduce=final_states)
    for k, (m, g) in enumerate(zip(models, got)):
        np.testing.assert_array_equal(final_states(drovak.simulate(m)), g,
                                      f"list of models, call {k}")


def _first_failure(seeds):
    """The error of the first call of ``seeds`` that fails alone."""
    base = drovak.example_model(N=300, T=5, draws=False)
    for k, s in enumerate(seeds):
        try:
            drovak.tabulate(base, WITHIN, seed=s)
        except drovak.DrovakError as e:
            return k, e
    raise AssertionError("no call fails")


def test_the_first_failing_call_raises_its_own_error_naming_it(client):
    base = drovak.example_model(N=300, T=5, draws=False)
    seeds: List[Any] = list(range(50))
    seeds[17] = 1.5  # refused by the engine: SeedError
    seeds[30] = -1   # refused before it: ConversionError, a later call
    k, want = _first_failure(seeds)
    assert k == 17 and isinstance(want, drovak.SeedError)
    for what, executor in [
            ("client", client), ("client executor", client.get_executor()),
            ("thread pool", concurrent.futures.ThreadPoolExecutor(2)),
            ("sequential", None)]:
        with pytest.raises(drovak.DrovakError) as raised:
            drovak.simulate_many(base, seeds=seeds, executor=executor,
                                 tabulate=WITHIN)
        e = raised.value
        assert type(e) is type(want) and str(e) == str(want), what
        assert e.identifier == want.identifier, what
        if sys.version_info >= (3, 11):  # notes
            assert "raised by call 17 (numbered from 0)" in \
                "".join(e.__notes__), what
    # A reduce that raises: its error, naming the first call.
    def refuse(tables):
        raise ValueError("this reduce refuses the tables")
    with pytest.raises(ValueError, match="refuses") as raised:
        drovak.simulate_many(base, seeds=range(20), executor=client,
                             tabulate=WITHIN, reduce=refuse)
    if sys.version_info >= (3, 11):
        assert "raised by call 0 " in "".join(raised.value.__notes__)


def test_calls_run_through_a_client_that_is_not_the_default():
    """A client made with set_as_default=False, and no default client at
    all: simulate_many runs through the client it is given (its workers
    were once readied through the default client, which then failed with
    "No clients found")."""
    script = """
import numpy as np
from distributed import Client, LocalCluster
import drovak
cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                       dashboard_address=None)
client = Client(cluster, set_as_default=False)
base = drovak.example_model(N=50, T=4, draws=False)
got = drovak.simulate_many(base, seeds=range(3), executor=client)
for s, h in zip(range(3), got):
    assert np.array_equal(h, drovak.simulate(base, seed=s))
client.close()
cluster.close()
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]


def _fetched_on_workers(dask_worker=None):
    from drovak import _placed as placed
    return list(placed._ON_WORKER)


def test_a_model_is_fetched_once_by_each_worker_and_dropped_when_released(
        client):
    """The calls of a placed or kept model run on every worker, not only on
    the one holding the model, and releasing it frees every copy."""
    _placed.forget(client)
    # 28 MB of tables, calls of tens of ms: a call that depended on the
    # model would wait for the worker holding it rather than fetch it. (A
    # worker holds the model twice, as Dask keeps it and as its own aligned
    # copy, beside what earlier tests left: 56 MB of tables took one of
    # these 450 MB workers past its limit.)
    base = drovak.example_model(N=20_000, T=20, draws=False)

    def where(tables):
        return os.getpid()
    with drovak.place_model(client, base) as handle:
        pids = handle.simulate_many(seeds=range(9), tabulate=WITHIN,
                                    reduce=where)
        key = handle.future.key
        holding = client.run(_fetched_on_workers)
        assert len(set(pids)) == 3, pids
        assert all(key in keys for keys in holding.values()), holding
    assert not any(key in keys for keys in
                   client.run(_fetched_on_workers).values())
    drovak.simulate_many(base, seeds=range(9), executor=client,
                         tabulate=WITHIN)
    kept = _placed.kept_keys(client)
    assert any(kept[0] in keys for keys in
               client.run(_fetched_on_workers).values())
    drovak.forget_models(client.get_executor())
    assert _placed.kept_keys(client) == []
    assert not any(kept[0] in keys for keys in
                   client.run(_fetched_on_workers).values())


def test_bad_input_is_refused_when_the_array_is_made():
    model = drovak.example_model(N=100, T=4, draws=False)
    model["site_cdf"] = model["site_cdf"][:-1]
    with pytest.raises(drovak.DrovakError):
        drovak.dask.simulate(model, seed=1, chunks=50)
    with pytest.raises(drovak.ConversionError):
        drovak.dask.simulate(drovak.example_model(N=100, T=4, draws=False),
                             seed=1, chunks=(50, 40))


def test_history_beyond_the_workers_memory_goes_to_zarr(tmp_path):
    zarr = pytest.importorskip(
        "zarr", reason="zarr is not installed (Debian python3-zarr; "
        "tools/ensure-deps dask)")
    # 5e5 slots x 10 x 300 slices: a 1.2 GB history, more than twice a
    # worker's memory, in shards of 12 MB (the slots' first slices, 40 MB,
    # are spread over the workers). On workers of its own: the module's
    # hold what the tests before this one left in their memory, memory the
    # C library has not handed back (warned of as 290-350 MiB unmanaged of
    # the 429 MiB limit), and the shards on top of that pushed one past its
    # limit at times.
    with local_client(3, WORKER_MEMORY) as client:
        model = drovak.example_model(N=500_000, T=299, L=4, S=8, G=2,
                                     draws=False)
        arr = drovak.dask.simulate(model, seed=7, chunks=500)
        assert arr.nbytes >= 2.5 * WORKER_MEMORY
        path = str(tmp_path / "history.zarr")
        states = [(arr[:, drovak.Field.state, :] == s).sum(axis=0)
                  for s in range(5)]
        stored = arr.to_zarr(path, compute=False)
        _, counted = client.compute([stored, da.stack(states)], sync=True)
    z = zarr.open(path, mode="r")
    assert z.shape == arr.shape and z.chunks[0] == 500
    assert drovak.dask.open_zarr(path).shape == arr.shape  # marked complete
    from_store = np.zeros((5, arr.shape[2]), dtype=np.int64)
    for lo in range(0, z.shape[0], z.chunks[0]):
        s = z[lo:lo + z.chunks[0], drovak.Field.state, :].astype(np.int64)
        for code in range(5):
            from_store[code] += (s == code).sum(axis=0)
    np.testing.assert_array_equal(from_store, counted)
    assert from_store.sum(axis=0).tolist() == [arr.shape[0]] * arr.shape[2]


# A lost worker: one of the three worker processes killed (SIGKILL, by
# pid) while the run is going on. The kill waits for evidence that the run
# has started (a task of it processing on a worker) and takes that worker;
# a run that finished before the kill landed is made again.

def _processing_on(prefix: str, dask_scheduler=None) -> List[str]:
    """The workers that are running (or hold queued) tasks whose keys
    have prefix in them (Dask renames the tasks it fuses)."""
    return sorted({ts.processing_on.address
                   for key, ts in list(dask_scheduler.tasks.items())
                   if prefix in str(key)
                   and ts.processing_on is not None})


def _set_allowed_failures(n: int, dask_scheduler=None) -> int:
    old = dask_scheduler.allowed_failures
    dask_scheduler.allowed_failures = n
    return old


def _all_workers_back(client) -> None:
    """Waits for the three workers; a nanny that has not brought its worker
    back within a minute has them all restarted once."""
    try:
        client.wait_for_workers(3, timeout=60)
    except (TimeoutError, asyncio.TimeoutError):
        client.restart(timeout=120)
        client.wait_for_workers(3, timeout=120)


def run_killing_a_worker(client, prefix: str, run, attempts: int = 5,
                         landed=lambda result, error: True):
    """run() with one worker killed mid-run: (its result or None, the
    exception it raised or None). A run is made again when the kill came
    after its end, or when landed(result, error) says the kill missed what
    it was meant to hit."""
    for _ in range(attempts):
        _all_workers_back(client)
        pids = client.run(os.getpid)
        killed = threading.Event()
        done = threading.Event()

        def watch():
            while not done.is_set():
                on = client.run_on_scheduler(_processing_on, prefix)
                if on:
                    os.kill(pids[on[0]], signal.SIGKILL)
                    killed.set()
                    return
                time.sleep(0.002)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        result, error = None, None
        try:
            result = run()
        except Exception as e:  # judged by the caller
            error = e
        finally:
            done.set()
            watcher.join()
        if killed.is_set() and landed(result, error):
            return result, error
    pytest.fail(f"no worker could be killed while the run went on "
                f"({attempts} tries)")


def _small_model():
    return drovak.example_model(N=20_000, T=100, L=4, S=8, G=2, draws=False)


def _many_models():
    # With their draw arrays: 5 MB each.
    return [drovak.example_model(N=2_000 + 7 * k, T=40, L=4, S=8, G=2)
            for k in range(30)]


def _chunk_files(path: str) -> set:
    return {f for f in os.listdir(path) if not f.startswith(".")}


LOSSES = ["compute", "to_zarr", "tabulate", "simulate_many, list of models",
          "simulate_many, base model and seeds",
          "simulate_many, a placed model"]


@pytest.mark.parametrize("what", LOSSES)
@pytest.mark.parametrize("cluster", CLUSTERS)
def test_a_lost_worker_is_recovered_bit_for_bit(request, tmp_path, what,
                                                cluster):
    if cluster != CLUSTERS[0] and what == "to_zarr":
        pytest.skip("to_zarr runs on the default client")
    client = request.getfixturevalue(
        "client" if cluster == CLUSTERS[0] else "cli_client")
    # Nothing kept from a test before: the kept model of this one is sent
    # at its first try, and lost with a worker at a later one.
    _placed.forget(client)
    request.addfinalizer(lambda: _placed.forget(client))
    model = _small_model()
    if what == "compute":
        want = drovak.simulate(model, seed=5)

        def run():
            # The tables are kept on the client from the first try on: a
            # lost worker's copy of them is made again from the scheduler's.
            arr = drovak.dask.simulate(model, seed=5, chunks=500,
                                       client=client)
            if cluster == CLUSTERS[0]:
                return arr.compute()  # on the default client
            # The shards gathered here (client.compute would join them on
            # a worker, beyond its memory limit).
            return arr.compute(scheduler=client.get)
        got, error = run_killing_a_worker(client, "drovak-shard-", run)
    elif what == "simulate_many, a placed model":
        seeds = list(range(30))
        want = [final_states(drovak.simulate(model, seed=s)) for s in seeds]
        handle = drovak.place_model(client, model)

        def run():
            return handle.simulate_many(seeds=seeds, reduce=final_states)
        try:
            got, error = run_killing_a_worker(client, "drovak-calls-", run)
        finally:
            handle.release()
    elif what == "tabulate":
        want = drovak.tabulate(model, WITHIN, seed=5)

        def run():
            return drovak.dask.tabulate(model, WITHIN, seed=5, chunks=500,
                                        client=client)
        got, error = run_killing_a_worker(client, "drovak-table-", run)
    elif what == "to_zarr":
        pytest.importorskip("zarr", reason="zarr is not installed")
        want = drovak.simulate(model, seed=5)
        path = str(tmp_path / "history.zarr")

        def run():
            drovak.dask.simulate(model, seed=5, chunks=500).to_zarr(
                path, overwrite=True)
            return drovak.dask.open_zarr(path).compute()
        got, error = run_killing_a_worker(client, "drovak-shard-", run)
    elif what == "simulate_many, list of models":
        models = _many_models()
        want = [final_states(drovak.simulate(m)) for m in models]

        def run():
            return drovak.simulate_many(models, executor=client,
                                        reduce=final_states)
        got, error = run_killing_a_worker(client, "drovak-calls-", run)
    else:
        seeds = list(range(30))
        want = [final_states(drovak.simulate(model, seed=s)) for s in seeds]

        def run():
            return drovak.simulate_many(model, seeds=seeds, executor=client,
                                        reduce=final_states)
        got, error = run_killing_a_worker(client, "drovak-calls-", run)
    assert error is None, f"{what}: {type(error).__name__}: {error}"
    if isinstance(want, dict):
        assert_same_tables(want, got, what)
    elif isinstance(want, list):
        for k, (w, g) in enumerate(zip(want, got)):
            np.testing.assert_array_equal(w, g, f"{what}, call {k}")
        assert len(got) == len(want)
    else:
        assert_same_bits(want, got, what)


@pytest.fixture
def own_client():
    """A cluster of its own, for a test that kills workers with the
    scheduler's retries turned off: no later test meets the nannies and the
    scheduler it leaves behind."""
    cluster = LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None,
                           memory_limit=WORKER_MEMORY)
    c = Client(cluster, set_as_default=False)
    c.wait_for_workers(3, timeout=120)
    with c.as_current():  # the client of to_zarr and compute meanwhile
        yield c
    c.close()
    cluster.close()


@pytest.fixture
def no_retries(own_client):
    """Dask gives up on a task the first time its worker dies."""
    client = own_client
    old = client.run_on_scheduler(_set_allowed_failures, 0)
    yield
    client.run_on_scheduler(_set_allowed_failures, old)


def test_a_lost_worker_dask_gives_up_on_is_a_worker_lost_error(
        own_client, tmp_path, no_retries):
    client = own_client
    zarr = pytest.importorskip("zarr", reason="zarr is not installed")
    _placed.forget(client)  # no tables kept from the tests before
    model = _small_model()
    arr = drovak.dask.simulate(model, seed=5, chunks=500)
    # Dask gives up on the tasks that were running (or queued) on the
    # killed worker; a kill just after that worker's last task is made
    # again.
    def failed(result, error):
        return error is not None
    _, error = run_killing_a_worker(client, "drovak-shard-", arr.compute,
                                    landed=failed)
    assert isinstance(error, drovak.dask.WorkerLostError), repr(error)
    assert error.identifier == "drovak:dask:worker_lost"
    assert error.shards and all(0 <= r < 40 for r in error.shards)
    assert "worker was lost" in str(error) and "shard" in str(error)

    # dask.tabulate: the shard is named.
    def tables():
        return drovak.dask.tabulate(model, WITHIN, seed=5, chunks=500)
    _, error = run_killing_a_worker(client, "drovak-table-", tables,
                                    landed=failed)
    assert isinstance(error, drovak.dask.WorkerLostError), repr(error)
    assert error.shards and all(0 <= r < 40 for r in error.shards)
    assert "drovak.dask.tabulate" in str(error) and "shard" in str(error)

    # to_zarr: the error, no shard written after it, and a store that
    # open_zarr refuses.
    path = str(tmp_path / "history.zarr")
    at_error: Dict[str, Any] = {}

    def store():
        try:
            drovak.dask.simulate(model, seed=5, chunks=500).to_zarr(
                path, overwrite=True)
        except Exception:
            at_error["files"] = _chunk_files(path)
            at_error["running"] = sum(client.run(
                lambda dask_worker: len(dask_worker.state.executing)
            ).values())
            raise
    _, error = run_killing_a_worker(client, "drovak-shard-", store,
                                    landed=failed)
    assert isinstance(error, drovak.dask.WorkerLostError), repr(error)
    assert error.shards
    # Every task that was running when the error came back has ended.
    for _ in range(600):
        if not any(client.run(lambda dask_worker: len(
                dask_worker.state.executing)).values()):
            break
        time.sleep(0.05)
    later = _chunk_files(path) - at_error["files"]
    # Only a shard that was being computed or written at the error may
    # still have written its chunk (one per worker at most).
    assert len(later) <= 3, sorted(later)
    assert len(_chunk_files(path)) < 40
    assert zarr.open(path, mode="r").attrs["drovak_history"]["complete"] \
        is False
    with pytest.raises(drovak.dask.IncompleteStoreError,
                       match="not a complete history"):
        drovak.dask.open_zarr(path)

    # simulate_many: the call is named.
    def many():
        return drovak.simulate_many(_many_models(), executor=client,
                                    reduce=final_states)
    _, error = run_killing_a_worker(client, "drovak-calls-", many, landed=failed)
    assert isinstance(error, drovak.dask.WorkerLostError), repr(error)
    # The calls of the lost task: consecutive, all named.
    calls = error.calls
    assert calls and calls == tuple(range(calls[0], calls[0] + len(calls)))
    assert 0 <= calls[0] and calls[-1] < 30
    assert (f"call {calls[0]} " if len(calls) == 1 else
            f"calls {calls[0]} to {calls[-1]} ") in str(error)


def test_open_zarr_refuses_a_store_that_is_not_a_complete_history(
        client, tmp_path):
    pytest.importorskip("zarr", reason="zarr is not installed")
    model = drovak.example_model(N=3000, T=8, draws=False)
    arr = drovak.dask.simulate(model, seed=11, chunks=1000)
    complete = str(tmp_path / "complete.zarr")
    arr.to_zarr(complete)
    assert_same_bits(drovak.simulate(model, seed=11),
                     drovak.dask.open_zarr(complete).compute(), "stored")
    plain = str(tmp_path / "plain.zarr")
    da.to_zarr(arr, plain)  # dask's own: no completion mark
    with pytest.raises(drovak.dask.IncompleteStoreError,
                       match="no completion mark"):
        drovak.dask.open_zarr(plain)
    # compute=False: the mark is written by the graph's last task.
    pending = str(tmp_path / "pending.zarr")
    stored = arr.to_zarr(pending, compute=False)
    with pytest.raises(drovak.dask.IncompleteStoreError,
                       match="did not finish"):
        drovak.dask.open_zarr(pending)
    client.compute(stored, sync=True)
    assert drovak.dask.open_zarr(pending).shape == arr.shape
    # A shard's fault stops the writing: no mark, and the store refused.
    faulty = str(tmp_path / "faulty.zarr")
    with pytest.raises(drovak.SimulationFault):
        drovak.dask.simulate(_faulting_model(False),
                             chunks=100).to_zarr(faulty)
    with pytest.raises(drovak.dask.IncompleteStoreError,
                       match="stopped before the last shard"):
        drovak.dask.open_zarr(faulty)


CHUNKS = [
    # chunks, refused
    (0, True), (-2, True), (2.5, True), (float("nan"), True), ("100", True),
    ((-10, 1010), True), ((500.5, 499.5), True), ((0, 1000), True),
    ((500, 400), True), ((500, 600), True), ([1000, None], True),
    (250, False), (250.0, False), (-1, False), (4000, False),
    ((1, 999), False), ((500.0, 500), False), ([np.int64(400), 600], False),
    (((300, 700),), False),
]


@pytest.mark.parametrize("chunks,refused", CHUNKS,
                         ids=[repr(c) for c, _ in CHUNKS])
def test_chunks_must_be_positive_whole_numbers_summing_to_N(chunks, refused):
    model = drovak.example_model(N=1000, T=3, draws=False)
    if refused:
        with pytest.raises(drovak.ConversionError) as e:
            drovak.dask.simulate(model, seed=1, chunks=chunks)
        assert e.value.identifier == "drovak:wrapper:option"
        assert "chunks" in str(e.value) and "N = 1000" in str(e.value)
        return
    arr = drovak.dask.simulate(model, seed=1, chunks=chunks)
    assert sum(arr.chunks[0]) == 1000 and min(arr.chunks[0]) >= 1
    assert_same_bits(drovak.simulate(model, seed=1),
                     arr.compute(), repr(chunks))
