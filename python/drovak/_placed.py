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
from typing import Any, Dict, Iterable, Iterator, Optional

import numpy as np

from ._errors import MissingDependencyError

# Models kept per client (the least recently used beyond this is
# released): an estimation's base, its data model and a few more.
KEPT_PER_CLIENT = 4


def digest(entries: Dict[str, Any]) -> str:
    """A hash of a model's content: each entry's name, then for an array
    its dtype, shape and bytes, for anything else its pickle. Two models
    with the same digest make the same calls."""
    h = hashlib.blake2b(digest_size=20)
    for name in sorted(entries):
        v = entries[name]
        h.update(name.encode() + b"\0")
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
    return h.hexdigest()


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


class _Kept:
    """The futures a client keeps, by digest, least recently used first."""

    def __init__(self) -> None:
        self.futures: "OrderedDict[str, Any]" = OrderedDict()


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
        while len(kept.futures) > KEPT_PER_CLIENT:
            _, old = kept.futures.popitem(last=False)
            old.release()
        return f


def forget(client: Any = None) -> None:
    """Releases what ``client`` keeps (every client's when None)."""
    with _LOCK:
        clients = list(_KEPT) if client is None else [client]
        for c in clients:
            kept = _KEPT.pop(c, None)
            if kept is not None and _alive(c):
                for f in kept.futures.values():
                    f.release()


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
        if self.future is not None:
            self.future.release()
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
            yield from as_completed(futures)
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
