"""drovak.dask calls on a cluster that keeps what they sent: the shared
tables fetched once per worker, a NumPy panel's rows sent once and found
again by their content, and the shards run on every worker."""

from __future__ import annotations

import os
import signal
import time
from typing import Dict, List

import numpy as np
import pytest

pytest.importorskip(
    "distributed", reason="Dask distributed is not installed (Debian "
    "python3-dask python3-distributed; tools/ensure-deps dask)")

from distributed import get_task_stream  # noqa: E402

import drovak  # noqa: E402
import drovak.dask  # noqa: E402
from drovak import _placed  # noqa: E402
from conftest import assert_same_bits, local_client  # noqa: E402

TABLES = {
    "moves": ["period", "state", "next_state"],
    "levels": ["level_a", "level_b", "site"],
    "value": {"keys": ["period", "state"], "sum": "track_value"},
}
# With the key exited: the shards' entrant counts are made too.
COUNTED = {**TABLES, "exits": ["exited", "state"]}


@pytest.fixture(scope="module")
def client():
    with local_client(2, 450e6) as c:
        yield c


def same_tables(want: Dict[str, np.ndarray], got: Dict[str, np.ndarray],
                where: str) -> None:
    assert list(got) == list(want), where
    for name, w in want.items():
        g = got[name]
        assert g.dtype == w.dtype and g.shape == w.shape, (where, name)
        if w.dtype == np.float64:
            assert_same_bits(w, g, f"{where}: {name}")
        else:
            np.testing.assert_array_equal(w, g, f"{where}: {name}")


def _keys_on_scheduler(prefix: str, dask_scheduler=None) -> List[str]:
    return sorted(k for k in dask_scheduler.tasks if str(k).startswith(prefix))


def _kept_here() -> Dict[str, bool]:
    """Key to whether every array of this worker's copy is aligned and its
    own."""
    return {k: all(v.flags.aligned and v.flags.owndata
                   for v in m.values() if isinstance(v, np.ndarray))
            for k, m in _placed._ON_WORKER.items()}


def _aligned_rows(rows) -> bool:
    return all(v.flags.aligned and v.flags.owndata for v in rows.values())


def streamed(client, call, seen=None):
    """call()'s result and the tasks the cluster ran for it (key, worker,
    action). The scheduler finds the first record of a time by bisection
    over records in the order they arrived, which is not quite the order of
    their times (the workers' clocks are also adjusted by estimates), so a
    window may hand back some of the call before: `seen`, a set kept over a
    test's calls, leaves out each event (a task's action with its times) a
    call before has had."""
    seen = set() if seen is None else seen
    with get_task_stream(client) as ts:
        result = call()
    tasks = []
    for d in ts.data:
        for s in d["startstops"]:
            event = (str(d["key"]), d["worker"], s["action"], s["start"],
                     s["stop"])
            if event not in seen:
                seen.add(event)
                tasks.append(event[:3])
    return result, tasks


@pytest.mark.parametrize("tables", [TABLES, COUNTED],
                         ids=["uncounted", "counted"])
def test_a_second_call_sends_and_fetches_nothing(client, tables):
    _placed.forget(client)
    model = drovak.example_model(N=6000, T=8, draws=False)
    calls = []
    seen = set()
    for seed in (3, 4, 3):
        got, tasks = streamed(client, lambda: drovak.dask.tabulate(
            model, tables, seed=seed, chunks=500, client=client), seen)
        same_tables(drovak.tabulate(model, tables, seed=seed), got,
                    f"seed {seed}")
        calls.append(tasks)
    for k, tasks in enumerate(calls[1:], 1):
        # Neither the rows nor the tables are sent or fetched again (no
        # shared task of the call's own for every worker to fetch).
        assert not [t for t in tasks if t[0].startswith(
            ("drovak-rows-", "drovak-prime-", "drovak-shared-"))], (k, tasks)
        # The shards run on both workers.
        assert len({w for key, w, a in tasks if a == "compute"
                    and key.startswith("drovak-table-")}) == 2, (k, tasks)
    # Each worker keeps the tables, its own aligned copy, and the rows
    # are aligned where they are kept.
    kept = _placed.kept_keys(client)
    assert len(kept) == 1 and "drovak-tables-" in kept[0]
    for worker, here in client.run(_kept_here).items():
        assert here.get(kept[0]) is True, (worker, here)
    rows = client.run_on_scheduler(_keys_on_scheduler, "drovak-rows-")
    assert len(rows) == 12
    from distributed import Future
    assert all(client.gather([client.submit(_aligned_rows, Future(k, client),
                                            pure=False) for k in rows]))
    # forget_models lets the cluster release the rows with the tables.
    drovak.forget_models(client)
    for _ in range(200):
        if not client.run_on_scheduler(_keys_on_scheduler, "drovak-"):
            break
        time.sleep(0.05)
    assert client.run_on_scheduler(_keys_on_scheduler, "drovak-") == []


def test_rows_are_sent_again_when_the_panel_or_its_shards_change(client):
    """By content, not by object: the same panel changed in place, another
    object of the same content, and other shards."""
    _placed.forget(client)
    model = drovak.example_model(N=3000, T=8, draws=False)
    seen = set()
    streamed(client, lambda: drovak.dask.tabulate(
        model, TABLES, seed=1, chunks=500, client=client), seen)
    changed = dict(model)
    changed["init_history"] = model["init_history"].copy(order="F")
    cases = [
        ("a copy of the same content", changed, 500, False),
        ("another shard size", changed, 700, True),
        ("back to the first shards", model, 500, True),
    ]
    for what, m, chunks, sent in cases:
        got, tasks = streamed(client, lambda: drovak.dask.tabulate(
            m, TABLES, seed=2, chunks=chunks, client=client), seen)
        same_tables(drovak.tabulate(m, TABLES, seed=2), got, what)
        assert any(t[0].startswith("drovak-rows-") for t in tasks) == sent, \
            what
    # Changed in place (the same object): its new rows are sent.
    ih = model["init_history"]
    ih[[0, -1]] = ih[[-1, 0]]
    assert (ih[0] != changed["init_history"][0]).any()
    got, tasks = streamed(client, lambda: drovak.dask.tabulate(
        model, TABLES, seed=2, chunks=500, client=client), seen)
    same_tables(drovak.tabulate(model, TABLES, seed=2), got, "in place")
    assert any(t[0].startswith("drovak-rows-") for t in tasks)
    # A history array made from kept rows is the single call's.
    arr = drovak.dask.simulate(model, seed=5, chunks=500, client=client)
    assert_same_bits(drovak.simulate(model, seed=5),
                     arr.compute(scheduler=client.get), "simulate")
    _placed.forget(client)


def test_a_history_array_keeps_its_tables_and_rows(client):
    """An array computed after the client let go of what it kept (other
    models, or forget_models) still finds its tables and rows."""
    _placed.forget(client)
    model = drovak.example_model(N=2000, T=6, draws=False)
    arr = drovak.dask.simulate(model, seed=3, chunks=500, client=client)
    drovak.forget_models(client)
    for k in range(_placed.KEPT_PER_CLIENT + 1):  # every kept one replaced
        drovak.dask.tabulate({**model, "p_exit": np.float64(0.01 * (k + 1))},
                             TABLES, seed=1, chunks=1000, client=client)
    assert_same_bits(drovak.simulate(model, seed=3),
                     arr.compute(scheduler=client.get), "after forget")
    _placed.forget(client)


def test_a_worker_lost_between_calls_costs_no_bits(client):
    """The kept rows and tables of a worker killed after a call are made
    again from the scheduler's copy: the next call is the same, bit for
    bit."""
    _placed.forget(client)
    model = drovak.example_model(N=4000, T=8, draws=False)
    for tables in (TABLES, COUNTED):
        want = drovak.tabulate(model, tables, seed=6)
        same_tables(want, drovak.dask.tabulate(
            model, tables, seed=6, chunks=500, client=client), "before")
        pids = client.run(os.getpid)
        victim = sorted(pids)[0]
        os.kill(pids[victim], signal.SIGKILL)
        for _ in range(600):
            if victim not in client.scheduler_info()["workers"]:
                break
            time.sleep(0.05)
        same_tables(want, drovak.dask.tabulate(
            model, tables, seed=6, chunks=500, client=client), "after")
        client.wait_for_workers(2, timeout=120)
    _placed.forget(client)
