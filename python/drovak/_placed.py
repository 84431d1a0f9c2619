"""Models kept on a Dask cluster: a model (or a shard call's shared tables)
sent once per client and found again by its content, an explicit handle
for a model placed once, and the progress bar of many calls."""

from __future__ import annotations

import hashlib
import pickle
import threading
import uuid
import warnings
import weakref
from collections import OrderedDict
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple

import numpy as np

from ._errors import MissingDependencyError

# Models kept per client (the least recently used beyond this is
# released): an estimation's base, its data model and a few more.
KEPT_PER_CLIENT = 4


# Entries of at least this many bytes are hashed on threads of their own,
# up to eight (hashlib lets go of the GIL while it hashes): a model of tens
# of MB is hashed in a few ms, not a tenth of a second (the example model's
# 56 MB of tables: 11 ms with entries of 1 MiB and more on four threads,
# 7 ms this way, most of it its largest entry's 13 MB).
_PARALLEL_BYTES = 1 << 18


def _entry_digest(name: str, v: Any) -> bytes:
    """One entry's hash: its name, then for an array its dtype, shape and
    bytes, for anything else its pickle."""
    h = hashlib.sha256(name.encode() + b"\0")
    if isinstance(v, np.ndarray) and v.dtype != object:
        h.update(f"{v.dtype.str}{v.shape}".encode())
        if v.flags.f_contiguous and not v.flags.c_contiguous:
            h.update(b"F")  # the transpose's bytes: no copy
            v = v.T
        else:
            h.update(b"C")
            v = np.ascontiguousarray(v)
        h.update(memoryview(v.reshape(-1)).cast("B"))
    else:
        h.update(b"P")
        h.update(pickle.dumps(v, protocol=4))
    return h.digest()


def digest(entries: Dict[str, Any]) -> str:
    """A hash of a model's content, from its entries' hashes in the order
    of their names. Two models with the same digest make the same calls."""
    names = sorted(entries)
    big = [n for n in names if isinstance(entries[n], np.ndarray)
           and entries[n].nbytes >= _PARALLEL_BYTES]
    parts: Dict[str, bytes] = {}
    if len(big) > 1:
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(min(len(big), 8)) as pool:
            parts = dict(zip(big, pool.map(
                lambda n: _entry_digest(n, entries[n]), big)))
    h = hashlib.sha256()
    for name in names:
        h.update(parts[name] if name in parts
                 else _entry_digest(name, entries[name]))
    return h.hexdigest()[:40]


def _held(x: Any) -> Any:
    """A task that gives back what it was given: data the scheduler can
    send again to another worker when the one holding it is lost."""
    return x


def _hold(client: Any, data: Any, key: str) -> Any:
    """A future of ``data`` as a task's argument (never scattered data,
    which would be lost with its worker)."""
    with warnings.catch_warnings():
        # Dask's advice to scatter large arguments instead: kept by the
        # scheduler on purpose.
        warnings.filterwarnings("ignore", message="Large object of size")
        return client.submit(_held, data, pure=False, key=key)


def _alive(client: Any) -> bool:
    return getattr(client, "status", None) in ("running", "connecting",
                                               "newly-created")


class ModelRef:
    """A kept or placed model as a run of calls names it: its key, not its
    future. A run given the future would depend on it, and the scheduler
    puts a task only on a worker that holds its dependencies: every run on
    the one worker holding the model (Dask's memory manager drops the
    other copies of a key once no task waits on it, so even those fetched
    before do not last). A run given the key runs on any worker, where
    the model was fetched once before the runs (:func:`prime_workers`,
    :func:`model_on_worker`)."""

    __slots__ = ("key",)

    def __init__(self, key: str) -> None:
        self.key = key

    def __reduce__(self):
        return (ModelRef, (self.key,))


# The models this worker fetched, by key, least recently used first; a
# model released on the client is dropped here too (drop_on_workers).
_ON_WORKER: "OrderedDict[str, Any]" = OrderedDict()
_ON_WORKER_LOCK = threading.Lock()
KEPT_ON_WORKER = 2 * KEPT_PER_CLIENT


def _model_bytes(model: Any) -> int:
    """The bytes of a model's arrays."""
    if not isinstance(model, dict):
        return 0
    return sum(int(getattr(v, "nbytes", 0)) for v in model.values())


def _worker_budget() -> int:
    """What this worker's kept copies may hold: a quarter of its
    memory_limit, or no bound (0) where it has none or this is no
    worker."""
    try:
        from distributed import get_worker
        limit = get_worker().memory_manager.memory_limit
    except Exception:  # not on a worker, or a Dask without the manager
        return 0
    return int(limit or 0) // 4


def _keep_here(key: str, model: Any) -> Any:
    """Keeps this worker's copy of a model (its arrays aligned and its
    own, in_own_memory): at most KEPT_ON_WORKER of them, and beyond the
    latest no more than a quarter of the worker's memory_limit, least
    recently used dropped first (a dropped one is fetched again when a
    run needs it)."""
    model = in_own_memory(model)
    budget = _worker_budget()
    with _ON_WORKER_LOCK:
        _ON_WORKER[key] = model
        _ON_WORKER.move_to_end(key)
        while len(_ON_WORKER) > KEPT_ON_WORKER or (
                budget and len(_ON_WORKER) > 1 and sum(
                    map(_model_bytes, _ON_WORKER.values())) > budget):
            _ON_WORKER.popitem(last=False)
    return model


def _prime(model: Any, ref: ModelRef) -> None:
    """A task on one worker that depends on the model: Dask brings the
    model there, and the worker keeps its copy for the runs. (The key comes
    as a ModelRef: a task's argument that is a key is read as that key's
    value.)"""
    _keep_here(ref.key, model)


def model_on_worker(ref: ModelRef) -> Any:
    """The model of ``ref`` where a run of calls runs (a Dask worker): the
    copy this worker keeps (see prime_workers), else the one it holds for
    Dask, else fetched now from the worker that holds it (a worker that
    joined after the model was primed; the task leaves the worker's thread
    pool meanwhile, so that the scheduler can make the model again on a
    free thread when its worker was lost)."""
    key = ref.key
    with _ON_WORKER_LOCK:
        if key in _ON_WORKER:
            _ON_WORKER.move_to_end(key)
            return _ON_WORKER[key]
    from distributed import Future, get_worker, worker_client
    try:
        model = get_worker().data[key]
    except KeyError:  # held by another worker
        with worker_client() as c:
            model = c.gather(Future(key, c))
    return _keep_here(key, model)


# The workers that keep a copy of a model, by its key (on the client).
_PRIMED: Dict[str, set] = {}


def prime_workers(client: Any, future: Any, workers: Iterable[str]) -> None:
    """Has every worker of ``workers`` that does not keep a copy of the
    model of ``future`` yet fetch it now (once per worker and model), and
    waits for them: the runs that follow find it where they run, none of
    them waits for a fetch (a run waiting for one would let its worker take
    more runs meanwhile)."""
    with _LOCK:
        done = _PRIMED.setdefault(future.key, set())
        todo = [w for w in workers if w not in done]
        done.update(todo)
    if not todo:
        return
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Large object of size")
        primes = [client.submit(_prime, future, ModelRef(future.key),
                                workers=[w],
                                allow_other_workers=True, pure=False,
                                key=f"drovak-prime-{uuid.uuid4().hex}")
                  for w in todo]
    try:
        # Through this client (distributed.wait would use the default one,
        # which may be another or none); a prime that failed leaves its
        # worker to fetch the model when a run needs it.
        client.gather(primes, errors="skip")
    finally:
        for f in primes:
            f.release()


def in_own_memory(model: Any) -> Any:
    """The model with each array that views memory it does not own, or
    is not aligned, copied (in its own order) into an array of its own.
    Dask hands a worker the small arrays of a model it fetched from
    another worker as unaligned views of the message: every call would
    convert them again (a model of the example's size then runs its calls
    a sixth to a third slower); copied once per worker and model, the
    calls run as fast as in the process that made the model."""
    if not isinstance(model, dict):
        return model
    return {k: np.array(v, order="K") if isinstance(v, np.ndarray) and not (
        v.flags.aligned and v.flags.owndata) else v
        for k, v in model.items()}


def _drop_here(keys: list) -> None:
    with _ON_WORKER_LOCK:
        for k in keys:
            _ON_WORKER.pop(k, None)


def drop_on_workers(client: Any, futures: Iterable[Any]) -> None:
    """Releases ``futures`` and drops the workers' copies of them."""
    keys = []
    for f in futures:
        keys.append(f.key)
        _PRIMED.pop(f.key, None)
        f.release()
    if keys and _alive(client):
        try:
            client.run(_drop_here, keys)
        except Exception:  # a cluster going away drops them anyway
            pass


class _Kept:
    """The futures a client keeps, by digest, least recently used first,
    and the last sharded panel's rows (their content and futures)."""

    def __init__(self) -> None:
        self.futures: "OrderedDict[str, Any]" = OrderedDict()
        self.rows: Optional[Tuple[str, List[Any]]] = None


_KEPT: "weakref.WeakKeyDictionary[Any, _Kept]" = weakref.WeakKeyDictionary()
_LOCK = threading.Lock()


def kept_future(client: Any, data: Any, what: str,
                content: Optional[str] = None) -> Any:
    """The future of ``data`` on ``client``: the one sent before when a
    model of the same content was (and is still held), else ``data`` sent
    now and kept for the next call. A client that is closed keeps
    nothing; a future Dask lost for good (a restarted cluster) is sent
    again."""
    content = content or digest(data)
    with _LOCK:
        kept = _KEPT.get(client)
        if kept is None:
            kept = _KEPT[client] = _Kept()
        f = kept.futures.get(content)
        if f is not None and f.status in ("pending", "finished"):
            kept.futures.move_to_end(content)
            return f
        f = _hold(client, data, f"drovak-{what}-{content}-{uuid.uuid4().hex}")
        kept.futures[content] = f
        old = []
        while len(kept.futures) > KEPT_PER_CLIENT:
            old.append(kept.futures.popitem(last=False)[1])
    drop_on_workers(client, old)
    return f


def kept_rows(client: Any, content: str) -> Optional[List[Any]]:
    """The futures of the panel rows ``client`` keeps for this content, if
    any (and none lost for good)."""
    with _LOCK:
        kept = _KEPT.get(client)
        rows = None if kept is None else kept.rows
    if rows is None or rows[0] != content or not all(
            f.status in ("pending", "finished") for f in rows[1]):
        return None
    return rows[1]


def keep_rows(client: Any, content: str, futures: List[Any]) -> None:
    """Keeps these rows futures with the client's kept models, in place of
    the last panel's (released once no array uses them)."""
    with _LOCK:
        kept = _KEPT.get(client)
        if kept is None:
            kept = _KEPT[client] = _Kept()
        kept.rows = (content, list(futures))


def forget(client: Any = None) -> None:
    """Releases what ``client`` keeps (every client's when None)."""
    with _LOCK:
        clients = list(_KEPT) if client is None else [client]
        dropped = [(c, _KEPT.pop(c, None)) for c in clients]
    for c, kept in dropped:
        if kept is not None and _alive(c):
            drop_on_workers(c, kept.futures.values())


def forget_models(client: Any = None) -> None:
    """Free the models kept on a Dask cluster for later calls.

    :func:`drovak.simulate_many` keeps the last few base models it sent
    (and ``drovak.dask`` the tables of its shard calls) on the cluster,
    found again by their content; this releases them, so the workers drop
    their copies once no call uses them. The next call sends its model
    again. A model placed with :func:`drovak.place_model` is yours: its
    handle's ``release()`` frees it.

    Parameters
    ----------
    client : dask.distributed.Client or its executor, optional
        The client whose kept models to free; every client's when None.
    """
    if client is not None:
        from ._many import _dask_client
        c = _dask_client(client)
        if c is None:
            from ._errors import wrapper_error
            raise wrapper_error("class", "drovak.forget_models: client must "
                                "be a dask.distributed.Client, got "
                                f"{type(client).__name__}")
        client = c
    forget(client)


def kept_keys(client: Any) -> list:
    """The keys ``client`` keeps (for tests and diagnostics)."""
    kept = _KEPT.get(client)
    return [] if kept is None else [f.key for f in kept.futures.values()]


class ModelHandle:
    """A model placed on a Dask cluster by :func:`drovak.place_model`:
    sent once, kept by the scheduler while the handle lives (a lost worker
    costs a copy, never the model), and used by every call made with it.

    ``handle.simulate_many(overrides=..., seeds=..., reduce=...)`` is
    :func:`drovak.simulate_many` of the placed model on its client;
    ``drovak.simulate_many(handle, ...)`` is the same. ``release()`` (or
    leaving a ``with`` block) frees it on the cluster.
    """

    def __init__(self, client: Any, entries: Dict[str, Any]) -> None:
        self.client = client
        self.names = tuple(sorted(entries))
        self.future = _hold(client, entries,
                            f"drovak-placed-{uuid.uuid4().hex}")

    def simulate_many(self, **options: Any) -> Any:
        from ._many import simulate_many
        options.setdefault("executor", self.client)
        return simulate_many(self, **options)

    def release(self) -> None:
        """Frees the model on the cluster (and the workers' copies)."""
        if self.future is not None:
            drop_on_workers(self.client, [self.future])
            self.future = None

    def __enter__(self) -> "ModelHandle":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.release()

    def __repr__(self) -> str:
        state = "released" if self.future is None else self.future.status
        return f"<drovak.ModelHandle {len(self.names)} entries, {state}>"


def place_model(client: Any, model: Any) -> ModelHandle:
    """Place a model on a Dask cluster once, for many calls.

    Parameters
    ----------
    client : dask.distributed.Client
        The cluster's client.
    model : mapping or object
        As for :func:`drovak.simulate_many`'s base model.

    Returns
    -------
    ModelHandle
        Its ``simulate_many(overrides=, seeds=, stream=, reduce=, threads=,
        progress=)`` runs calls of the placed model (each worker fetches it
        once); ``release()`` frees it.
    """
    from ._errors import wrapper_error
    from ._many import _dask_client, _entries
    c = _dask_client(client)
    if c is None:
        raise wrapper_error("class", "drovak.place_model: client must be a "
                            "dask.distributed.Client, got "
                            f"{type(client).__name__}")
    return ModelHandle(c, _entries(model))


def progress_bar(total: int, what: str) -> Any:
    """A tqdm bar (a terminal's or a notebook's, tqdm.auto) of ``total``
    steps."""
    try:
        from tqdm.auto import tqdm
    except ImportError as e:
        raise MissingDependencyError(
            f"{what}: progress=True needs tqdm, which is not installed "
            "(Debian package python3-tqdm)") from e
    return tqdm(total=total, desc=what, unit="call" if "many" in what
                else "shard")


def completed(futures: Iterable[Any]) -> Iterator[Any]:
    """Futures as they finish: Dask's, concurrent.futures', or any other
    (those in order)."""
    futures = list(futures)
    try:
        from distributed import Future, as_completed
        if futures and all(isinstance(f, Future) for f in futures):
            # On the futures' own client's loop (the default client may be
            # another, or none).
            yield from as_completed(futures, loop=futures[0].client.loop)
            return
    except ImportError:
        pass
    import concurrent.futures as cf
    if futures and all(isinstance(f, cf.Future) for f in futures):
        yield from cf.as_completed(futures)
        return
    for f in futures:
        f.result()
        yield f
