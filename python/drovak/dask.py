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

:func:`tabulate` makes the same shards return only their tables (counts,
and sums as exact partial sums), added up and rounded once: the whole
panel's tables, bit for bit, with no history made or sent.

A lost worker costs time, never bits: every input of a shard is a task the
scheduler can run again, so Dask reruns what the worker held on the others.
:func:`to_zarr` marks a store complete only after its last shard, and
:func:`open_zarr` refuses a store without that mark.
"""

from __future__ import annotations

import functools
import numbers
import re
import uuid
import warnings
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

try:
    import dask
    import dask.array as da
    import dask.callbacks
except ImportError as e:  # pragma: no cover - depends on the machine
    raise ImportError(
        "drovak.dask needs Dask: install the Debian packages python3-dask "
        "python3-distributed (tools/ensure-deps dask)") from e

from . import _core
from ._errors import (DrovakError, IncompleteStoreError, SimulationFault,
                      WorkerLostError, error_from_call, wrapper_error)
from ._many import _killed_worker, worker_threads
from ._placed import (ModelRef, completed, digest, in_own_memory, keep_rows,
                      kept_future, kept_rows, model_on_worker, prime_workers,
                      progress_bar)
from ._helpers import _example_model, _example_rows
from ._simulate import (ARGUMENTS, DRAWS, _call_values, _convert,
                        _count_entrants, _model_values, _prepare, _run,
                        _threads, _view)
from ._tabulate import _request, _tabulate

__all__ = ["simulate", "tabulate", "to_zarr", "open_zarr", "example_model",
           "WorkerLostError", "IncompleteStoreError"]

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


class _SharedRef:
    """A call's shared arguments as its tasks name them on a cluster: the
    key of its tables (kept on the cluster for later calls with the same
    tables, fetched once per worker: see ModelRef) and this call's seed.
    Plain data, not a dependency: a task given it runs on any worker (the
    one holding its rows), not only on the worker holding the tables.
    Where it was made, it holds a future of the tables of its own, so that
    a graph made with it (a history's array) keeps them on the cluster
    while it lives, even once the client no longer keeps them (never sent:
    a task is given only the key)."""

    __slots__ = ("tables", "key", "_held")

    def __init__(self, tables: ModelRef,
                 key: Optional[Tuple[np.ndarray, np.ndarray]],
                 held: Any = None):
        self.tables = tables
        self.key = key
        self._held = held

    def __reduce__(self):
        return (_SharedRef, (self.tables, self.key))


def _shared_here(shared: Any) -> _Shared:
    """The shared arguments where a task runs: those given, or of a
    _SharedRef the tables this worker keeps (aligned, its own)."""
    if isinstance(shared, _SharedRef):
        return _Shared(model_on_worker(shared.tables), shared.key)
    return shared


def _rows_of(converted: Dict[str, Any], lo: int, hi: Optional[int]
             ) -> Dict[str, Any]:
    """Rows lo..hi-1 of the per-slot arguments (hi None: to the end)."""
    return {n: np.asfortranarray(converted[n][lo:hi])
            for n in _PER_SLOT if n in converted}


def _shard_counts(shared: Any, rows: Dict[str, Any], lo: int, n: int,
                  threads: Optional[int]) -> np.ndarray:
    shared = _shared_here(shared)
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


def _shard_call(shared: Any, rows: Dict[str, Any], lo: int, n: int,
                first_ids: np.ndarray, threads: Optional[int]) -> np.ndarray:
    shared = _shared_here(shared)
    return _run(shared.values(rows, n), worker_threads(threads),
                shared.key is not None, lo, first_ids)


def _shard_fault(shared: Any, rows: Dict[str, Any], lo: int, n: int,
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
    or the keys of their rows on a Dask cluster. Plain data, never a
    dependency of the graph."""

    def __init__(self, cuts: Sequence[int], rows: Optional[List[Any]] = None,
                 rows_keys: Optional[List[str]] = None,
                 row_graphs: Optional[List[Any]] = None):
        self.cuts = list(cuts)
        self.rows = rows
        self.rows_keys = rows_keys
        # Rows read from a dask array: each shard's rows as a delayed
        # object, read again where a probe runs.
        self.row_graphs = row_graphs

    def first_fault(self, fault: Any, r: int, shared: Any,
                    first: np.ndarray, threads: Optional[int],
                    probe: Optional[Callable[..., Any]] = None,
                    position: Optional[Callable[[Any], Tuple[int, int]]] = None
                    ) -> Any:
        """The whole panel's fault: the first by (period, slot) over every
        shard. Shard r met `fault`; the others are run to find theirs (only
        when a fault has happened, so a panel without faults is simulated
        once). shared is as shard r's task was given it (on a cluster, a
        _SharedRef: the others' tasks find the tables where they run).
        probe(shared, rows, lo, n, first_ids, threads) is another
        shard's fault or None (by default its history's SimulationFault),
        position(fault) its (period, slot)."""
        if probe is None:
            probe = _shard_fault
        if position is None:
            position = _fault_position
        others = [s for s in range(len(self.cuts) - 1) if s != r]
        args = [(self.cuts[s], self.cuts[s + 1] - self.cuts[s], first[s])
                for s in others]
        if self.row_graphs is not None:
            faults = _probe_graphs(probe, shared,
                                   [self.row_graphs[s] for s in others],
                                   args, threads)
        elif self.rows_keys is not None:
            from distributed import Future, worker_client
            with worker_client() as client:
                futures = [client.submit(probe, shared,
                                         Future(self.rows_keys[s], client),
                                         lo, n, ids, threads, pure=False)
                           for s, (lo, n, ids) in zip(others, args)]
                faults = client.gather(futures)
        else:
            faults = [probe(shared, self.rows[s], lo, n, ids, threads)
                      for s, (lo, n, ids) in zip(others, args)]
        best = fault
        for f in faults:
            if f is not None and position(f) < position(best):
                best = f
        return best


def _probe_graphs(probe: Callable[..., Any], shared: Any, graphs: List[Any],
                  args: List[Tuple[int, int, np.ndarray]],
                  threads: Optional[int]) -> List[Any]:
    """probe run on each of these shards, their rows read anew: on the
    cluster from a Dask worker, else here."""
    try:
        from distributed import get_worker, worker_client
        get_worker()
    except (ImportError, ValueError):  # not on a Dask worker
        return list(dask.compute(*[
            dask.delayed(probe, pure=False)(shared, g, lo, n, ids, threads)
            for g, (lo, n, ids) in zip(graphs, args)], scheduler="sync"))
    with worker_client() as client:
        tasks = [dask.delayed(probe, pure=False)(shared, g, lo, n, ids,
                                                 threads)
                 for g, (lo, n, ids) in zip(graphs, args)]
        return client.gather(client.compute(tasks))


def _fault_position(fault: SimulationFault) -> Tuple[int, int]:
    return (fault.period, fault.slot)


def _shard_history(shared: Any, rows: Dict[str, Any], r: int,
                   first: np.ndarray, shards: _Shards,
                   threads: Optional[int]) -> np.ndarray:
    lo = shards.cuts[r]
    n = shards.cuts[r + 1] - lo
    try:
        return _shard_call(shared, rows, lo, n, first[r], threads)
    except SimulationFault as fault:
        raise shards.first_fault(fault, r, shared, first, threads) from None
    finally:
        # A worker keeps no history for reuse: Dask holds the shard's while
        # it needs it and accounts for it; one kept here would be memory
        # the worker's limit does not see.
        _core.release_histories()


def _panel_size(converted: Dict[str, Any],
                key: Optional[Tuple[np.ndarray, np.ndarray]]) -> int:
    """N of a converted model."""
    try:
        return max(int(np.ravel(converted["n_agents"])[0]), 0)
    except (TypeError, ValueError, IndexError):
        # Not a count: the engine's refusal of the whole panel (it checks
        # the sizes before it reads anything else).
        _count_entrants(_call_values(converted, key), 1, key is not None, 0)
        raise


def _whole(c: Any) -> bool:
    """A whole number (an integer, or a float of integer value)."""
    if isinstance(c, numbers.Integral):
        return True
    return isinstance(c, numbers.Real) and float(c).is_integer()


def _slot_bytes(lazy: Optional[_Lazy], converted: Dict[str, Any],
                history: bool) -> int:
    """About the bytes a shard holds per slot while it runs: its rows (as
    read and as converted), the engine's state of a slot, and its history
    (made, and copied once on its way)."""
    arrays = lazy.arrays if lazy is not None else converted
    row = sum(8 * int(np.prod(np.shape(arrays[n])[1:], dtype=np.int64))
              for n in _PER_SLOT if n in arrays)
    T = _periods_of(converted)
    return 2 * row + 256 + (2 * 80 * (T + 1) if history else 0)


# The default shards: several per engine thread of the cluster, so that a
# worker slowed down (by a loaded machine) or the last shards do not keep
# the others waiting; but every shard beyond a thread's first adds its
# task's round trip, so a thread gets several only when each has at least
# _ROUND_WORK slot-periods (a third of a second or so on one thread), and
# none has less than _LEAST_WORK (its scheduling would cost more than it
# runs); and none above a quarter of its worker's memory per thread.
# Measured with the standard tables of 1e6 x 26 on 4 workers x 1 thread
# (15-core machine): 16 shards of 85 ms each took 0.42-0.50 s, 4 shards
# 0.36 s, one call on 4 threads in process 0.33 s.
_SHARDS_PER_THREAD = 8
_LEAST_WORK = 2_000_000
_ROUND_WORK = 8_000_000


def _default_shard(N: int, T: int, client: Any, slot_bytes: int) -> int:
    workers = []
    if client is not None:
        try:
            workers = list(client.scheduler_info()["workers"].values())
        except Exception:  # a client that is not connected: as without one
            workers = []
    if workers:
        threads = sum(max(int(w.get("nthreads", 1)), 1) for w in workers)
        per_thread = min(
            (int(w.get("memory_limit") or 0) or _machine_memory())
            / max(int(w.get("nthreads", 1)), 1) for w in workers)
    else:
        threads = 1  # one shard at a time in this process, on all its cores
        per_thread = _machine_memory() / 2
    by_memory = max(int(per_thread / 4 // max(slot_bytes, 1)), 1)
    balanced = -(-N // (_SHARDS_PER_THREAD * threads))
    # A shard a thread (one round) when a round of _ROUND_WORK shards would
    # leave threads without one, as long as each keeps _LEAST_WORK.
    least = -(-_ROUND_WORK // max(T, 1))
    one_round = max(-(-N // threads), 1)
    if one_round < least:
        least = max(one_round, -(-_LEAST_WORK // max(T, 1)))
    size = max(min(by_memory, max(balanced, least)), 1)
    # As many shards as a whole number of rounds of the threads: 13 shards
    # on 4 threads take the time of 16, the last round run by one thread.
    shards = -(-N // size)
    if shards > 1 and shards % threads:
        shards += threads - shards % threads
        size = max(-(-N // shards), 1)
    return size


def _along_chunks(sizes: Tuple[int, ...], lazy: "_Lazy") -> Tuple[int, ...]:
    """The default shards of a panel read from dask arrays, cut where the
    input's chunks are: a chunk larger than a shard is split into shards
    about equal, and chunks smaller than one are run together up to it, so
    that no chunk of the input is made (or read) for two shards and sent
    between workers. ``sizes`` are the default shards, kept when the rows'
    chunks do not cover the panel's slots exactly."""
    rows = lazy.arrays["init_history"].chunks[0]
    if len(sizes) < 2 or sum(rows) != sum(sizes) or any(
            np.isnan(c) for c in rows):
        return sizes
    size = sizes[0]
    out: List[int] = []
    run = 0
    for c in rows:
        if run and run + c > size:
            out.append(run)
            run = 0
        if c >= size:  # in k shards of q or q + 1 slots
            k = -(-c // size)
            q, extra = divmod(c, k)
            out += [q + 1] * extra + [q] * (k - extra)
        else:
            run += c
    if run:
        out.append(run)
    return tuple(out)


def _machine_memory() -> int:
    try:
        import psutil
        return int(psutil.virtual_memory().total)
    except ImportError:  # pragma: no cover - distributed needs psutil
        return 4 << 30


def _shard_sizes(chunks: Any, N: int,
                 caller: str = "drovak.dask.simulate", client: Any = None,
                 slot_bytes: int = 0, T: int = 0) -> Tuple[int, ...]:
    """The slots of each shard: ``chunks`` is one shard size (the last
    shard takes the rest; -1 or a size of N or more: one shard), or the
    sizes of all shards, each a positive whole number, summing to N; None
    picks a size for the client's workers (_default_shard)."""
    where = f"{caller}: chunks"
    given = chunks
    if chunks is None:
        chunks = _default_shard(N, T, client, slot_bytes)
    if isinstance(chunks, dict) and set(chunks) == {0}:
        chunks = chunks[0]  # dask's form {axis: chunks}
    if (isinstance(chunks, (tuple, list)) and len(chunks) == 1
            and isinstance(chunks[0], (tuple, list))):
        chunks = chunks[0]  # dask's form (chunks of axis 0,)
    if isinstance(chunks, numbers.Real):
        if not _whole(chunks) or (chunks < 1 and chunks != -1):
            raise wrapper_error(
                "option", f"{where} must be a positive whole number of "
                f"slots per shard, or the sizes of all shards summing to "
                f"N = {N}, got {given!r}")
        if chunks == -1 or chunks >= max(N, 1):
            return (N,)
        step = int(chunks)
        return tuple([step] * (N // step) + ([N % step] if N % step else []))
    try:
        values = list(chunks)
    except TypeError:
        values = None
    if values is None or isinstance(chunks, (str, bytes)) or not all(
            isinstance(c, numbers.Real) for c in values):
        raise wrapper_error(
            "option", f"{where} must be a number of slots per shard or the "
            f"sizes of all shards summing to N = {N}, got {given!r}")
    for r, c in enumerate(values):
        # Comparisons: c below 1 is no shard; NaN is not whole.
        if not _whole(c) or (c < 1 and N > 0) or c < 0:
            raise wrapper_error(
                "option", f"{where} must be positive whole numbers of slots "
                f"summing to N = {N}, got {given!r}: shard {r} has {c!r}")
    sizes = tuple(int(c) for c in values)
    if sum(sizes) != N:
        raise wrapper_error(
            "option", f"{where} must be positive whole numbers of slots "
            f"summing to N = {N}, got {given!r}, which sum to {sum(sizes)}")
    return sizes


# A key of the tasks made here, with the shard it belongs to: as named
# here, or as Dask names a shard's task fused with the array's own,
# "('drovak-shard-...', r, 0, 0)".
_KEYS = (re.compile(r"drovak-(?:shard|table|rows|counts|write)-[0-9a-f]{32}-(\d+)"),
         re.compile(r"\('[^']*drovak-(?:shard|write)[^']*', (\d+)"))


def _lost_shard(key: Any, default: Optional[int] = None) -> Optional[int]:
    for pattern in _KEYS:
        m = pattern.search(str(key))
        if m:
            return int(m.group(1))
    return default


def _worker_lost(what: str, error: BaseException, shards: Sequence[int],
                 cuts: Optional[Sequence[int]]) -> WorkerLostError:
    """The drovak error for Dask's KilledWorker: which shards were lost."""
    shards = sorted(set(shards))
    names = []
    for r in shards:
        if cuts is not None and r + 1 < len(cuts):
            names.append(f"{r} (slots {cuts[r] + 1}..{cuts[r + 1]})")
        else:
            names.append(str(r))
    which = (f"shard{'s' if len(shards) > 1 else ''} {', '.join(names)}"
             if shards else f"task {getattr(error, 'task', '?')}")
    return WorkerLostError(
        f"{what}: a Dask worker was lost while running {which}, and Dask "
        f"gave up on it after the workers that ran it died "
        f"(distributed.scheduler.allowed-failures); nothing of the result "
        f"was kept. Dask said: {error}", shards=shards)


class _History(da.Array):
    """The dask array of :func:`simulate`: a dask array whose ``compute``
    says which shards a lost worker took, and whose ``to_zarr`` is
    :func:`to_zarr` (a completion mark after the last shard)."""

    __slots__ = ()

    def _cuts(self) -> List[int]:
        return [0] + np.cumsum(self.chunks[0]).tolist()

    def compute(self, progress: bool = False, **kwargs: Any) -> Any:
        """The history as a NumPy array (dask's compute); ``progress=True``
        shows the shards done out of all (tqdm)."""
        try:
            if progress:
                return self._compute_showing(**kwargs)
            return super().compute(**kwargs)
        except _killed_worker() as e:
            raise _worker_lost("drovak.dask: compute", e,
                               [r for r in [_lost_shard(e.args[0])]
                                if r is not None], self._cuts()) from e

    def _compute_showing(self, **kwargs: Any) -> Any:
        bar = progress_bar(len(self.chunks[0]), "drovak.dask: compute")
        try:
            client = (None if kwargs.get("scheduler") is not None
                      else _default_client())
            if client is not None:
                # Each shard's block its own future, counted as it comes.
                blocks = list(self.to_delayed().ravel())
                futures = client.compute(blocks)
                try:
                    for f in completed(futures):
                        if f.status != "finished":
                            break
                        bar.update(1)
                    parts = [f.result() for f in futures]
                finally:
                    for f in futures:
                        f.release()
                return np.concatenate(parts, axis=0)
            with _Counting(self.__dask_keys__(), bar):
                return super().compute(**kwargs)
        finally:
            bar.close()

    def to_zarr(self, url: Any, component: Any = None,
                storage_options: Any = None, overwrite: bool = False,
                region: Any = None, compute: bool = True,
                return_stored: bool = False, progress: bool = False,
                **kwargs: Any) -> Any:
        return to_zarr(self, url, component=component,
                       storage_options=storage_options, overwrite=overwrite,
                       region=region, compute=compute,
                       return_stored=return_stored, progress=progress,
                       **kwargs)


def _flat_keys(keys: Any) -> List[Any]:
    if isinstance(keys, list):
        return [k for x in keys for k in _flat_keys(x)]
    return [keys]


class _Counting(dask.callbacks.Callback):
    """A local scheduler's callback: the bar advances as each of the given
    keys is done."""

    def __init__(self, keys: Any, bar: Any):
        super().__init__()
        self._keys = set(_flat_keys(keys))
        self._bar = bar

    def _posttask(self, key: Any, result: Any, dsk: Any, state: Any,
                  id: Any) -> None:
        if key in self._keys:
            self._bar.update(1)


# The history's attribute in the store's .zattrs: {"complete": false,
# "shards": n} while it is written, "complete": true once every shard is,
# "stopped": why, when it stopped before.
_MARK = "drovak_history"


def _mark_of(z: Any) -> Any:
    """The mark as it is in the store now (never a cached copy)."""
    from zarr.attrs import Attributes
    return Attributes(z.store, key=z.attrs.key, read_only=True,
                      cache=False).asdict().get(_MARK)


def _write_shard(block: np.ndarray, z: Any, region: Tuple[slice, ...]
                 ) -> int:
    """Writes one shard, unless the writing of the store has stopped."""
    mark = _mark_of(z)
    if not isinstance(mark, dict) or "stopped" in mark:
        return 0
    z[region] = block
    return 1


def _mark_complete(z: Any, *written: int) -> int:
    """After the last shard: the mark that the store is complete."""
    mark = _mark_of(z)
    if not isinstance(mark, dict) or "stopped" in mark:
        return 0
    z.attrs[_MARK] = {"complete": True, "shards": len(written)}
    return 1


def to_zarr(history: Any, url: Any, component: Any = None,
            storage_options: Any = None, overwrite: bool = False,
            region: Any = None, compute: bool = True,
            return_stored: bool = False, progress: bool = False,
            **kwargs: Any) -> Any:
    """Store a history (a dask array, as :func:`simulate` makes it) in a
    Zarr array, shard by shard, with a completion mark after the last.

    The arguments are those of ``dask.array.to_zarr``; the array's
    ``to_zarr`` method is this function. The store's ``.zattrs`` carries
    ``drovak_history``: ``{"complete": false}`` from its creation,
    ``{"complete": true}`` written only after every shard was written, so
    that :func:`open_zarr` refuses a store whose writing did not finish.

    With ``compute=True`` (the default), the first error (a shard's fault,
    a lost worker, Ctrl-C) stops the writing: the store is marked stopped,
    the shards not yet written are cancelled, and a shard task that starts
    after that writes nothing (one that was writing finishes its chunk);
    then the error is raised (a Dask worker lost more often than Dask
    retries: :class:`WorkerLostError`, naming the shards). With
    ``compute=False``, a dask Delayed that writes the shards and then the
    mark; whoever computes it stops it on error.

    Into an existing Zarr array (``url`` a ``zarr.Array``), into a
    ``region`` of one, or with ``return_stored=True``, this is
    ``dask.array.to_zarr`` as it is: no mark is written there.

    ``progress=True`` (with ``compute=True``) shows the shards written out
    of all (a tqdm bar; MissingDependencyError without tqdm, Debian package
    python3-tqdm).
    """
    import zarr
    if isinstance(url, zarr.Array) or region is not None or return_stored:
        return da.to_zarr(history, url, component=component,
                          storage_options=storage_options,
                          overwrite=overwrite, region=region,
                          compute=compute, return_stored=return_stored,
                          **kwargs)
    if np.isnan(history.shape).any() or not da.core._check_regular_chunks(
            history.chunks):
        # dask's own refusal of unknown or irregular chunks.
        return da.to_zarr(history, url, component=component,
                          storage_options=storage_options,
                          overwrite=overwrite, compute=compute, **kwargs)
    if isinstance(url, str):
        store = zarr.storage.normalize_store_arg(
            url, storage_options=storage_options, mode="w")
    else:
        store = url
    z = zarr.create(shape=history.shape,
                    chunks=[c[0] if c else 0 for c in history.chunks],
                    dtype=history.dtype, store=store, path=component,
                    overwrite=overwrite, **kwargs)
    regions = list(da.core.slices_from_chunks(history.chunks))
    z.attrs[_MARK] = {"complete": False, "shards": len(regions)}
    token = uuid.uuid4().hex
    blocks = history.to_delayed().ravel()
    writes = [dask.delayed(_write_shard, pure=False)(
        b, z, reg, dask_key_name=f"drovak-write-{token}-{r}")
        for r, (b, reg) in enumerate(zip(blocks, regions))]
    done = dask.delayed(_mark_complete, pure=False)(
        z, *writes, dask_key_name=f"drovak-complete-{token}")
    if not compute:
        return done
    cuts = ([0] + np.cumsum(history.chunks[0]).tolist()
            if isinstance(history, _History) else None)
    client = _default_client()
    futures: List[Any] = []
    bar = progress_bar(len(writes), "drovak.dask: to_zarr") if progress \
        else None
    try:
        if client is None:
            if bar is None:
                dask.compute(*writes)
            else:
                with _Counting([w.key for w in writes], bar):
                    dask.compute(*writes)
        else:
            from distributed import as_completed
            futures = client.compute(writes)
            for f in as_completed(futures):
                if f.status != "finished":
                    break  # the first error: the others are not waited for
                if bar is not None:
                    bar.update(1)
            failed = [(r, f) for r, f in enumerate(futures)
                      if f.status in ("error", "cancelled")]
            if failed:
                killed = _killed_worker()
                lost = [r for r, f in failed if f.status == "error"
                        and isinstance(f.exception(), killed)]
                if lost:
                    error = next(f.exception() for r, f in failed
                                 if r in lost)
                    shards = [_lost_shard(f.exception().args[0], r)
                              for r, f in failed if r in lost]
                    raise _worker_lost("drovak.dask: to_zarr", error,
                                       shards, cuts) from error
                failed[0][1].result()  # raises that shard's error
    except BaseException as e:
        # The first error stops the writing: no shard that starts from now
        # on writes, and those not started are cancelled.
        z.attrs[_MARK] = {"complete": False, "shards": len(regions),
                          "stopped": f"{type(e).__name__}: {e}"[:2000]}
        if futures:
            client.cancel(futures)
        raise
    finally:
        for f in futures:
            f.release()
        if bar is not None:
            bar.close()
    _mark_complete(z, *([1] * len(regions)))
    return None


def open_zarr(url: Any, component: Any = None,
              storage_options: Any = None) -> Any:
    """A history stored by :func:`to_zarr` (or the ``to_zarr`` of the array
    :func:`simulate` makes), as a dask array chunked as stored, read
    lazily, shard by shard (``open_zarr(path)[lo:hi].compute()`` is a NumPy
    array of those slots).

    Raises
    ------
    IncompleteStoreError
        The store has no completion mark: its writing stopped before the
        last shard (an error, a lost worker), is still going on, or it was
        not written by :func:`to_zarr`. Its unwritten chunks would read as
        0.0, like vacant slots, so it is refused.
    """
    import zarr
    z = zarr.open_array(url, mode="r", path=component,
                        storage_options=storage_options)
    mark = z.attrs.asdict().get(_MARK)
    where = f"drovak.dask.open_zarr: {url!r}"
    if not isinstance(mark, dict):
        raise IncompleteStoreError(
            f"{where} has no completion mark ({_MARK} in its .zattrs): it was "
            "not written by drovak.dask.to_zarr, so whether every shard was "
            "written is unknown (dask.array.from_zarr opens it as it is)")
    if mark.get("complete") is not True:
        why = (f"its writing stopped before the last shard ({mark['stopped']})"
               if "stopped" in mark else "its writing did not finish (it "
               "was interrupted, or is still going on)")
        raise IncompleteStoreError(
            f"{where} is not a complete history: {why}; its unwritten "
            "chunks would read as 0.0. Write it again.")
    return da.from_zarr(z)


def _default_client() -> Any:
    try:
        from distributed import default_client
        return default_client()
    except (ImportError, ValueError):  # no Dask distributed, or no client
        return None


def _sharded_inputs(converted: Dict[str, Any], shared: _Shared,
                    sizes: Sequence[int], client: Any, token: str,
                    threads: Optional[int], count: bool = True
                    ) -> Tuple[Any, List[Any], Any, Any]:
    """The graph's inputs of a panel in shards of these sizes: the shared
    arguments, each shard's rows, where a faulting shard finds the others,
    and the shards' first identifiers (from their entrant counts; with
    count False, zeros: see _numbering_needed), as dask delayed objects
    (see simulate, client=)."""
    N = sum(sizes)
    cuts = [0] + np.cumsum(sizes).tolist()

    def shard_rows(r: int) -> Dict[str, Any]:
        # The last shard takes any rows beyond N, for the engine to refuse.
        return _rows_of(converted, cuts[r],
                        cuts[r + 1] if r + 1 < len(sizes) else None)

    if client is not None:
        # The shared arguments and each shard's rows are tasks that return
        # them, not scattered data: the scheduler keeps what each task was
        # given, so when a worker is lost Dask runs them again elsewhere and
        # the shards that needed them are rescheduled (scattered data would
        # be lost with its worker, and a copy on a second worker is dropped
        # by Dask's memory manager). Shard r's rows go to worker r mod W,
        # copied out of the model in batches of about 8 MB per worker, so
        # that no message holds much more than its share.
        addresses = sorted(client.scheduler_info()["workers"]) or [None]
        with warnings.catch_warnings():
            # Dask's advice to scatter large arguments instead: here they
            # are sent once and kept for that reason.
            warnings.filterwarnings("ignore", message="Large object of size")
            row_bytes = sum(np.asarray(converted[n]).nbytes
                            for n in _PER_SLOT if n in converted)
            # The tables and the rows hashed at once (hashlib lets go of
            # the GIL).
            from concurrent.futures import ThreadPoolExecutor
            with ThreadPoolExecutor(1) as pool:
                tables = pool.submit(digest, shared.entries)
                content = (_rows_content(converted, sizes)
                           if row_bytes <= _KEEP_ROWS_BYTES else None)
                # Sent (when not kept) before the rows, and fetched by the
                # workers while the rows go out (_shared_on below).
                tables = kept_future(client, shared.entries, "tables",
                                     tables.result())
            kept = None if content is None else kept_rows(client, content)
            row_refs: List[Any] = [None] * len(sizes) if kept is None \
                else list(kept)
            pending: Dict[Any, List[Tuple[int, Dict[str, Any]]]] = {
                w: [] for w in addresses}
            held = dict.fromkeys(addresses, 0)

            def send(w: Any) -> None:
                futures = client.map(
                    _held_rows, [x for _, x in pending[w]], pure=False,
                    key=[f"drovak-rows-{token}-{r}" for r, _ in pending[w]],
                    workers=None if w is None else [w],
                    allow_other_workers=True)
                for (r, _), f in zip(pending[w], futures):
                    row_refs[r] = f
                pending[w], held[w] = [], 0

            for r in range(len(sizes) if kept is None else 0):
                w = addresses[r % len(addresses)]
                pending[w].append((r, shard_rows(r)))
                held[w] += sum(np.asarray(x).nbytes
                               for x in pending[w][-1][1].values())
                if held[w] >= 8 << 20:
                    send(w)
            for w in addresses:
                if pending[w]:
                    send(w)
            if kept is None and content is not None:
                keep_rows(client, content, row_refs)
            d_shared = _shared_on(client, shared, tables=tables)
        # Every shard's keys: a small object in each shard's task (a task
        # of its own would be one more message to every worker).
        d_shards = _Shards(cuts, rows_keys=[f.key for f in row_refs])
        d_rows = [dask.delayed(f) for f in row_refs]
    else:
        rows = [shard_rows(r) for r in range(len(sizes))]
        d_shards = dask.delayed(_Shards(cuts, rows=rows),
                                name=f"drovak-shards-{token}", traverse=False)
        d_shared = dask.delayed(shared, name=f"drovak-shared-{token}",
                                traverse=False)
        d_rows = [dask.delayed(rows[r], name=f"drovak-rows-{token}-{r}",
                               traverse=False) for r in range(len(sizes))]
    return d_shared, d_rows, d_shards, _first_of(
        d_shared, d_rows, sizes, N, _periods_of(converted), token, threads,
        count)


# The rows of the last panel a client's shard calls sent, found again by
# their content (the per-slot arrays and the shards' sizes): a later call
# on the same panel (another seed, other tables) sends none of them. Kept
# with the client's kept models (drovak.forget_models releases them), for
# panels up to this size (the scheduler keeps a copy of what it was sent).
_KEEP_ROWS_BYTES = 1 << 30


# The pieces of a column of the rows hashed on threads of their own: at most
# this many bytes each (a fixed split, so the hash does not depend on the
# threads), on up to _HASH_THREADS threads. 80 MB of rows (1e6 slots)
# took 14.5 ms on 4 threads of whole columns, about 9 ms this way.
_HASH_PIECE = 4 << 20
_HASH_THREADS = 8


def _rows_content(converted: Dict[str, Any], sizes: Sequence[int]) -> str:
    """A hash of the per-slot arrays and the shards' sizes: each array's
    columns (contiguous in its F order, no copy) in pieces of _HASH_PIECE
    bytes, hashed on threads of their own (hashlib lets go of the GIL)."""
    import hashlib
    from concurrent.futures import ThreadPoolExecutor
    from ._placed import _entry_digest
    h = hashlib.sha256(repr(tuple(sizes)).encode())
    blocks: List[Any] = []
    for n in _PER_SLOT:
        if n not in converted:
            continue
        v = converted[n]
        if (isinstance(v, np.ndarray) and v.dtype != object and v.ndim >= 1
                and v.flags.f_contiguous and v.size):
            h.update(f"{n}\0{v.dtype.str}{v.shape}F".encode())
            cols = v.reshape((v.shape[0], v.size // v.shape[0]), order="F")
            step = max(_HASH_PIECE // v.itemsize, 1)
            blocks += [cols[i:i + step, j] for j in range(cols.shape[1])
                       for i in range(0, cols.shape[0], step)]
        else:
            h.update(_entry_digest(n, v))
    with ThreadPoolExecutor(_HASH_THREADS) as pool:
        for d in pool.map(lambda b: hashlib.sha256(
                memoryview(b).cast("B")).digest(), blocks):
            h.update(d)
    return h.hexdigest()[:40]


def _held_rows(rows: Dict[str, Any]) -> Dict[str, Any]:
    """A shard's rows where they are kept: each array that views the
    message it came in (unaligned, or not its own) copied once into an
    array of its own, so that no call converts it again."""
    return in_own_memory(rows)


def _first_of(d_shared: Any, d_rows: List[Any], sizes: Sequence[int], N: int,
              T: int, token: str, threads: Optional[int], count: bool) -> Any:
    """The shards' first identifiers: from each shard's entrant counts,
    made where its rows are (only the counts travel), or with count False
    zeros (a call whose result does not show the identifiers)."""
    if not count:
        return np.zeros((len(sizes), T), dtype=np.int64)
    cuts = [0] + np.cumsum(sizes).tolist()
    counts = [dask.delayed(_shard_counts, pure=True)(
        d_shared, d_rows[r], cuts[r], sizes[r], threads,
        dask_key_name=f"drovak-counts-{token}-{r}") for r in range(len(sizes))]
    return dask.delayed(_first_ids, pure=True)(
        N, *counts, dask_key_name=f"drovak-first-ids-{token}")


def simulate(model: Any, *, chunks: Any = None, seed: Any = None,
             stream: Any = 0, threads: Optional[int] = None,
             client: Any = None) -> Any:
    """The history of one panel as a dask array, simulated shard by shard.

    Parameters
    ----------
    model : mapping or object
        As for :func:`drovak.simulate`: with ``seed``, without the draw
        arrays (the engine makes each shard's draws from the whole panel's
        slot numbers, so no draws are held or sent); or with the eight draw
        arrays, split by shard like ``init_history``. ``init_history``
        and the draws may be dask arrays chunked along the slots (read
        lazily, e.g. ``dask.array.from_zarr``, or
        :func:`example_model`'s): each shard then reads its rows on the
        worker that runs it, whatever the arrays' chunks, and counts its
        entrants there (only the counts travel); nothing of the panel
        passes through this process. Their shapes are checked by the
        engine when the array is made, their values when a shard reads
        them.
    chunks : int or sequence of ints, optional
        Slots per shard: one size (the last shard takes the rest; -1: one
        shard), or the sizes of all shards summing to N, as dask.array
        chunks; every size a positive whole number (else ConversionError,
        ``drovak:wrapper:option``). A shard of s slots needs about
        ``s * 10 * (T+1) * 8`` bytes on its worker while it runs. By
        default, sized for the client's workers: several shards per
        worker thread (as many for every thread), each within a quarter
        of its worker's memory limit per thread.
    seed, stream : int, optional
        As for :func:`drovak.simulate`.
    threads : int, optional
        Engine threads per shard; by default :func:`drovak.worker_threads`
        on the worker (1 on a Dask worker).
    client : dask.distributed.Client, optional
        The cluster the graph is made for; by default the current client,
        if any. With a client, the shared tables and each shard's rows are
        sent to the cluster once, each shard's rows to one worker, where
        they stay while the array lives: compute it with that client. The
        scheduler keeps a copy of what it was sent, so that when a worker
        is lost, Dask sends it again to another worker and runs the lost
        shards there: the result is the same, bit for bit. The shared
        tables stay on the cluster for later calls with the same tables
        (by content; the last few are kept), each worker fetching them
        once; so do the rows of the last NumPy panel of up to 1 GiB (by
        content and shard sizes): a later call on the same panel sends
        only its seed. ``drovak.forget_models(client)`` releases them.
        Without a client, the graph holds them and any Dask scheduler
        computes it. ``compute(progress=True)`` and
        ``to_zarr(..., progress=True)`` show the shards done (tqdm).

    Returns
    -------
    dask.array.Array
        float64, shape (N, 10, T+1) (as :func:`drovak.simulate` gives it;
        the shape of ``init_history`` when that has all its slices),
        chunked along the slots only. Computed, or stored with
        ``.to_zarr(path)`` (:func:`to_zarr`: a completion mark after the
        last shard; read it back with :func:`open_zarr`), it is bit for
        bit the one call's history, entrant identifiers included.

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
    WorkerLostError
        When computing: a shard whose workers died while running it more
        often than Dask retries (``distributed.scheduler.allowed-failures``),
        naming the shard; one lost worker is retried.
    """
    where = "drovak.dask.simulate"
    if threads is not None:
        _threads(threads)
    model, lazy = _lazy_model(model, where)
    converted, key = _prepare(model, seed, stream, where + ": ")
    shared = _Shared({n: v for n, v in converted.items()
                      if n not in _PER_SLOT}, key)
    # A call on none of the slots: the engine checks the tables and gives
    # the history's shape beyond the slots, before anything is scheduled.
    empty = _run(shared.values(_rows_of(converted, 0, 0), 0), 1,
                 key is not None)
    if lazy is not None:
        N = _lazy_sizes(lazy, converted, key, f"{where}: ")
    else:
        N = _panel_size(converted, key)
    if client is None:
        client = _default_client()
    sizes = _shard_sizes(chunks, N, where, client,
                         _slot_bytes(lazy, converted, True),
                         _periods_of(converted))
    if chunks is None and lazy is not None:
        sizes = _along_chunks(sizes, lazy)
    if N == 0:
        return da.from_array(empty, chunks=empty.shape)
    token = uuid.uuid4().hex
    if lazy is not None:
        d_shared, d_rows, d_shards, first = _lazy_inputs(
            lazy, shared, sizes, _periods_of(converted), client, token,
            threads, True, f"{where}: ")
    else:
        d_shared, d_rows, d_shards, first = _sharded_inputs(
            converted, shared, sizes, client, token, threads)
    tail = empty.shape[1:]
    blocks = [da.from_delayed(
        dask.delayed(_shard_history, pure=True)(
            d_shared, d_rows[r], r, first, d_shards, threads,
            dask_key_name=f"drovak-shard-{token}-{r}"),
        shape=(sizes[r],) + tail, dtype=np.float64,
        meta=np.empty((0,) * len(empty.shape), dtype=np.float64))
        for r in range(len(sizes))]
    whole = da.concatenate(blocks, axis=0)
    return _History(whole.dask, whole.name, whole.chunks, meta=whole._meta)


# Tables, shard by shard: each shard's counts and exact partial sums, added
# in a tree of tasks (at most _FAN_IN parts a task) and rounded once at its
# root, so that the tables are the whole panel's bit for bit.
_FAN_IN = 8

# The faults of the simulation and of the table keys: each at a period and
# slot, so the whole panel's is the first of all shards'.
_POSITIONAL = ("index_out_of_range", "draw_beyond_table", "table_key")


def _table_call(request: List[Any], shared: Any, rows: Dict[str, Any],
                lo: int, n: int, first_ids: np.ndarray,
                threads: Optional[int]) -> Tuple[Any, Any]:
    """A shard's tables: ((tables, states, None), None), or (None, the
    engine's failure)."""
    shared = _shared_here(shared)
    return _core.tabulate(shared.values(rows, n), request,
                          worker_threads(threads), shared.key is not None,
                          False, lo, first_ids)


def _positional(failure: Any) -> bool:
    return failure[2] is not None and failure[2].get("kind") in _POSITIONAL


def _failure_position(failure: Any) -> Tuple[int, int]:
    return (failure[2]["period"], failure[2]["slot"])


def _table_fault(request: List[Any], shared: Any, rows: Dict[str, Any],
                 lo: int, n: int, first_ids: np.ndarray,
                 threads: Optional[int]) -> Any:
    """Another shard's fault at a period and slot, if it has one (its
    tables are dropped); any other refusal is raised."""
    _, failure = _table_call(request, shared, rows, lo, n, first_ids, threads)
    if failure is None:
        return None
    if _positional(failure):
        return failure
    raise error_from_call(*failure)


def _shard_tables(request: List[Any], shared: Any, rows: Dict[str, Any],
                  r: int, first: np.ndarray, shards: _Shards,
                  threads: Optional[int]) -> Tuple[Dict[str, Any],
                                                   Dict[str, Any]]:
    """Shard r's count tables and the exact states of its sum tables (its
    rounded sums stay here)."""
    lo = shards.cuts[r]
    n = shards.cuts[r + 1] - lo
    result, failure = _table_call(request, shared, rows, lo, n, first[r],
                                  threads)
    if failure is not None:
        if _positional(failure):
            failure = shards.first_fault(
                failure, r, shared, first, threads,
                probe=functools.partial(_table_fault, request),
                position=_failure_position)
        raise error_from_call(*failure)
    tables, states, _ = result
    return ({k: v for k, v in tables.items() if k not in states}, states)


def _add_tables(*parts: Tuple[Dict[str, Any], Dict[str, Any]]
                ) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    """Shards' counts added and their sum states merged, exactly."""
    counts = {}
    for k in parts[0][0]:
        # Added in place: an ndarray of the engine's layout, even of no
        # axes (a total).
        counts[k] = np.array(parts[0][0][k], dtype=np.int64, order="F")
        for p in parts[1:]:
            counts[k] += p[0][k]
    states = {k: _core.merge_sum_states([p[1][k] for p in parts])[0]
              for k in parts[0][1]}
    return counts, states


def _whole_tables(names: List[str],
                  part: Tuple[Dict[str, Any], Dict[str, Any]]
                  ) -> Dict[str, np.ndarray]:
    """The tables in the request's order, each sum rounded once."""
    counts, states = part
    return {k: counts[k] if k in counts
            else _core.merge_sum_states([states[k]])[1] for k in names}


def tabulate(model: Any, tables: Any, *, chunks: Any = None,
             seed: Any = None, stream: Any = 0,
             threads: Optional[int] = None, client: Any = None,
             progress: bool = False) -> Dict[str, np.ndarray]:
    """Tables of one panel (as :func:`drovak.tabulate`), computed shard by
    shard on Dask.

    Each shard (a range of slots) is one engine call on that range,
    numbered as in the whole panel (as :func:`simulate` makes them); it
    returns only its count tables and the exact, unrounded partial sums of
    its sum tables, never a history. The counts are added (int64, exact)
    and the partial sums merged exactly, in a tree of tasks, and each sum
    is rounded once at the end: every table is bit for bit that of
    ``drovak.tabulate`` on the whole panel, for any ``chunks``.

    Parameters
    ----------
    model, seed, stream, threads, client
        As for :func:`simulate`.
    tables : dict
        As for :func:`drovak.tabulate`.
    chunks : int or sequence of ints, optional
        Slots per shard, as for :func:`simulate`. A shard needs a few
        hundred bytes per slot and its tables (a sum table's cell holds 70
        int64 words until it is merged) on its worker while it runs.
        Unless a table has the key ``exited``, the shards make no entrant
        counts (no other key reads an identifier).
    progress : bool
        Show the shards done out of all (a tqdm bar;
        MissingDependencyError without tqdm, Debian package python3-tqdm).

    Returns
    -------
    dict
        Table name to a NumPy array, as :func:`drovak.tabulate` returns
        them (computed here).

    Raises
    ------
    TabulateError
        A request the engine refuses, before anything is scheduled; or,
        when a key of an agent lies outside its values, the whole panel's
        first such (by period, then slot), as the single call names it.
    SimulationFault
        The whole panel's fault (the first by period, then slot, over
        every shard and the table keys' faults), as the single call's.
    WorkerLostError
        As for :func:`simulate`: a shard whose workers died more often than
        Dask retries, naming it; one lost worker is retried.
    Otherwise as :func:`drovak.tabulate`.
    """
    where = "drovak.dask.tabulate"
    request = _request(tables)
    if threads is not None:
        _threads(threads)
    model, lazy = _lazy_model(model, where)
    converted, key = _prepare(model, seed, stream, where + ": ")
    shared = _Shared({n: v for n, v in converted.items()
                      if n not in _PER_SLOT}, key)
    # A call on none of the slots: the engine checks the tables and the
    # request before anything is scheduled.
    _tabulate(shared.values(_rows_of(converted, 0, 0), 0), request, 1,
              key is not None)
    if lazy is not None:
        N = _lazy_sizes(lazy, converted, key, f"{where}: ")
    else:
        N = _panel_size(converted, key)
    if client is None:
        client = _default_client()
    sizes = _shard_sizes(chunks, N, where, client,
                         _slot_bytes(lazy, converted, False),
                         _periods_of(converted))
    if chunks is None and lazy is not None:
        sizes = _along_chunks(sizes, lazy)
    if N == 0:
        return _tabulate(shared.values(_rows_of(converted, 0, 0), 0),
                         request, worker_threads(threads),
                         key is not None)[0]
    token = uuid.uuid4().hex
    T = _periods_of(converted)
    count = _numbering_needed(N, T, request)
    if lazy is not None:
        d_shared, d_rows, d_shards, first = _lazy_inputs(
            lazy, shared, sizes, T, client, token, threads, count,
            f"{where}: ")
    else:
        d_shared, d_rows, d_shards, first = _sharded_inputs(
            converted, shared, sizes, client, token, threads, count)
    level = [dask.delayed(_shard_tables, pure=True)(
        request, d_shared, d_rows[r], r, first, d_shards, threads,
        dask_key_name=f"drovak-table-{token}-{r}") for r in range(len(sizes))]
    level0 = list(level)
    depth = 0
    while len(level) > 1:
        level = [dask.delayed(_add_tables, pure=True)(
            *level[i:i + _FAN_IN],
            dask_key_name=f"drovak-add-tables-{token}-{depth}-{i}")
            for i in range(0, len(level), _FAN_IN)]
        depth += 1
    whole = dask.delayed(_whole_tables, pure=True)(
        [name for name, _, _ in request], level[0],
        dask_key_name=f"drovak-tables-{token}")
    cuts = [0] + np.cumsum(sizes).tolist()
    bar = progress_bar(len(sizes), where) if progress else None
    try:
        if client is not None:
            # Each shard's tables a future of its own, counted as it comes
            # and let go (the sums that need it keep it until they run).
            futures = client.compute([whole] + level0)
            running = set(futures[1:])
            try:
                for f in completed(futures[1:]):
                    if f.status != "finished":
                        break
                    if bar is not None:
                        bar.update(1)
                    running.discard(f)
                    f.release()
                return futures[0].result()
            except DrovakError:
                # A shard that faulted looks for the others' faults from
                # their rows' keys (_Shards.first_fault), which this call
                # holds: none may still be looking when the call returns
                # and its rows can be let go (a key let go while a task
                # wants it throws Dask's scheduler off: a task with no
                # priority, a worker lost for good). Not on Ctrl-C, which
                # returns at once, nor when a worker is lost.
                from distributed import wait
                wait(list(running))
                raise
            finally:
                for f in futures:
                    f.release()
        if bar is None:
            return dask.compute(whole)[0]
        with _Counting([d.key for d in level0], bar):
            return dask.compute(whole)[0]
    except _killed_worker() as e:
        raise _worker_lost(f"{where}: compute", e,
                           [r for r in [_lost_shard(e.args[0])]
                            if r is not None], cuts) from e
    finally:
        if bar is not None:
            bar.close()


def _periods_of(converted: Dict[str, Any]) -> int:
    return max(int(np.ravel(converted["n_periods"])[0]), 0)


def _shared_on(client: Any, shared: _Shared, content: Optional[str] = None,
               tables: Any = None) -> _SharedRef:
    """The shared arguments as the shards' tasks name them on the cluster:
    the tables kept on the client (a later call with the same tables, by
    content, sends only its seed), fetched now by every worker that does
    not keep them yet (once per worker and tables: the shards then run
    on the workers holding their rows, none waiting for a fetch). content:
    the tables' digest, if made already; tables: their future, if sent
    already (kept_future)."""
    from distributed import Future
    if tables is None:
        tables = kept_future(client, shared.entries, "tables", content)
    prime_workers(client, tables, sorted(client.scheduler_info()["workers"]))
    return _SharedRef(ModelRef(tables.key), shared.key,
                      Future(tables.key, client))


# Identifiers as the engine numbers them stay below 2^53 (every integer up
# to it has a double).
_IDENTIFIER_LIMIT = 2 ** 53


def _numbering_needed(N: int, T: int,
                      request: List[Tuple[str, List[str], str]]) -> bool:
    """Whether tables need the shards' entrant counts. A table reads an
    identifier only for its key ``exited`` (whether slice t+1 holds another
    identifier than slice t, which an entrant numbered as in the whole
    panel may not); without that key, tables do not depend on how the
    entrants are numbered, so every shard numbers its own from 0 and no
    count is made. A panel whose identifiers could pass 2^53 (N + N*T of
    them) is counted too, for the engine to refuse it as the whole panel's
    call would."""
    return (any("exited" in keys for _, keys, _ in request)
            or N + N * T > _IDENTIFIER_LIMIT - N)


_ARGUMENT = {a.name: a for a in ARGUMENTS}


class _Lazy:
    """A model whose per-slot arguments are dask arrays (one at least; the
    others are made dask arrays too): each shard's rows are read on the
    worker that runs it, never in this process."""

    def __init__(self, arrays: Dict[str, Any]):
        self.arrays = arrays


def _lazy_model(model: Any, where: str) -> Tuple[Any, Optional[_Lazy]]:
    """With a dask array among the per-slot arguments: the model with a
    stand-in of no rows for each per-slot argument (for _prepare to convert
    and check the rest) and without n_agents, and the arrays; else the
    model as it is and None."""
    values = _model_values(model, where + ": ")
    if not any(isinstance(values.get(n), da.Array) for n in _PER_SLOT):
        return model, None
    arrays: Dict[str, Any] = {}
    stand_in = dict(values)
    for n in _PER_SLOT:
        if n not in values:
            continue
        a = values[n]
        if not isinstance(a, da.Array):
            a = da.from_array(np.asarray(a), chunks=-1)
        if a.ndim < 1 or any(np.isnan(c) for c in a.shape):
            raise wrapper_error(
                "size", f"{where}: {n} (argument {_ARGUMENT[n].number}) is a "
                f"dask array of unknown shape {a.shape}: give its chunk "
                "sizes (dask.array.Array.compute_chunk_sizes)")
        arrays[n] = a
        stand_in[n] = np.zeros((0,) + a.shape[1:], dtype=np.float64,
                               order="F")
    stand_in.pop("n_agents", None)
    if "n_agents" in values:
        arrays["n_agents"] = values["n_agents"]
    return stand_in, _Lazy(arrays)


def _lazy_sizes(lazy: _Lazy, converted: Dict[str, Any],
                key: Optional[Tuple[np.ndarray, np.ndarray]],
                where: str) -> int:
    """N, and the engine's checks of the sizes on the arrays' shapes (as a
    call on the whole panel makes them, before anything is read); the draw
    arrays are cut to the periods the engine reads."""
    rows = lazy.arrays["init_history"].shape[0]
    if "n_agents" in lazy.arrays:
        v, view = _view(lazy.arrays.pop("n_agents"))
        if (isinstance(view, np.ndarray) and view.dtype.kind in "biuf"
                and view.size != 1):
            raise wrapper_error(
                "size", f"{where}n_agents (argument "
                f"{_ARGUMENT['n_agents'].number}) must be a scalar")
        n = _convert(v, _ARGUMENT["n_agents"], where)
    else:
        n = np.asarray(min(rows, 2 ** 31 - 1), dtype=np.int32)
    seen = dict(converted)
    seen["n_agents"] = n
    for name, a in lazy.arrays.items():
        seen[name] = np.broadcast_to(np.zeros((), a.dtype), a.shape)
    failure, reads = _core.check(_call_values(seen, key), key is not None)
    if failure is not None:
        raise error_from_call(failure[0], failure[1], None)
    names = list(_names_of(key))
    for name, a in list(lazy.arrays.items()):
        k = names.index(name)
        if (reads[k] >= 0 and a.ndim == len(_ARGUMENT[name].shape)
                and a.ndim > 1 and a.shape[-1] > reads[k]):
            lazy.arrays[name] = a[(slice(None),) * (a.ndim - 1)
                                  + (slice(0, reads[k]),)]
    return max(int(np.ravel(n)[0]), 0)


def _names_of(key: Optional[Tuple[np.ndarray, np.ndarray]]) -> List[str]:
    """The argument of each input of the engine's call, in its order."""
    from ._simulate import _NAMES, _SEEDED_NAMES
    return list(_NAMES) if key is None else list(_SEEDED_NAMES) + ["", ""]


def _read_rows(blocks: Dict[str, np.ndarray], where: str) -> Dict[str, Any]:
    """A shard's rows as read from its dask arrays, converted as the
    engine reads them."""
    return {n: _convert(np.asarray(b), _ARGUMENT[n], where)
            for n, b in blocks.items()}


def _lazy_inputs(lazy: _Lazy, shared: _Shared, sizes: Sequence[int], T: int,
                 client: Any, token: str, threads: Optional[int], count: bool,
                 where: str) -> Tuple[Any, List[Any], Any, Any]:
    """As _sharded_inputs, for rows read from dask arrays: each shard's
    rows are a task of the graph that reads them (its part of each array,
    whatever the array's chunks), run where the shard runs. With count,
    the entrant counts read them once, and the shards read them again
    once every count is in (so that no worker holds rows waiting for the
    counts)."""
    N = sum(sizes)
    cuts = [0] + np.cumsum(sizes).tolist()
    blocks = {n: a.rechunk((tuple(sizes),) + tuple(-1 for _ in a.shape[1:]))
              .to_delayed().ravel() for n, a in lazy.arrays.items()}
    rows = [dask.delayed(_read_rows, pure=True)(
        {n: b[r] for n, b in blocks.items()}, where,
        dask_key_name=f"drovak-rows-{token}-{r}") for r in range(len(sizes))]
    if client is not None:
        d_shared = _shared_on(client, shared)
    else:
        d_shared = dask.delayed(shared, name=f"drovak-shared-{token}",
                                traverse=False)
    first = _first_of(d_shared, rows, sizes, N, T, token, threads, count)
    run_rows = rows
    if count:
        from dask.graph_manipulation import bind
        run_rows = list(bind(rows, first))
    d_shards = dask.delayed(
        _Shards(cuts, row_graphs=rows),
        name=f"drovak-shards-{token}", traverse=False)
    return d_shared, run_rows, d_shards, first


def example_model(N: int = 10000, T: int = 40, L: int = 8, S: int = 16,
                  G: int = 4, seed: int = 1, regime_end: Optional[int] = None,
                  draws: bool = False, *, chunks: Any = None
                  ) -> Dict[str, Any]:
    """:func:`drovak.example_model` with its initial panel built shard by
    shard where it is used, so that no process holds all of it.

    The model is that of ``drovak.example_model`` with the same options,
    bit for bit, but ``init_history`` (and with ``draws=True`` the eight
    draw arrays) is a dask array chunked along the slots, each chunk made
    by the task that reads it from the slots' own draws: a slot's rows do
    not depend on ``chunks``. The other entries are NumPy arrays, as
    ``drovak.example_model`` makes them. Give it to :func:`simulate` or
    :func:`tabulate` (with ``seed=`` unless ``draws=True``): each shard
    builds its rows on its worker. Computed whole (``np.asarray``), the
    dask arrays are those of ``drovak.example_model``.

    Parameters
    ----------
    N, T, L, S, G, seed, regime_end
        As for :func:`drovak.example_model`.
    draws : bool
        Whether the model holds the eight draw arrays (dask arrays, N x T
        each); by default not, for a seeded call.
    chunks : int or sequence of ints, optional
        Slots per chunk of the dask arrays, as for :func:`simulate`; by
        default a million. The shards of :func:`simulate` need not match
        them.
    """
    where = "drovak.dask.example_model"
    if not isinstance(draws, (bool, np.bool_)):
        raise wrapper_error("option", f"{where}: draws must be True or False")
    model = _example_model(N, T, L, S, G, seed, regime_end, False, False)
    N, T, L, S, G = (int(model[n]) for n in (
        "n_agents", "n_periods", "n_levels", "n_sites", "n_groups"))
    seed = int(seed)  # checked by _example_model: a whole number
    sizes = _shard_sizes(min(max(N, 1), 1_000_000) if chunks is None
                         else chunks, N, where)
    shapes = {"init_history": (10,)}
    if draws:
        shapes.update({n: (T,) for n in DRAWS})
    parts: Dict[str, List[Any]] = {n: [] for n in shapes}
    lo = 0
    for n in sizes:
        rows = dask.delayed(_example_rows, pure=True)(
            N, T, L, S, G, seed, lo, lo + n, bool(draws))
        for name, tail in shapes.items():
            parts[name].append(da.from_delayed(
                rows[name], shape=(n,) + tail, dtype=np.float64,
                meta=np.empty((0, 0), dtype=np.float64)))
        lo += n
    lazy = {name: da.concatenate(p, axis=0) for name, p in parts.items()}
    out: Dict[str, Any] = {"init_history": lazy["init_history"]}
    for name, v in model.items():
        if name == "site_weights" and draws:
            out.update({d: lazy[d] for d in DRAWS})
        out[name] = v
    return out
