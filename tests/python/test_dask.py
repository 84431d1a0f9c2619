"""drovak on Dask distributed: many calls (simulate_many) and one panel
shard by shard (drovak.dask.simulate), on a local cluster of worker
processes that this module starts and closes."""

from __future__ import annotations

import concurrent.futures
from typing import Any, Dict, List

import numpy as np
import pytest

pytest.importorskip(
    "distributed", reason="Dask distributed is not installed (Debian "
    "python3-dask python3-distributed; tools/ensure-deps dask)")

import dask.array as da  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import drovak  # noqa: E402
import drovak.dask  # noqa: E402
from conftest import assert_same_bits, random_model  # noqa: E402

# Bytes per worker process; a worker with drovak, Dask and zarr imported
# already holds about 120 MB.
WORKER_MEMORY = 300e6


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None,
                           memory_limit=WORKER_MEMORY)
    c = Client(cluster)
    yield c
    c.close()
    cluster.close()


def as_model(values: List[Any]) -> Dict[str, Any]:
    return {a.name: v for a, v in zip(drovak.ARGUMENTS, values)}


def final_states(history: np.ndarray) -> np.ndarray:
    """Agents per state at the end (a reduce that runs on the worker)."""
    return np.bincount(history[:, drovak.Field.state, -1].astype(np.int64),
                       minlength=5)


def test_simulate_many_equals_the_calls_one_by_one(client):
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
def test_sharded_panel_is_the_single_call_bit_for_bit(client, name, model,
                                                      seed, chunks):
    want = drovak.simulate(model, seed=seed, stream=3 if seed else 0)
    arr = drovak.dask.simulate(model, seed=seed, stream=3 if seed else 0,
                               chunks=chunks)
    assert arr.shape == want.shape and arr.dtype == np.float64
    assert len(arr.chunks[1]) == len(arr.chunks[2]) == 1
    got = arr.compute()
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


def test_bad_input_is_refused_when_the_array_is_made():
    model = drovak.example_model(N=100, T=4, draws=False)
    model["site_cdf"] = model["site_cdf"][:-1]
    with pytest.raises(drovak.DrovakError):
        drovak.dask.simulate(model, seed=1, chunks=50)
    with pytest.raises(drovak.ConversionError):
        drovak.dask.simulate(drovak.example_model(N=100, T=4, draws=False),
                             seed=1, chunks=(50, 40))


def test_history_beyond_the_workers_memory_goes_to_zarr(client, tmp_path):
    zarr = pytest.importorskip(
        "zarr", reason="zarr is not installed (Debian python3-zarr; "
        "tools/ensure-deps dask)")
    # 5e5 slots x 10 x 300 slices: a 1.2 GB history, four times a worker's
    # memory, in shards of 12 MB (the slots' first slices, 40 MB, are spread
    # over the workers).
    model = drovak.example_model(N=500_000, T=299, L=4, S=8, G=2, draws=False)
    arr = drovak.dask.simulate(model, seed=7, chunks=500)
    assert arr.nbytes >= 4 * WORKER_MEMORY
    path = str(tmp_path / "history.zarr")
    states = [(arr[:, drovak.Field.state, :] == s).sum(axis=0)
              for s in range(5)]
    stored = arr.to_zarr(path, compute=False)
    _, counted = client.compute([stored, da.stack(states)], sync=True)
    z = zarr.open(path, mode="r")
    assert z.shape == arr.shape and z.chunks[0] == 500
    from_store = np.zeros((5, arr.shape[2]), dtype=np.int64)
    for lo in range(0, z.shape[0], z.chunks[0]):
        s = z[lo:lo + z.chunks[0], drovak.Field.state, :].astype(np.int64)
        for code in range(5):
            from_store[code] += (s == code).sum(axis=0)
    np.testing.assert_array_equal(from_store, counted)
    assert from_store.sum(axis=0).tolist() == [arr.shape[0]] * arr.shape[2]
