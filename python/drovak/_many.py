"""simulate_many: many calls on an executor (a Dask cluster or any other),
and the thread count of a call that runs beside others."""

from __future__ import annotations

import os
import time
import weakref
from collections.abc import Mapping
from typing import Any, Callable, Dict, List, Optional, Sequence

from ._errors import WorkerLostError, wrapper_error
from ._placed import (ModelHandle, ModelRef, completed, kept_future,
                      model_on_worker, prime_workers, progress_bar)
from ._simulate import _NAMES, _threads, release_histories, simulate
from ._tabulate import _request, tabulate

__all__ = ["simulate_many", "worker_threads"]


def worker_threads(threads: Optional[int] = None) -> int:
    """The engine's threads for a call that shares its machine with other
    calls (a Dask worker, an executor's worker): ``threads`` when given,
    else the environment variable DROVAK_NUM_THREADS, else
    OMP_NUM_THREADS (a Dask worker's nanny sets it to 1), else the
    processors this process may run on. With one worker process per core
    and neither variable changed, workers x threads never exceeds the
    cores."""
    if threads is not None:
        return _threads(threads)
    for name in ("DROVAK_NUM_THREADS", "OMP_NUM_THREADS"):
        text = os.environ.get(name, "").strip()
        if text.isdigit() and int(text) > 0:
            return _threads(int(text))
    try:
        return _threads(len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # no affinity on this system
        return _threads(os.cpu_count() or 1)


def _entries(model: Any) -> Dict[str, Any]:
    """A model's entries by name (a mapping as it is, or the attributes of
    an object named as arguments); simulate checks them."""
    if isinstance(model, Mapping) or (hasattr(model, "keys")
                                      and hasattr(model, "__getitem__")):
        return {k: model[k] for k in model.keys()}
    return {n: getattr(model, n) for n in _NAMES if hasattr(model, n)}


def _one_call(base: Dict[str, Any], override: Optional[Dict[str, Any]],
              seed: Any, stream: Any, threads: Optional[int],
              reduce: Optional[Callable[[Any], Any]],
              tables: Optional[Mapping[str, Any]] = None) -> Any:
    """One call where it runs (a worker): the base model with the
    override's entries, its tables instead of its history when asked,
    reduced there when asked."""
    model = base if not override else {**base, **override}
    if tables is not None:
        result = tabulate(model, tables, seed=seed, stream=stream,
                          threads=worker_threads(threads))
    else:
        result = simulate(model, seed=seed, stream=stream,
                          threads=worker_threads(threads))
    return result if reduce is None else reduce(result)


class _Failed:
    """What a task of calls gives back when one of them raised: that call
    (numbered from 0 among all the calls) and its exception."""

    __slots__ = ("call", "error")

    def __init__(self, call: int, error: BaseException) -> None:
        self.call, self.error = call, error

    def __reduce__(self):
        return (_Failed, (self.call, self.error))


def _run_calls(base: Optional[ModelRef], first: int,
               models: Optional[List[Dict[str, Any]]],
               overrides: List[Optional[Dict[str, Any]]], seeds: List[Any],
               stream: Any, threads: Optional[int],
               reduce: Optional[Callable[[Any], Any]],
               tables: Optional[Mapping[str, Any]]) -> Any:
    """A run of consecutive calls on one worker (calls first, first + 1,
    ...): each the base with its override (or its own model of
    ``models``) and seed. Their results in order, or _Failed for the first
    that raised (the later ones are not made)."""
    model = None if base is None else model_on_worker(base)
    out = []
    try:
        for j, (override, seed) in enumerate(zip(overrides, seeds)):
            try:
                out.append(_one_call(model if models is None else models[j],
                                     override, seed, stream, threads, reduce,
                                     tables))
            except Exception as e:  # the call's own error, named by the caller
                return _Failed(first + j, e)
        return out
    finally:
        # A worker keeps no history for reuse: Dask holds the results while
        # it needs them and accounts for them; one kept here would be memory
        # the worker's limit does not see.
        release_histories()


def _runs(n: int, slots: int) -> List[range]:
    """The calls in runs of consecutive calls, one task each: each run a
    quarter of what is left per worker thread (at least one call), so the
    first runs are long (a task's fixed cost shared by many calls) and the
    last ones single calls (no worker idle long at the end)."""
    out, lo = [], 0
    while lo < n:
        size = max(1, (n - lo) // (4 * slots))
        out.append(range(lo, lo + size))
        lo += size
    return out


def _named(error: BaseException, call: int) -> BaseException:
    """The call's exception, with a note naming the call (Python 3.11 and
    later show it below the message)."""
    note = f"drovak.simulate_many: raised by call {call} (numbered from 0)"
    if hasattr(error, "add_note") and note not in getattr(
            error, "__notes__", ()):
        error.add_note(note)
    return error


def _killed_worker() -> tuple:
    """Dask's error for a task whose workers kept dying."""
    try:
        from distributed.scheduler import KilledWorker
    except ImportError:  # no Dask distributed: no worker to lose
        return ()
    return (KilledWorker,)


def _dask_client(executor: Any) -> Any:
    """The Dask client behind an executor (a dask.distributed.Client, or
    the executor of client.get_executor()), else None."""
    try:
        from distributed import Client
        from distributed.cfexecutor import ClientExecutor
    except ImportError:  # no Dask here: no executor can be one of its
        return None
    if isinstance(executor, Client):
        return executor
    if isinstance(executor, ClientExecutor):
        return executor._client
    return None


def simulate_many(models_or_base: Any, *,
                  overrides: Optional[Sequence[Optional[Dict[str, Any]]]] = None,
                  seeds: Optional[Sequence[Any]] = None, stream: Any = 0,
                  executor: Any = None,
                  reduce: Optional[Callable[[Any], Any]] = None,
                  threads: Optional[int] = None,
                  tabulate: Optional[Mapping[str, Any]] = None,
                  progress: bool = False) -> List[Any]:
    """Run many calls, on an executor or one by one.

    Parameters
    ----------
    models_or_base : list of models, one model, or a ModelHandle
        A list (or tuple) of models: one call each. One model: the base of
        every call, each with one entry of ``overrides`` and/or of
        ``seeds``. A :class:`ModelHandle` (:func:`drovak.place_model`):
        the model it placed on its client is the base (the executor is
        that client unless given).
    overrides : sequence of dicts, optional
        With one base model: call k's model is the base with the entries of
        ``overrides[k]`` replacing (or adding to) the base's (None or {}
        for the base as it is).
    seeds : sequence, optional
        Call k is seeded with ``seeds[k]`` (``drovak.simulate(...,
        seed=)``); None entries make calls from the model's draw arrays.
        With overrides, of the same length.
    stream : int, optional
        The stream of every seeded call.
    executor : optional
        Where the calls run: any ``concurrent.futures.Executor``-like object
        (``submit`` returning futures with ``result``), a Dask client's
        executor (``client.get_executor()``) or a
        ``dask.distributed.Client`` itself. By default the calls run one
        by one in this process. With Dask, the base model (its tables) is
        sent once per client and fetched by each worker once, not sent with
        each call: a later call with a base of the same content (compared
        by a hash of its entries' bytes, not by identity) finds it on the
        cluster and sends nothing again (the last few bases are kept while
        the client lives; :func:`drovak.place_model` keeps one under your
        control). A list of models is spread over the workers, each model
        sent with its call. The calls go out at once, in tasks of
        consecutive calls (the first ones long, so that a task's fixed cost
        is shared, the last ones single calls, so that no worker waits
        long at the end). The scheduler keeps what it was sent, so a task
        whose worker is lost runs again on another worker.
    reduce : callable, optional
        Applied to each history where the call ran; only its result comes
        back (``reduce=lambda h: drovak.summary(h).states``, ...). It must
        be picklable for an executor in other processes.
    threads : int, optional
        The engine's threads per call; by default
        :func:`drovak.worker_threads` where the call runs
        (DROVAK_NUM_THREADS, else OMP_NUM_THREADS, which Dask workers set
        to 1, else the processors).
    tabulate : dict, optional
        Tables to compute instead of the history, as for
        :func:`drovak.tabulate`: each call returns its dict of tables (no
        history is made or sent back), and ``reduce``, when given, is
        applied to that dict.
    progress : bool, optional
        Show the calls done out of all (a tqdm bar, in a terminal or a
        notebook); MissingDependencyError without tqdm (Debian package
        python3-tqdm).

    Returns
    -------
    list
        One history (or dict of tables, or ``reduce``'s result) per call,
        in input order; each the same as that call run on its own with
        :func:`drovak.simulate` (:func:`drovak.tabulate`).

    Raises
    ------
    DrovakError
        The first failing call's error (in input order), as
        :func:`drovak.simulate` raises it (from Python 3.11 with a note
        naming the call); ConversionError for overrides and seeds that do
        not pair up.
    WorkerLostError
        With Dask: a task whose workers died while running it more often
        than Dask retries (``distributed.scheduler.allowed-failures``; one
        lost worker is retried), naming its calls (``calls``).
    """
    where = "drovak.simulate_many: "
    if threads is not None:
        _threads(threads)  # a bad count is refused before any call
    if tabulate is not None:
        _request(tabulate)  # a malformed request too
    handle = models_or_base if isinstance(models_or_base, ModelHandle) \
        else None
    if handle is not None:
        if handle.future is None:
            raise wrapper_error("option", f"{where}the ModelHandle was "
                                "released")
        if executor is None:
            executor = handle.client
    if isinstance(models_or_base, (list, tuple)):
        if overrides is not None:
            raise wrapper_error("option", f"{where}overrides= needs one base "
                                "model, not a list of models")
        bases = [_entries(m) for m in models_or_base]
        n = len(bases)
        ovr: List[Optional[Dict[str, Any]]] = [None] * n
    else:
        base = {} if handle is not None else _entries(models_or_base)
        if overrides is None and seeds is None:
            raise wrapper_error("option", f"{where}one base model needs "
                                "overrides= or seeds=")
        n = len(overrides) if overrides is not None else len(seeds)
        ovr = list(overrides) if overrides is not None else [None] * n
        bases = [base] * n
    if seeds is None:
        seed_list: List[Any] = [None] * n
    else:
        seed_list = list(seeds)
        if len(seed_list) != n:
            raise wrapper_error(
                "option", f"{where}{len(seed_list)} seeds for {n} calls")
    for k, o in enumerate(ovr):
        if o is not None and not isinstance(o, Mapping):
            raise wrapper_error(
                "class", f"{where}override {k + 1} must be a dict, got "
                f"{type(o).__name__}")

    if n == 0:
        return []
    client = _dask_client(executor)
    if handle is not None and client is not handle.client:
        raise wrapper_error("option", f"{where}a ModelHandle runs on the "
                            "client that placed it")
    bar = progress_bar(n, "drovak.simulate_many") if progress else None
    try:
        return _calls(client, executor, models_or_base, handle, bases, ovr,
                      seed_list, stream, threads, reduce, tabulate, bar)
    finally:
        if bar is not None:
            bar.close()


def _calls(client: Any, executor: Any, models_or_base: Any,
           handle: Optional[ModelHandle], bases: List[Dict[str, Any]],
           ovr: List[Optional[Dict[str, Any]]], seed_list: List[Any],
           stream: Any, threads: Optional[int],
           reduce: Optional[Callable[[Any], Any]],
           tabulate: Optional[Mapping[str, Any]], bar: Any) -> List[Any]:
    n = len(bases)
    if client is not None:
        return _dask_calls(client, models_or_base, handle, bases, ovr,
                           seed_list, stream, threads, reduce, tabulate, bar)
    if executor is None:
        results = []
        for k in range(n):
            try:
                results.append(_one_call(bases[k], ovr[k], seed_list[k],
                                         stream, threads, reduce, tabulate))
            except Exception as e:
                raise _named(e, k)
            if bar is not None:
                bar.update(1)
        return results
    futures = [executor.submit(_one_call, bases[k], ovr[k], seed_list[k],
                               stream, threads, reduce, tabulate)
               for k in range(n)]
    try:
        if bar is not None:
            for f in completed(futures):
                if f.exception() is not None:
                    break
                bar.update(1)
        results = []
        for k, f in enumerate(futures):
            try:
                results.append(f.result())
            except Exception as e:
                raise _named(e, k)
        return results
    finally:
        for f in futures:
            f.cancel()


# The workers of each client as last asked of its scheduler, and when: a
# loop of many calls (an estimation's evaluations) asks once a second, not
# at every call. A worker that joins meanwhile fetches a model itself when
# a run of it lands there (model_on_worker).
_WORKERS: "weakref.WeakKeyDictionary[Any, tuple]" = weakref.WeakKeyDictionary()
_WORKERS_AGE = 1.0


def _workers(client: Any) -> Dict[str, Any]:
    """The scheduler's workers (address to their details)."""
    now = time.monotonic()
    seen = _WORKERS.get(client)
    if seen is None or now - seen[0] > _WORKERS_AGE or not seen[1]:
        seen = (now, dict(client.scheduler_info()["workers"]))
        _WORKERS[client] = seen
    return seen[1]


def _map(client: Any, *args: Any, **options: Any) -> List[Any]:
    """client.map of _run_calls. (A function of its own: for every graph,
    Dask keeps the source of the function that submitted it, which it reads
    and tokenizes from the file; this one's is short.)"""
    return client.map(_run_calls, *args, **options)


def _dask_calls(client: Any, models_or_base: Any,
                handle: Optional[ModelHandle], bases: List[Dict[str, Any]],
                ovr: List[Optional[Dict[str, Any]]], seed_list: List[Any],
                stream: Any, threads: Optional[int],
                reduce: Optional[Callable[[Any], Any]],
                tabulate: Optional[Mapping[str, Any]], bar: Any) -> List[Any]:
    """The calls on a Dask cluster, in runs of consecutive calls (one task
    each, all submitted at once), their results gathered as the runs end."""
    import uuid
    import warnings

    from distributed import Future, as_completed
    where = "drovak.simulate_many: "
    n = len(bases)
    listed = isinstance(models_or_base, (list, tuple))
    # Every model is data a task was given, never scattered data: the
    # scheduler keeps it, so that when the worker holding it is lost it is
    # made again on another (scattered data would be lost with its worker).
    # One base: a task that gives it back, kept on the client for later
    # calls with a base of the same content, or the placed model of a
    # handle; the runs name it by its key, and each worker fetches it once
    # (see ModelRef). A list of models: each in its run's task.
    with warnings.catch_warnings():
        # Dask's advice to scatter large arguments instead: kept by the
        # scheduler on purpose.
        warnings.filterwarnings("ignore", message="Large object of size")
        if listed:
            held = None
        elif handle is not None:
            held = handle.future
        else:
            held = kept_future(client, bases[0], "model")
        workers = _workers(client)
        if held is not None:
            prime_workers(client, held, workers)
        base = None if held is None else ModelRef(held.key)  # held: alive
        # until the runs end
        runs = _runs(n, max(sum(w.get("nthreads", 1)
                                for w in workers.values()), 1))
        tag = uuid.uuid4().hex
        futures = _map(
            client, [base] * len(runs), [r.start for r in runs],
            [bases[r.start:r.stop] if listed else None for r in runs],
            [ovr[r.start:r.stop] for r in runs],
            [seed_list[r.start:r.stop] for r in runs],
            stream=stream, threads=threads, reduce=reduce, tables=tabulate,
            key=[f"drovak-calls-{r.start}-{r.stop - 1}-{tag}" for r in runs],
            pure=False)
    at = {f.key: i for i, f in enumerate(futures)}
    done: Dict[int, Any] = {}  # runs ended, not yet put in order
    results: List[Any] = []
    nxt = 0  # the first run not yet in results
    try:
        for group in as_completed(futures, loop=client.loop).batches():
            ended = [f for f in group if f.status == "finished"]
            for f in group:
                done[at[f.key]] = f  # an error, or its values below
            for f, values in zip(ended, client.gather(ended)
                                 if ended else []):
                done[at[f.key]] = values
                if bar is not None and not isinstance(values, _Failed):
                    bar.update(len(values))
            # The runs in input order, up to the first not ended: an error
            # there is the first failing call's.
            while nxt in done:
                r, values = runs[nxt], done.pop(nxt)
                if isinstance(values, Future):  # erred or cancelled
                    try:
                        values = values.result()
                    except _killed_worker() as e:
                        lost = (f"call {r.start}" if len(r) == 1 else
                                f"calls {r.start} to {r.stop - 1}")
                        raise WorkerLostError(
                            f"{where}a Dask worker was lost while running "
                            f"{lost} (numbered from 0), and Dask gave up on "
                            "it after the workers that ran it died "
                            "(distributed.scheduler.allowed-failures). Dask "
                            f"said: {e}", calls=list(r)) from e
                if isinstance(values, _Failed):
                    raise _named(values.error, values.call)
                results.extend(values)
                nxt += 1
        return results
    finally:
        for f in futures:
            f.release()
