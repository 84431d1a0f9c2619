"""drovak.dask: one panel simulated shard by shard on Dask.

:func:`simulate` returns the history of a panel as a dask array chunked
along the slots. Each shard (a range of slots) is one engine call on that
range, numbered as in the whole panel, so the array is bit for bit the
history of one call on the whole panel, and no process ever holds more than
its shards of it: ``drovak.dask.simulate(...).to_zarr(path)`` writes a
history larger than any one machine's memory.

The engine does the work in two passes. The first counts each shard's
entrants per period from the exit draws alone (cheap, nothing simulated);
their prefix sums give every shard the identifiers its entrants take. The
second simulates each shard. Only scheduling happens here.
"""

from __future__ import annotations

import uuid
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

try:
    import dask
    import dask.array as da
except ImportError as e:  # pragma: no cover - depends on the machine
    raise ImportError(
        "drovak.dask needs Dask: install the Debian packages python3-dask "
        "python3-distributed (tools/ensure-deps dask)") from e

from ._errors import SimulationFault, wrapper_error
from ._many import worker_threads
from ._simulate import (ARGUMENTS, _call_values, _count_entrants, _prepare,
                        _run, _threads)

__all__ = ["simulate"]

# The arguments with one row per slot (init_history and the draws): split
# by shard. Every other argument is shared by all shards.
_PER_SLOT: Tuple[str, ...] = tuple(a.name for a in ARGUMENTS
                                   if a.shape[:1] == ("N",))


class _Shared:
    """What every shard's call shares: the model's other arguments and the
    seed and stream (None with draw arrays)."""

    def __init__(self, entries: Dict[str, Any],
                 key: Optional[Tuple[np.ndarray, np.ndarray]]):
        self.entries = entries
        self.key = key

    def values(self, rows: Dict[str, Any], n: int) -> List[Any]:
        converted = dict(self.entries)
        converted.update(rows)
        converted["n_agents"] = np.asarray(n, dtype=np.int32)
        return _call_values(converted, self.key)


def _rows_of(converted: Dict[str, Any], lo: int, hi: Optional[int]
             ) -> Dict[str, Any]:
    """Rows lo..hi-1 of the per-slot arguments (hi None: to the end)."""
    return {n: np.asfortranarray(converted[n][lo:hi])
            for n in _PER_SLOT if n in converted}


def _shard_counts(shared: _Shared, rows: Dict[str, Any], lo: int, n: int,
                  threads: Optional[int]) -> np.ndarray:
    return _count_entrants(shared.values(rows, n), worker_threads(threads),
                           shared.key is not None, lo)


def _first_ids(n_agents: int, *counts: np.ndarray) -> np.ndarray:
    """Shards x periods: the identifier before shard r's entrants in period
    t is N + every shard's entrants of the periods before + the entrants of
    the shards before r in period t."""
    c = np.asarray(np.stack(counts), dtype=np.int64)
    per_period = c.sum(axis=0)
    before = n_agents + np.concatenate(([0], np.cumsum(per_period)[:-1]))
    return np.ascontiguousarray(before[None, :] + np.cumsum(c, axis=0) - c)


def _shard_call(shared: _Shared, rows: Dict[str, Any], lo: int, n: int,
                first_ids: np.ndarray, threads: Optional[int]) -> np.ndarray:
    return _run(shared.values(rows, n), worker_threads(threads),
                shared.key is not None, lo, first_ids)


def _shard_fault(shared: _Shared, rows: Dict[str, Any], lo: int, n: int,
                 first_ids: np.ndarray,
                 threads: Optional[int]) -> Optional[SimulationFault]:
    """Another shard's fault, if it has one (its history is dropped)."""
    try:
        _shard_call(shared, rows, lo, n, first_ids, threads)
    except SimulationFault as f:
        return f
    return None


class _Shards:
    """Where a faulting shard finds the others: their rows in this process,
    or the keys of their rows and of the shared arguments on a Dask
    cluster. Plain data, never a dependency of the graph."""

    def __init__(self, cuts: Sequence[int], rows: Optional[List[Any]] = None,
                 rows_keys: Optional[List[str]] = None,
                 shared_key: Optional[str] = None):
        self.cuts = list(cuts)
        self.rows = rows
        self.rows_keys = rows_keys
        self.shared_key = shared_key

    def first_fault(self, fault: SimulationFault, r: int, shared: _Shared,
                    first: np.ndarray,
                    threads: Optional[int]) -> SimulationFault:
        """The whole panel's fault: the first by (period, slot) over every
        shard. Shard r met `fault`; the others are run to find theirs (only
        when a fault has happened, so a panel without faults is simulated
        once)."""
        others = [s for s in range(len(self.cuts) - 1) if s != r]
        args = [(self.cuts[s], self.cuts[s + 1] - self.cuts[s], first[s])
                for s in others]
        if self.rows_keys is not None:
            from distributed import Future, worker_client
            with worker_client() as client:
                shared_f = Future(self.shared_key, client)
                futures = [client.submit(_shard_fault, shared_f,
                                         Future(self.rows_keys[s], client),
                                         lo, n, ids, threads, pure=False)
                           for s, (lo, n, ids) in zip(others, args)]
                faults = client.gather(futures)
        else:
            faults = [_shard_fault(shared, self.rows[s], lo, n, ids, threads)
                      for s, (lo, n, ids) in zip(others, args)]
        best = fault
        for f in faults:
            if f is not None and (f.period, f.slot) < (best.period, best.slot):
                best = f
        return best


def _shard_history(shared: _Shared, rows: Dict[str, Any], r: int,
                   first: np.ndarray, shards: _Shards,
                   threads: Optional[int]) -> np.ndarray:
    lo = shards.cuts[r]
    n = shards.cuts[r + 1] - lo
    try:
        return _shard_call(shared, rows, lo, n, first[r], threads)
    except SimulationFault as fault:
        raise shards.first_fault(fault, r, shared, first, threads) from None


def _default_client() -> Any:
    try:
        from distributed import default_client
        return default_client()
    except (ImportError, ValueError):  # no Dask distributed, or no client
        return None


def simulate(model: Any, *, chunks: Any, seed: Any = None, stream: Any = 0,
             threads: Optional[int] = None, client: Any = None) -> Any:
    """The history of one panel as a dask array, simulated shard by shard.

    Parameters
    ----------
    model : mapping or object
        As for :func:`drovak.simulate`: with ``seed``, without the draw
        arrays (the engine makes each shard's draws from the whole panel's
        slot numbers, so no draws are held or sent); or with the eight draw
        arrays (NumPy), split by shard like ``init_history``. Inputs are
        NumPy arrays in this process (a dask array given would be
        computed whole here first).
    chunks : int or sequence of ints
        Slots per shard: one size, or the sizes of all shards (summing to
        N), as dask.array chunks. A shard of s slots needs about
        ``s * 10 * (T+1) * 8`` bytes on its worker while it runs.
    seed, stream : int, optional
        As for :func:`drovak.simulate`.
    threads : int, optional
        Engine threads per shard; by default :func:`drovak.worker_threads`
        on the worker (1 on a Dask worker).
    client : dask.distributed.Client, optional
        The cluster the graph is made for; by default the current client,
        if any. With a client, the shared tables go to every worker once
        (broadcast) and each shard's rows to one worker, where they stay
        while the array lives: compute it with that client. Without one,
        the graph holds them and any Dask scheduler computes it.

    Returns
    -------
    dask.array.Array
        float64, shape (N, 10, T+1) (as :func:`drovak.simulate` gives it;
        the shape of ``init_history`` when that has all its slices),
        chunked along the slots only. Computed, or stored with
        ``.to_zarr(path)``, it is bit for bit the one call's history,
        entrant identifiers included.

    Raises
    ------
    DrovakError
        Bad input is refused when the array is made (its tables checked by
        the engine on a panel of no slots), or when computing for what only
        a shard's rows show.
    SimulationFault
        When computing, for a panel with a fault: the whole panel's fault
        (the first by period, then slot), with the single call's period,
        slot and other attributes.
    """
    if threads is not None:
        _threads(threads)
    converted, key = _prepare(model, seed, stream)
    shared = _Shared({n: v for n, v in converted.items()
                      if n not in _PER_SLOT}, key)
    # A call on none of the slots: the engine checks the tables and gives
    # the history's shape beyond the slots, before anything is scheduled.
    empty = _run(shared.values(_rows_of(converted, 0, 0), 0), 1,
                 key is not None)
    try:
        N = max(int(np.ravel(converted["n_agents"])[0]), 0)
    except (TypeError, ValueError, IndexError):
        # Not a count: the engine's refusal of the whole panel (it checks
        # the sizes before it reads anything else).
        _count_entrants(_call_values(converted, key), 1, key is not None, 0)
        raise
    try:
        sizes = tuple(int(c)
                      for c in da.core.normalize_chunks(chunks, (N,))[0])
    except (TypeError, ValueError) as e:
        raise wrapper_error(
            "option", f"drovak.dask.simulate: chunks must be a number of "
            f"slots or shard sizes summing to N = {N}, got {chunks!r}") from e
    if N == 0:
        return da.from_array(empty, chunks=empty.shape)
    cuts = [0] + np.cumsum(sizes).tolist()

    def shard_rows(r: int) -> Dict[str, Any]:
        # The last shard takes any rows beyond N, for the engine to refuse.
        return _rows_of(converted, cuts[r],
                        cuts[r + 1] if r + 1 < len(sizes) else None)

    if client is None:
        client = _default_client()
    token = uuid.uuid4().hex
    if client is not None:
        shared_ref = client.scatter([shared], broadcast=True, hash=False)[0]
        # Shard r's rows go to worker r mod W, copied out of the model and
        # sent in batches of about 8 MB per worker, so that no message, and
        # no process, holds much more than its share.
        addresses = sorted(client.scheduler_info()["workers"]) or [None]
        row_refs: List[Any] = [None] * len(sizes)
        pending: Dict[Any, List[Tuple[int, Dict[str, Any]]]] = {
            w: [] for w in addresses}
        held = dict.fromkeys(addresses, 0)

        def send(w: Any) -> None:
            futures = client.scatter([x for _, x in pending[w]],
                                     workers=None if w is None else [w],
                                     hash=False)
            for (r, _), f in zip(pending[w], futures):
                row_refs[r] = f
            pending[w], held[w] = [], 0

        for r in range(len(sizes)):
            w = addresses[r % len(addresses)]
            pending[w].append((r, shard_rows(r)))
            held[w] += sum(np.asarray(x).nbytes
                           for x in pending[w][-1][1].values())
            if held[w] >= 8 << 20:
                send(w)
        for w in addresses:
            if pending[w]:
                send(w)
        # Every shard's keys: one object per worker, not one per task.
        shards_ref = client.scatter(
            [_Shards(cuts, rows_keys=[f.key for f in row_refs],
                     shared_key=shared_ref.key)], broadcast=True,
            hash=False)[0]
        d_shards = dask.delayed(shards_ref)
        d_shared = dask.delayed(shared_ref)
        d_rows = [dask.delayed(f) for f in row_refs]
    else:
        rows = [shard_rows(r) for r in range(len(sizes))]
        d_shards = dask.delayed(_Shards(cuts, rows=rows),
                                name=f"drovak-shards-{token}", traverse=False)
        d_shared = dask.delayed(shared, name=f"drovak-shared-{token}",
                                traverse=False)
        d_rows = [dask.delayed(rows[r], name=f"drovak-rows-{token}-{r}",
                               traverse=False) for r in range(len(sizes))]
    counts = [dask.delayed(_shard_counts, pure=True)(
        d_shared, d_rows[r], cuts[r], sizes[r], threads,
        dask_key_name=f"drovak-counts-{token}-{r}") for r in range(len(sizes))]
    first = dask.delayed(_first_ids, pure=True)(
        N, *counts, dask_key_name=f"drovak-first-ids-{token}")
    tail = empty.shape[1:]
    blocks = [da.from_delayed(
        dask.delayed(_shard_history, pure=True)(
            d_shared, d_rows[r], r, first, d_shards, threads,
            dask_key_name=f"drovak-shard-{token}-{r}"),
        shape=(sizes[r],) + tail, dtype=np.float64,
        meta=np.empty((0,) * len(empty.shape), dtype=np.float64))
        for r in range(len(sizes))]
    return da.concatenate(blocks, axis=0)
