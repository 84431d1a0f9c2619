"""drovak.dask on a panel that no process holds whole: init_history and the
draws as dask arrays (from Zarr, or drovak.dask.example_model built shard
by shard on the workers), read by each shard on its worker."""

from __future__ import annotations

import sys
from typing import Any, Dict

import numpy as np
import pytest

pytest.importorskip(
    "distributed", reason="Dask distributed is not installed (Debian "
    "python3-dask python3-distributed; tools/ensure-deps dask)")
zarr = pytest.importorskip("zarr", reason="zarr is not installed (Debian "
                           "python3-zarr)")

import dask.array as da  # noqa: E402

import drovak  # noqa: E402
import drovak.dask  # noqa: E402
from conftest import assert_same_bits, local_client  # noqa: E402

# Tables of every key the example model's agents keep within their values,
# sums included (as exact partial sums merged across the shards).
TABLES = {
    "moves": ["period", "state", "next_state", "exited"],
    "groups": ["period", "group", "state"],
    "levels": ["level_a", "level_b", "site"],
    "value": {"keys": ["period", "state"], "sum": "track_value"},
    "value_exits": {"keys": ["exited", "next_state"], "sum": "track_value"},
}


@pytest.fixture(scope="module")
def client():
    with local_client(2, 450e6) as c:
        yield c


def assert_same_tables(want: Dict[str, np.ndarray],
                       got: Dict[str, np.ndarray], where: str) -> None:
    assert list(got) == list(want), where
    for name, w in want.items():
        g = got[name]
        assert g.dtype == w.dtype and g.shape == w.shape, (where, name)
        if w.dtype == np.float64:
            assert_same_bits(w, g, f"{where}: {name}")
        else:
            np.testing.assert_array_equal(w, g, f"{where}: {name}")


def _in_zarr(model: Dict[str, Any], path, chunks: int) -> Dict[str, Any]:
    """The model with its per-slot arrays stored in Zarr (chunks of this
    many slots) and read back lazily."""
    lazy = dict(model)
    for name in ("init_history",) + drovak.DRAWS:
        if name in model:
            zarr.save_array(str(path / f"{name}.zarr"), model[name],
                            chunks=(chunks,) + model[name].shape[1:])
            lazy[name] = da.from_zarr(str(path / f"{name}.zarr"))
    return lazy


# A panel with entrants in every shard, vacant slots, and shards (1 slot, a
# shard across two of the input's chunks, ...) that match none of them.
N, T = 2000, 6
SHARDS = [(1, 1200, 799), 333]


def _seeded():
    m = drovak.example_model(N=N, T=T, seed=4, draws=False)
    m["p_exit"] = np.float64(0.1)
    m["init_history"][::7, :] = 0.0  # vacant slots
    return m


def _drawn():
    m = drovak.example_model(N=N, T=T, seed=6)
    m["p_exit"] = np.float64(0.1)
    return m


@pytest.mark.parametrize("kind", ["seeded", "draw arrays"])
def test_a_panel_read_from_zarr_is_the_single_calls(client, tmp_path, kind):
    model, seed = (_seeded(), 3) if kind == "seeded" else (_drawn(), None)
    want = drovak.simulate(model, seed=seed)
    want_tables = drovak.tabulate(model, TABLES, seed=seed)
    assert (want[:, drovak.Field.agent_id, -1] > N).sum() > 100
    lazy = _in_zarr(model, tmp_path, 450)
    for chunks in SHARDS:
        where = f"{kind}, shards {chunks!r}"
        arr = drovak.dask.simulate(lazy, seed=seed, chunks=chunks)
        assert_same_bits(want, arr.compute(), where)
        assert_same_tables(want_tables, drovak.dask.tabulate(
            lazy, TABLES, seed=seed, chunks=chunks), where)
    # The history goes to Zarr shard by shard, and back as it was.
    out = str(tmp_path / "history.zarr")
    drovak.dask.simulate(lazy, seed=seed, chunks=700).to_zarr(out)
    assert_same_bits(want, drovak.dask.open_zarr(out).compute(), kind)


@pytest.mark.parametrize("draws", [False, True])
def test_the_sharded_example_model_is_the_example_model(draws):
    want = drovak.example_model(N=N, T=T, seed=9, draws=draws)
    for chunks in [(1, 1998, 1), 700, -1]:
        got = drovak.dask.example_model(N=N, T=T, seed=9, draws=draws,
                                        chunks=chunks)
        assert list(got) == list(want), chunks
        for name, w in want.items():
            g = got[name]
            lazy = isinstance(g, da.Array)
            assert lazy == (name == "init_history" or name in drovak.DRAWS)
            g = np.asarray(g)
            assert g.dtype == w.dtype and g.shape == np.shape(w), name
            assert g.tobytes() == np.asarray(w).tobytes(), (chunks, name)


def test_the_sharded_example_model_gives_the_single_calls_panel(client):
    model = drovak.example_model(N=N, T=T, seed=2, draws=False)
    want = drovak.simulate(model, seed=8)
    want_tables = drovak.tabulate(model, TABLES, seed=8)
    lazy = drovak.dask.example_model(N=N, T=T, seed=2, chunks=600)
    for chunks in SHARDS + [None]:
        arr = drovak.dask.simulate(lazy, seed=8, chunks=chunks)
        assert_same_bits(want, arr.compute(), f"shards {chunks!r}")
        assert_same_tables(want_tables, drovak.dask.tabulate(
            lazy, TABLES, seed=8, chunks=chunks), f"shards {chunks!r}")


def _rows_on_a_worker(block: np.ndarray) -> np.ndarray:
    """The block, when read on a Dask worker; an error anywhere else."""
    from distributed import get_worker
    get_worker()  # ValueError outside a worker
    return block


def test_the_rows_are_read_on_the_workers_only(client):
    model = _seeded()
    init = da.from_array(model["init_history"], chunks=(500, 10))
    # Each chunk refuses to be read in this process.
    lazy = {**model, "init_history": init.map_blocks(
        _rows_on_a_worker, dtype=np.float64, meta=np.empty((0, 0)))}
    with pytest.raises(ValueError):
        lazy["init_history"].compute(scheduler="sync")
    assert_same_bits(drovak.simulate(model, seed=1), drovak.dask.simulate(
        lazy, seed=1, chunks=(900, 1100)).compute(), "history")
    assert_same_tables(drovak.tabulate(model, TABLES, seed=1),
                       drovak.dask.tabulate(lazy, TABLES, seed=1,
                                            chunks=(900, 1100)), "tables")


def _faulting() -> Dict[str, Any]:
    """Draws beyond their tables in the first 50 slots from period 3 on,
    and a level out of range in slot 1801 (period 1): the whole panel's
    first fault is in the last shard."""
    m = drovak.example_model(N=N, T=T, seed=6)
    for name in ("u_site", "u_candidate", "u_group"):
        m[name][:50, 2:] = 2.0
    m["init_history"][1800, 2] = 99.0
    return m


def test_a_fault_of_a_lazy_panel_is_the_single_calls(client, tmp_path):
    model = _faulting()
    with pytest.raises(drovak.SimulationFault) as single:
        drovak.simulate(model)
    assert (single.value.period, single.value.slot) == (1, 1801)
    lazy = _in_zarr(model, tmp_path, 450)
    arr = drovak.dask.simulate(lazy, chunks=(100, 1000, 900))
    with pytest.raises(drovak.SimulationFault) as sharded:
        arr.compute()
    assert str(sharded.value) == str(single.value)
    with pytest.raises(drovak.SimulationFault) as tables:
        drovak.dask.tabulate(lazy, TABLES, chunks=(100, 1000, 900))
    assert str(tables.value) == str(single.value)


def test_lazy_inputs_of_the_wrong_size_are_refused_before_anything_runs():
    model = drovak.example_model(N=100, T=4)
    refused = []
    for change in (
            {"n_agents": np.int32(99)},
            {"u_exit": da.from_array(model["u_exit"][:-1], chunks=50)},
            {"u_site": da.from_array(model["u_site"][:, :3], chunks=50)}):
        bad = {**model, **change,
               "init_history": da.from_array(model["init_history"],
                                             chunks=30)}
        with pytest.raises(drovak.DrovakError) as e:
            drovak.dask.simulate(bad, chunks=50)
        refused.append(e.value.identifier)
        with pytest.raises(type(e.value)):
            drovak.dask.tabulate(bad, TABLES, chunks=50)
    assert all(refused), refused
    unknown = da.from_array(model["init_history"], chunks=30)
    unknown = unknown[unknown[:, 0] > 0]  # rows not known until computed
    with pytest.raises(drovak.ConversionError, match="compute_chunk_sizes"):
        drovak.dask.simulate({**model, "init_history": unknown}, chunks=50)


def test_default_shards_fit_the_workers_memory():
    class Workers:
        def __init__(self, memory, threads, n):
            self.info = {"workers": {f"w{k}": {"memory_limit": memory,
                                               "nthreads": threads}
                                     for k in range(n)}}

        def scheduler_info(self):
            return self.info

    for memory, threads, n, N in [(4e9, 1, 4, 10 ** 8), (2e8, 2, 3, 10 ** 7),
                                  (4e9, 1, 4, 10 ** 6), (0, 1, 2, 50)]:
        slot_bytes, T = 1000, 50
        sizes = drovak.dask._shard_sizes(None, N, "t", Workers(
            memory, threads, n), slot_bytes, T)
        assert sum(sizes) == N
        # Each shard running on a thread takes at most a quarter of its
        # worker's memory, and every thread has shards to run when the
        # panel has work for them all.
        if memory:
            assert max(sizes) * slot_bytes <= memory / threads / 4
        if N * T >= n * threads * drovak.dask._LEAST_WORK:
            assert len(sizes) >= n * threads, (memory, threads, n, N)
        # In whole rounds of the threads: no last round run by a few.
        assert len(sizes) == 1 or len(sizes) % (n * threads) == 0, \
            (memory, threads, n, N, len(sizes))


class _Rows:
    """A lazy panel's rows in these chunks, as _along_chunks reads them."""

    def __init__(self, chunks):
        self.arrays = {"init_history": da.zeros((sum(chunks), 10),
                                                chunks=(tuple(chunks), 10))}


@pytest.mark.parametrize("defaults, chunks, want", [
    # A chunk larger than the shards: split about equally, none above them.
    ((250, 250, 250, 250), (1000,), (250, 250, 250, 250)),
    ((300, 300, 300, 100), (1000,), (250, 250, 250, 250)),
    ((400, 400, 200), (1000,), (334, 333, 333)),
    # Smaller chunks run together up to a shard, cut where they end.
    ((500, 500), (200,) * 5, (400, 400, 200)),
    ((500, 500), (100, 700, 200), (100, 350, 350, 200)),
    ((300, 300, 300, 100), (600, 400), (300, 300, 200, 200)),
    # Kept: one shard, or rows that are not the panel's slots.
    ((1000,), (400, 600), (1000,)),
    ((500, 500), (400, 700), (500, 500)),
])
def test_default_shards_follow_the_inputs_chunks(defaults, chunks, want):
    got = drovak.dask._along_chunks(defaults, _Rows(chunks))
    assert got == want
    assert max(got) <= defaults[0]


def test_shards_along_the_chunks_give_the_single_calls_panel(
        client, monkeypatch):
    # Shards of at least 1,000 slot-periods: several a worker, cut along
    # the chunks of 600 (and within them).
    monkeypatch.setattr(drovak.dask, "_LEAST_WORK", 1000)
    monkeypatch.setattr(drovak.dask, "_ROUND_WORK", 1000)
    model = drovak.example_model(N=N, T=T, seed=2, draws=False)
    lazy = drovak.dask.example_model(N=N, T=T, seed=2, chunks=600)
    chunks = lazy["init_history"].chunks[0]
    sizes = drovak.dask._along_chunks(drovak.dask._shard_sizes(
        None, N, "t", client, 1000, T), _Rows(chunks))
    assert len(sizes) > len(chunks) and set(np.cumsum(chunks)) <= set(
        np.cumsum(sizes))
    assert_same_bits(drovak.simulate(model, seed=8), drovak.dask.simulate(
        lazy, seed=8).compute(), "history")
    assert_same_tables(drovak.tabulate(model, TABLES, seed=8),
                       drovak.dask.tabulate(lazy, TABLES, seed=8), "tables")


def test_tabulate_shows_the_shards_done(client, capsys, monkeypatch):
    lazy = drovak.dask.example_model(N=N, T=T, seed=2, chunks=600)
    want = drovak.dask.tabulate(lazy, TABLES, seed=1, chunks=500)
    for c in (client, None):
        got = drovak.dask.tabulate(lazy, TABLES, seed=1, chunks=500,
                                   client=c, progress=True)
        assert_same_tables(want, got, "progress")
        assert "4/4" in capsys.readouterr().err
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(drovak.MissingDependencyError, match="python3-tqdm"):
        drovak.dask.tabulate(lazy, TABLES, seed=1, chunks=500, progress=True)
