"""Labelled views of a history: to_xarray / from_xarray and to_dataframe /
from_dataframe, and the field and state texts they carry.

A history is a dense (N, 10, T+1) float64 array. The views name its fields
and states from the engine's own tables (``drovak._core``), hold each field
in an exact integer dtype where its values allow, and go back to the dense
array bit for bit.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any, Dict, NamedTuple, Optional, Tuple

import numpy as np

from . import _core
from ._errors import ConversionError, ConversionTypeError, MissingDependencyError

if TYPE_CHECKING:  # optional at run time
    import pandas
    import xarray

__all__ = ["FIELD_TEXTS", "STATE_TEXTS", "FieldText", "StateText",
           "to_xarray", "from_xarray", "to_dataframe", "from_dataframe",
           "exact_integer"]


class FieldText(NamedTuple):
    """One field of the history: its name, 0-based position, whether it is
    carried (describes the agent at the start of the slice's period; the
    others record what happened during it and are 0 in the final slice),
    and its meaning."""

    name: str
    position: int
    carried: bool
    meaning: str


class StateText(NamedTuple):
    """One state code: the code, its name (``IDLE``, ...), a short label for
    plots and its meaning."""

    code: int
    name: str
    label: str
    meaning: str


#: The ten fields in field order, from the engine's table.
FIELD_TEXTS: Tuple[FieldText, ...] = tuple(FieldText(*r) for r in _core.field_texts())
#: The state codes in code order, from the engine's table.
STATE_TEXTS: Tuple[StateText, ...] = tuple(StateText(*r) for r in _core.state_texts())

_N_FIELDS = len(FIELD_TEXTS)
_ID = FIELD_TEXTS[0].name  # agent_id: the identifier leads the table
_PERIOD = next(f for f in FIELD_TEXTS if f.name == "period")
# In the long frame the identifier and the row's period are index levels; a
# field the index cannot say exactly is kept as a column under this name too.
_SUFFIX = "_field"
_PERIOD_COLUMN = _PERIOD.name + _SUFFIX
_ID_COLUMN = _ID + _SUFFIX
_TWO63 = 2.0 ** 63  # exact as a double; int64 holds -2^63 .. 2^63 - 1
_TWO53 = 2 ** 53


def _need(module: str, package: str, what: str) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingDependencyError(
            f"{what} needs {module}, which is not installed (Debian: "
            f"apt-get install {package})") from None


def _history(history: Any, what: str) -> np.ndarray:
    """history as a float64 (N, 10, T+1) array; (N, 10) counts as T = 0."""
    h = np.asarray(history)
    if h.dtype.kind not in "biuf":
        raise ConversionTypeError(
            f"{what}: the history must be a real numeric array, got dtype "
            f"{h.dtype}", "drovak:labels:history")
    if h.ndim == 2:
        h = h[:, :, np.newaxis]
    if h.ndim != 3 or h.shape[1] != _N_FIELDS:
        raise ConversionError(
            f"{what}: the history must be (N, {_N_FIELDS}, T+1) or "
            f"(N, {_N_FIELDS}), got shape {np.shape(history)}",
            "drovak:labels:history")
    return h.astype(np.float64, copy=False)


def exact_integer(x: np.ndarray) -> bool:
    """Whether every value of the float64 array x is a whole number that
    int64 holds, none of them -0.0 (whose sign an integer would lose): then
    ``x.astype(np.int64).astype(np.float64)`` is x bit for bit."""
    x = np.asarray(x, dtype=np.float64)
    # NaN fails x == trunc(x); infinities fail the bounds.
    whole = (x == np.trunc(x)) & (x >= -_TWO63) & (x < _TWO63)
    return bool(np.all(whole) and not np.any(np.signbit(x) & (x == 0)))


def _column(x: np.ndarray) -> np.ndarray:
    """A field's values in int64 when exact_integer, else float64."""
    return x.astype(np.int64) if exact_integer(x) else x


def _to_float(values: Any, where: str) -> np.ndarray:
    """A column or variable back in float64, refusing values that have no
    exact double (integers beyond 2^53 that round) or are not numbers."""
    v = np.asarray(values)
    kind = v.dtype.kind
    if kind == "f" and v.dtype.itemsize <= 8:
        return v.astype(np.float64, copy=False)
    if kind in "biu" or kind == "f":
        d = v.astype(np.float64)
        if kind in "iu" and v.dtype.itemsize > 4 and v.size:
            big = np.flatnonzero((v > _TWO53) | (v < -_TWO53) if kind == "i"
                                 else v > _TWO53)
            for k in big:  # rare: compared as Python ints, exactly
                if int(d.flat[k]) != int(v.flat[k]):
                    raise ConversionError(
                        f"{where} holds {int(v.flat[k])}, which has no exact "
                        "double", "drovak:labels:value")
        elif kind == "f":  # long double
            bad = (d != v) & ~np.isnan(v)
            if bad.any():
                raise ConversionError(f"{where} holds a value with no exact "
                                      "double", "drovak:labels:value")
        return d
    raise ConversionTypeError(f"{where} must be numeric, got dtype {v.dtype}",
                              "drovak:labels:value")


def _state_attrs() -> Dict[str, Any]:
    return {
        "flag_values": np.array([s.code for s in STATE_TEXTS], dtype=np.int64),
        "flag_meanings": " ".join(s.name for s in STATE_TEXTS),
    }


def _common_attrs(N: int, T: int) -> Dict[str, Any]:
    return {
        "n_agents": N, "n_periods": T,
        "state_codes": [s.code for s in STATE_TEXTS],
        "state_names": [s.name for s in STATE_TEXTS],
        "state_labels": [s.label for s in STATE_TEXTS],
        "state_meanings": [s.meaning for s in STATE_TEXTS],
    }


def _period_stamp(N: int, slices: int) -> np.ndarray:
    """The period field as the engine writes it: slice s (0-based) holds
    s + 1 for s < T, and the final slice 0."""
    stamp = np.arange(1, slices + 1, dtype=np.float64)
    stamp[-1:] = 0.0
    return np.broadcast_to(stamp, (N, slices))


# --- xarray -----------------------------------------------------------------

def to_xarray(history: Any) -> "xarray.Dataset":
    """A history as an xarray Dataset with dimensions ``slot`` and ``slice``.

    Parameters
    ----------
    history : array_like
        (N, 10, T+1) as :func:`drovak.simulate` returns it; (N, 10) counts
        as T = 0.

    Returns
    -------
    xarray.Dataset
        One variable per field (``agent_id``, ``state``, ...; the names of
        ``drovak.Field``), each (slot, slice). A field is int64 when every
        one of its values is a whole number int64 holds and none is -0.0,
        else float64 (so ``track_value`` stays float64, and the identifiers,
        states, levels, sites and groups of a simulated history are int64).
        Coordinates: ``slot`` 0..N-1 and ``slice`` 0..T, as the array
        counts them: slice s holds period s + 1 (the agent at its start and
        what happened during it, whose number the ``period`` variable
        holds), the final slice T the panel after period T.
        Each variable's attrs hold ``long_name`` (its meaning), ``field``
        (its 0-based position) and ``carried`` (1 for the fields describing
        the agent at the start of the period, 0 for those recording the
        period, 0 in the final slice); ``state`` also holds ``flag_values``
        and ``flag_meanings``. The Dataset's attrs hold ``n_agents``,
        ``n_periods`` and the states' codes, names, labels and meanings.

    Raises
    ------
    MissingDependencyError (ImportError)
        xarray is not installed (Debian: python3-xarray).
    ConversionError, ConversionTypeError
        Not an (N, 10, T+1) real array.

    Examples
    --------
    >>> ds = drovak.to_xarray(drovak.simulate(drovak.example_model(N=100, T=5)))
    >>> (ds.state == drovak.State.IDLE).sum("slot")   # idle agents per slice
    >>> drovak.from_xarray(ds)                         # the history again
    """
    xr = _need("xarray", "python3-xarray", "drovak.to_xarray")
    h = _history(history, "drovak.to_xarray")
    N, _, slices = h.shape
    data = {}
    for f in FIELD_TEXTS:
        attrs: Dict[str, Any] = {"long_name": f.meaning, "field": f.position,
                                 "carried": int(f.carried)}
        if f.name == "state":
            attrs.update(_state_attrs())
        data[f.name] = (("slot", "slice"), _column(h[:, f.position, :]), attrs)
    coords = {"slot": np.arange(N, dtype=np.int64),
              "slice": np.arange(slices, dtype=np.int64)}
    return xr.Dataset(data, coords=coords, attrs=_common_attrs(N, slices - 1))


def from_xarray(ds: "xarray.Dataset") -> np.ndarray:
    """The dense history of a Dataset made by :func:`to_xarray`.

    Parameters
    ----------
    ds : xarray.Dataset
        With the ten field variables, each over dimensions ``slot`` and
        ``slice`` (in either order); other variables are ignored.

    Returns
    -------
    numpy.ndarray
        float64, Fortran-ordered, (N, 10, T+1), slots and slices in the
        Dataset's order: for ``ds = to_xarray(h)`` bit for bit ``h``.

    Raises
    ------
    ConversionError, ConversionTypeError
        A missing field, other dimensions, or values with no exact double.
    """
    where = "drovak.from_xarray"
    sizes: Optional[Tuple[int, int]] = None
    out: Optional[np.ndarray] = None
    for f in FIELD_TEXTS:
        if f.name not in getattr(ds, "data_vars", {}):
            raise ConversionError(f"{where}: the Dataset has no variable "
                                  f"{f.name!r}", "drovak:labels:field")
        v = ds[f.name]
        if set(v.dims) != {"slot", "slice"}:
            raise ConversionError(
                f"{where}: {f.name} must have the dimensions ('slot', "
                f"'slice'), has {tuple(v.dims)}", "drovak:labels:field")
        x = _to_float(v.transpose("slot", "slice").values, f"{where}: {f.name}")
        if out is None:
            sizes = x.shape
            out = np.empty((sizes[0], _N_FIELDS, sizes[1]), order="F")
        out[:, f.position, :] = x
    assert out is not None
    return out


# --- pandas -----------------------------------------------------------------

def to_dataframe(history: Any) -> "pandas.DataFrame":
    """A history as a long pandas DataFrame: one row per slot and period.

    Parameters
    ----------
    history : array_like
        (N, 10, T+1) as :func:`drovak.simulate` returns it; (N, 10) counts
        as T = 0.

    Returns
    -------
    pandas.DataFrame
        N * (T+1) rows in slot order, each slot's periods together, indexed
        by (``agent_id``, ``period``). ``period`` runs 1..T+1: the row of
        period p holds slice p - 1, the agent at the start of period p and
        what happened during it; period T + 1 is the final panel, after
        period T, whose per-period fields are 0. A vacant slot has a row
        with identifier 0 all the same. Columns: ``slot`` (0..N-1, as the
        array counts), then the fields but ``agent_id`` in field order.
        The ``period`` field is the index: for every history
        :func:`drovak.simulate` returns it holds p in the rows of periods
        1..T and 0 in the final one, which is what the index says; a
        history whose period field says otherwise keeps it as the column
        ``period_field``. Identifiers that are not all exact whole numbers
        (NaN, -0.0, fractions), which a float index cannot hold apart, are
        also kept as the column ``agent_id_field``. Dtypes follow :func:`to_xarray` (int64 where every
        value of the field is an exact whole number, not -0.0; else
        float64). ``df.attrs`` holds ``n_agents``, ``n_periods``, the
        fields' meanings and the states' codes, names, labels and meanings.

    Raises
    ------
    MissingDependencyError (ImportError)
        pandas is not installed (Debian: python3-pandas).
    ConversionError, ConversionTypeError
        Not an (N, 10, T+1) real array.

    Examples
    --------
    >>> df = drovak.to_dataframe(drovak.simulate(drovak.example_model(N=100, T=5)))
    >>> df.groupby("period")["state"].value_counts().unstack()
    >>> drovak.from_dataframe(df)                     # the history again
    """
    pd = _need("pandas", "python3-pandas", "drovak.to_dataframe")
    h = _history(history, "drovak.to_dataframe")
    N, _, slices = h.shape
    period = np.tile(np.arange(1, slices + 1, dtype=np.int64), N)
    columns: Dict[str, np.ndarray] = {
        "slot": np.repeat(np.arange(N, dtype=np.int64), slices)}
    ids = None
    for f in FIELD_TEXTS:
        x = h[:, f.position, :]
        if f.name == _ID:
            ids = _column(x).ravel()  # (N, T+1) in C order: slot-major
            if ids.dtype != np.int64:
                # A float index folds -0.0 into 0 and NaNs into one missing
                # value: the values themselves go in a column.
                columns[_ID_COLUMN] = ids
            continue
        if f.name == _PERIOD.name:
            stamp = _period_stamp(N, slices)
            if np.array_equal(np.ascontiguousarray(x).view(np.uint64),
                              np.ascontiguousarray(stamp).view(np.uint64)):
                continue
            columns[_PERIOD_COLUMN] = _column(x).ravel()
            continue
        columns[f.name] = _column(x).ravel()
    index = pd.MultiIndex.from_arrays([ids, period], names=[_ID, "period"])
    df = pd.DataFrame(columns, index=index)
    attrs = _common_attrs(N, slices - 1)
    attrs["field_meanings"] = {f.name: f.meaning for f in FIELD_TEXTS}
    df.attrs.update(attrs)
    return df


def from_dataframe(df: "pandas.DataFrame", *, n_agents: Optional[int] = None,
                   n_periods: Optional[int] = None) -> np.ndarray:
    """The dense history of a long DataFrame made by :func:`to_dataframe`.

    Parameters
    ----------
    df : pandas.DataFrame
        With ``agent_id`` and ``period`` as index levels or columns (so
        ``df.reset_index()`` serves as well), a ``slot`` column, a column
        per field but ``period``, and optionally ``period_field`` and
        ``agent_id_field`` (which then give those fields); rows in
        any order, exactly one per slot in 0..N-1 and period in 1..T+1.
    n_agents, n_periods : int, optional
        N and T; by default ``df.attrs``'s, else the largest slot + 1 and
        the largest period - 1.

    Returns
    -------
    numpy.ndarray
        float64, Fortran-ordered, (N, 10, T+1): for ``df = to_dataframe(h)``
        bit for bit ``h``. Without a ``period_field`` column the period
        field is the engine's (p in periods 1..T, 0 in the final slice).

    Raises
    ------
    ConversionError, ConversionTypeError
        A missing column, a slot or period out of range, missing or repeated
        rows, or values with no exact double.
    """
    where = "drovak.from_dataframe"
    pd = _need("pandas", "python3-pandas", where)
    if not isinstance(df, pd.DataFrame):
        raise ConversionTypeError(f"{where}: expected a pandas DataFrame, got "
                                  f"{type(df).__name__}", "drovak:labels:field")
    levels = [n for n in df.index.names if n is not None]
    flat = df.reset_index(level=levels) if levels else df
    need = ["slot", "period"] + [f.name for f in FIELD_TEXTS
                                 if f.name != _PERIOD.name]
    for name in need:
        if name not in flat.columns:
            raise ConversionError(f"{where}: the DataFrame has no column or "
                                  f"index level {name!r}", "drovak:labels:field")

    def whole(name: str) -> np.ndarray:
        v = np.asarray(flat[name])
        if v.dtype.kind not in "iuf":
            raise ConversionTypeError(f"{where}: {name} must be integers",
                                      "drovak:labels:rows")
        if v.dtype.kind == "f" and not np.all(v == np.trunc(v)):
            raise ConversionError(f"{where}: {name} must hold whole numbers",
                                  "drovak:labels:rows")
        return v

    slot, period = whole("slot"), whole("period")
    if n_agents is None:
        n_agents = df.attrs.get("n_agents")
    if n_periods is None:
        n_periods = df.attrs.get("n_periods")
    N = int(n_agents) if n_agents is not None else (
        int(slot.max()) + 1 if slot.size else 0)
    T1 = int(n_periods) + 1 if n_periods is not None else (
        int(period.max()) if period.size else 1)
    if (slot.size and (slot.min() < 0 or slot.max() >= N)) or \
            (period.size and (period.min() < 1 or period.max() > T1)):
        raise ConversionError(
            f"{where}: slots must lie in 0..{N - 1} and periods in 1..{T1}",
            "drovak:labels:rows")
    count = N * T1
    pos = (slot.astype(np.int64) * T1 + (period.astype(np.int64) - 1))
    hits = np.bincount(pos, minlength=count) if pos.size else np.zeros(count, np.int64)
    if len(flat) != count or np.any(hits != 1):
        missing = np.flatnonzero(hits == 0)
        say = (f"no row for slot {missing[0] // T1}, period "
               f"{missing[0] % T1 + 1}" if missing.size else "repeated rows")
        raise ConversionError(
            f"{where}: needs one row per slot and period ({N} x {T1} = "
            f"{count}), has {len(flat)}: {say}", "drovak:labels:rows")
    out = np.empty((N, _N_FIELDS, T1), order="F")
    scratch = np.empty(count)
    for f in FIELD_TEXTS:
        name = f.name
        if name == _PERIOD.name:
            if _PERIOD_COLUMN not in flat.columns:
                out[:, f.position, :] = _period_stamp(N, T1)
                continue
            name = _PERIOD_COLUMN
        elif name == _ID and _ID_COLUMN in flat.columns:
            name = _ID_COLUMN
        scratch[pos] = _to_float(flat[name].to_numpy(), f"{where}: {name}")
        out[:, f.position, :] = scratch.reshape(N, T1)
    return out
