"""drovak.tabulate: tables of counts and sums computed while the panel runs,
without the history."""

from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from . import _core
from ._errors import TabulateRequestError, error_from_call
from ._simulate import _prepare_call, _threads

#: The keys a table may have, in the engine's order.
TABLE_KEYS: Tuple[str, ...] = tuple(_core.table_keys())

_WHERE = "drovak.tabulate: "


def _malformed(table: str) -> TabulateRequestError:
    """The gateway's refusal of a request that is no set of tables (table
    "": the request itself), as every host words it."""
    identifier, message = _core.table_input_error(table)
    return TabulateRequestError(message, identifier)


def _request(tables: Any) -> List[Tuple[str, List[str], str]]:
    """The request as (name, keys, sum) triples: a list (or tuple) of key
    names counts, a mapping with ``keys`` and ``sum`` sums. Only the
    containers are read here; names, keys and sizes are checked by the
    engine. A request that is no such set of tables is refused as the
    gateway refuses it (``drovak:tabulate``, TabulateRequestError)."""
    if not isinstance(tables, Mapping):
        raise _malformed("")
    out = []
    for name, spec in tables.items():
        if type(name) is str and type(spec) is list and all(
                type(k) is str for k in spec):
            out.append((name, spec, ""))  # the usual table: a list of keys
            continue
        if not isinstance(name, str):
            raise _malformed(repr(name))
        sum_of = ""
        if isinstance(spec, Mapping):
            if set(spec) - {"keys", "sum"} or "keys" not in spec:
                raise _malformed(name)
            keys, sum_of = spec["keys"], spec.get("sum", "")
            if not isinstance(sum_of, str):
                raise _malformed(name)
        else:
            keys = spec
        if isinstance(keys, str) or not isinstance(keys, Sequence) or not all(
                isinstance(k, str) for k in keys):
            raise _malformed(name)
        out.append((name, list(keys), sum_of))
    return out


def _tabulate(values: Sequence[Any], request: List[Tuple[str, List[str], str]],
              threads: int, seeded: bool, history: bool = False,
              first_slot: Optional[int] = None,
              first_ids: Optional[np.ndarray] = None):
    """One call of the engine returning (tables, exact sum states,
    history or None)."""
    result, failure = _core.tabulate(values, request, threads, seeded,
                                     history, first_slot, first_ids)
    if failure is not None:
        raise error_from_call(*failure)
    return result


def tabulate(model: Any, tables: Mapping[str, Any], *, seed: Any = None,
             stream: Any = 0, threads: Optional[int] = None
             ) -> Dict[str, np.ndarray]:
    """Run one panel simulation and return tables of it, not its history.

    Parameters
    ----------
    model, seed, stream, threads
        As for :func:`drovak.simulate`.
    tables : dict
        Table name to its keys: a list of key names counts the slot-periods
        in each cell; ``{"keys": [...], "sum": "track_value"}`` sums
        track_value over them instead. For example
        ``{"shares": ["period", "state"],
        "value": {"keys": ["period", "state"], "sum": "track_value"}}``.

        Keys, for each slot and period t (``drovak.TABLE_KEYS``):

        ==============  ====================================================
        ``period``      t, at index t-1
        ``state``       the state in slice t-1 (the start of period t):
                        codes 0..4 at their own index, index 5 for a slot
                        with no agent (any other code, or an all-zero
                        record)
        ``next_state``  the same at the end of period t
        ``exited``      1 when the slot holds another agent_id at the end
                        of period t
        ``level_a``,    the agent's level on track 1 / 2 at the start of
        ``level_b``     period t, 1..n_levels at index value-1
        ``site``        its site, 0..n_sites at index value
        ``group``       its group, 1..n_groups at index value-1
        ``joined``      the period's record, 0 or 1
        ``track_tried`` the period's record, 0, 1 or 2
        ==============  ====================================================

        A slot with no agent counts only in tables whose keys are among
        period, state, next_state and exited. A level, site or group (or
        joined, track_tried) of an agent outside its values, after
        truncation toward zero as the engine indexes tables, is refused.

    Returns
    -------
    dict
        Table name to an array with one axis per key, in the order given,
        each 0-based over its extent: int64 counts, float64 sums (each the
        correctly rounded sum of its terms, as ``math.fsum`` gives). The
        tables are the same for any number of threads.

    Raises
    ------
    TabulateError (ValueError)
        An unknown key, a repeated table name or key, a table too large to
        address (``drovak:tabulate``, naming the table and key), or a key of
        an agent outside its values (naming the table, key, period and
        slot).
    Otherwise as :func:`drovak.simulate`.

    Examples
    --------
    >>> import drovak
    >>> m = drovak.example_model(N=1000, T=10)
    >>> t = drovak.tabulate(m, {"shares": ["period", "state"]})
    >>> t["shares"].shape
    (10, 6)
    """
    request = _request(tables)
    p = _threads(threads)
    values, key = _prepare_call(model, seed, stream, _WHERE)
    out, _, _ = _tabulate(values, request, p, seeded=key is not None)
    return out
