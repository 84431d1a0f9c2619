"""simulate, simulate_args, the argument table, the fields and the states."""

from __future__ import annotations

import enum
import math
import operator
from collections.abc import Mapping
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from . import _core
from ._errors import (ConversionError, ConversionTypeError, OutOfMemoryError,
                      error_from_call, wrapper_error)

__all__ = ["ARGUMENTS", "Argument", "Field", "State", "DRAWS", "simulate",
           "simulate_args", "draws"]


class Argument(NamedTuple):
    """One row of the argument table.

    Attributes
    ----------
    number : int
        1-based position in the call.
    name : str
        The argument's name, also the key of a model entry.
    dtype : str
        ``"float64"`` or ``"int32"``: the element class the engine reads.
    shape : tuple of str
        The extent of each dimension: ``"N"`` (n_agents), ``"T"``
        (n_periods), ``"T1"`` (n_periods + 1), ``"L"`` (n_levels), ``"S"``
        (n_sites), ``"G"`` (n_groups), ``"Ten"`` (the ten fields), ``"Two"``.
        Empty for a scalar.
    index_order : str
        What each dimension indexes, e.g. ``"(level_a, level_b, site, group,
        t)"``.
    meaning : str
        One line on what the argument is.
    """

    number: int
    name: str
    dtype: str
    shape: Tuple[str, ...]
    index_order: str
    meaning: str


#: The 47 arguments in call order, from the engine's own table.
ARGUMENTS: Tuple[Argument, ...] = tuple(Argument(*row) for row in _core.arguments())

#: Fields of the history, 0-based: ``history[:, Field.state, t]``.
Field = enum.IntEnum("Field", _core.fields(), module=__name__)
Field.__doc__ = ("The ten fields of the history, 0-based (agent_id = 0, ..., "
                 "track_tried = 9).")

#: State codes of the ``state`` field.
State = enum.IntEnum("State", _core.states(), module=__name__)
State.__doc__ = ("State codes: IDLE 0, TRACK1 1, TRACK2 2, TRACK1_OPEN 3, "
                 "TRACK2_OPEN 4.")

#: The eight draw arguments in draw order (the order of a slot's eight
#: outputs of the seeded generator), from the engine's own list.
DRAWS: Tuple[str, ...] = tuple(_core.draw_names())

_NAMES: Tuple[str, ...] = tuple(a.name for a in ARGUMENTS)
# The inputs of a seeded call before its seed and stream: the arguments that
# are not draws, in table order.
_SEEDED_NAMES: Tuple[str, ...] = tuple(n for n in _NAMES if n not in DRAWS)
# The entries of each layout, in its order, from a mapping of them all.
_ALL_ENTRIES = operator.itemgetter(*_NAMES)
_SEEDED_ENTRIES = operator.itemgetter(*_SEEDED_NAMES)
# The argument of each input of a seeded call (None: the seed and stream).
_SEEDED_ARGS: Tuple[Optional[Argument], ...] = tuple(
    a for a in ARGUMENTS if a.name not in DRAWS) + (None, None)
_UINT64_MAX = 2 ** 64 - 1
_INT32_MIN = -(2 ** 31)
_INT32_MAX = 2 ** 31 - 1
_EXACT = 2 ** 53  # every integer of magnitude up to this has a double

# Sizes that may be left out: where each is taken from, which dimension of
# that array (None: its element count), and whether the array's dimension
# must equal the size or be at least it (as drovak_simulate.m; the
# engine's one-call path for the usual model, _core.run_usual, decides by
# the same rule in gateway/model.cpp whether it may run).
_SIZE_SOURCES = (
    ("n_agents", "init_history", 0, "equal", "rows"),
    ("n_periods", "u_exit", 1, "atleast", "columns"),
    ("n_levels", "value_t1", 0, "equal", "rows"),
    ("n_sites", "site_cdf", 0, "equal", "rows"),
    ("n_groups", "group_weights", None, "atleast", "elements"),
)
_INFERABLE = frozenset(s[0] for s in _SIZE_SOURCES)
# The usual size's type and the usual array's, looked up once: a lookup in
# NumPy's module at each use costs more than the test itself.
_INT32_SCALAR = np.int32
_NDARRAY = np.ndarray
_NAME_SET = frozenset(_NAMES)
_COUNT = len(_NAMES)
# The entries a model must have (the sizes may be left out, the draws with
# a seed).
_REQUIRED = frozenset(a.name for a in ARGUMENTS
                      if a.name not in _INFERABLE and a.name not in DRAWS)
_NUMBER = {a.name: a.number for a in ARGUMENTS}
# The prefix of the conversion's errors: the entry the caller called.
_WHERE = "drovak.simulate: "
_ABSENT = object()  # an entry the model leaves out
_INT32 = np.dtype(np.int32)
# n_periods's position among the inputs of both layouts (the draws follow
# it).
_N_PERIODS_AT = _NAMES.index("n_periods")
assert _SEEDED_NAMES.index("n_periods") == _N_PERIODS_AT
# Without draw arrays, n_periods comes from the last dimension of the first
# per-period table, when that table has exactly the dimensions of its shape
# (with fewer or more, its last dimension is not T's alone).
_PERIOD_TABLE: Argument = next(a for a in ARGUMENTS
                               if a.name not in DRAWS and a.shape[-1:] == ("T",))


def _first_bad(bad: np.ndarray) -> int:
    """0-based column-major position of the first True element."""
    return int(np.flatnonzero(np.ravel(bad, order="F"))[0])


_ENGINE_DTYPE = {"float64": np.dtype(np.float64), "int32": np.dtype(np.int32)}
# The sizes (arguments 2 to 7): the engine's checks read them, so they are
# converted before those checks run.
_SIZES = frozenset(a.name for a in ARGUMENTS if not a.shape and a.dtype == "int32")


def _unmasked(x: np.ma.MaskedArray, label: str) -> np.ndarray:
    """The data of a masked array that masks no element (a view, no copy).
    One that masks any element is refused: the engine would read the
    values under the mask."""
    mask = np.ma.getmask(x)
    if mask is not np.ma.nomask and np.asarray(mask).any():
        mask = np.asarray(mask)  # a plain array (not a matrix) to count in
        if mask.size == 1:
            raise wrapper_error(
                "masked", f"{label} is masked: give a value in its place")
        raise wrapper_error(
            "masked",
            f"{label} is a masked array that masks {np.count_nonzero(mask)} of "
            f"its {mask.size} elements (the first is element "
            f"{_first_bad(mask) + 1}), whose values would be read as they are "
            "under the mask: give values in their place (x.filled(value))")
    return np.asarray(x.data)


def _index(v: Any, name: str, where: str) -> Optional[int]:
    """v as a Python int (operator.index), None when it is no integer. A
    masked value is refused rather than read from under its mask."""
    if isinstance(v, np.ma.MaskedArray):
        v = _unmasked(v, f"{where}{name}")
    try:
        return operator.index(v)
    except TypeError:
        return None


def _view(x: Any) -> Tuple[Any, Any]:
    """x as an array without converting or copying an array, and what the
    engine's checks are to see of it. NumPy arrays (subclasses too: a masked
    array keeps its mask, for _convert to judge) and sparse matrices are
    both as they are. Another array-like with a NumPy dtype and a shape (a
    Dask or xarray array) stays as it is and is seen as a zero-stride stand-in
    of that dtype and shape, so that its shape is checked before it is
    computed or copied. Other array-likes are both as np.asarray makes them,
    or x itself when it makes no array."""
    if isinstance(x, np.ndarray) or hasattr(x, "nnz"):
        return x, x
    shape, dtype = getattr(x, "shape", None), getattr(x, "dtype", None)
    if shape is not None and dtype is not None and not np.isscalar(x):
        try:
            return x, np.broadcast_to(np.zeros((), np.dtype(dtype)),
                                      tuple(operator.index(n) for n in shape))
        except (TypeError, ValueError):  # not NumPy's dtype, unknown extents
            pass
    try:
        a = np.asarray(x)
    except (TypeError, ValueError):  # ragged lists and the like
        return x, x
    return a, a


def _convert(x: Any, arg: Argument, where: str) -> Any:
    """x in the element class and layout the engine reads.

    Float64 and int32 arrays that are already Fortran-ordered (any 0-d or
    1-D contiguous array is) and aligned pass unchanged (read-only ones
    too); other numeric array-likes are converted once (one copy of the
    array; other byte orders, strides and alignments included). Values the
    target class cannot hold exactly are refused, and so is a masked array
    that masks any element (one that masks none is read as its data).
    Anything that is not real and numeric (complex, text, objects, sparse
    matrices) passes through as it is, for the engine's checks to refuse it
    (drovak:class, drovak:complex, drovak:sparse).
    """
    # The common case first, with no conversion or text made: an array of
    # the engine's own class and layout, as np.require below would return it.
    if (type(x) is np.ndarray and x.dtype == _ENGINE_DTYPE[arg.dtype]
            and x.flags.f_contiguous and x.flags.aligned):
        return x
    if hasattr(x, "nnz") and not isinstance(x, np.ndarray):
        return x  # a sparse matrix: refused by the gateway as drovak:sparse
    label = f"{where}{arg.name} (argument {arg.number})"
    if isinstance(x, np.ma.MaskedArray):
        x = _unmasked(x, label)
    try:
        a = np.asarray(x)
    except (TypeError, ValueError):  # ragged lists and the like
        return x
    kind = a.dtype.kind
    if kind not in "biuf":
        return a
    if arg.dtype == "float64":
        if kind in "iu" and a.dtype.itemsize > 4 and a.size:
            # 64-bit integers: beyond 2^53 not every one has a double.
            # Compared in the integer domain, so no value is rounded first.
            bad = a > _EXACT if kind == "u" else (a > _EXACT) | (a < -_EXACT)
            if bad.any():
                k = _first_bad(bad)
                raise wrapper_error(
                    "out_of_range",
                    f"{label} must be float64: element {k + 1} is "
                    f"{int(np.ravel(a, order='F')[k])}, too large to be held "
                    "exactly")
        elif kind == "f" and a.dtype.itemsize > 8 and a.size:
            # long double: only values with an exact double pass. NaN
            # compares unequal to itself, so it is let through explicitly.
            d = a.astype(np.float64)
            bad = (d != a) & ~np.isnan(a)
            if bad.any():
                raise wrapper_error(
                    "out_of_range",
                    f"{label} must be float64: element {_first_bad(bad) + 1} "
                    "has no exact double")
        return np.require(a, np.float64, ("F", "A"))
    # int32 targets.
    if a.dtype == np.int32 or kind == "b":
        return np.require(a, np.int32, ("F", "A"))
    if kind in "iu":
        if a.size and (a.dtype.itemsize > 4 or (kind == "u" and a.dtype.itemsize == 4)):
            # Compared in the array's own integer type: exact for every value.
            bad = a > _INT32_MAX if kind == "u" else (a > _INT32_MAX) | (a < _INT32_MIN)
            if bad.any():
                k = _first_bad(bad)
                raise wrapper_error(
                    "out_of_range",
                    f"{label} must be int32: element {k + 1} is "
                    f"{int(np.ravel(a, order='F')[k])}, outside "
                    "-2147483648..2147483647")
        return np.require(a, np.int32, ("F", "A"))
    # Floating point: finite, whole, within int32 -- checked in that order.
    if a.size:
        flat = np.ravel(a, order="F")
        bad = ~np.isfinite(flat)
        if bad.any():
            k = _first_bad(bad)
            raise wrapper_error(
                "not_finite",
                f"{label} must be int32: element {k + 1} is {flat[k]!r}")
        bad = flat != np.trunc(flat)
        if bad.any():
            k = _first_bad(bad)
            raise wrapper_error(
                "not_integer",
                f"{label} must be int32: element {k + 1} is {float(flat[k])!r}, "
                "not a whole number")
        # Both bounds are exact in every floating type; the values are whole.
        bad = (flat < _INT32_MIN) | (flat > _INT32_MAX)
        if bad.any():
            k = _first_bad(bad)
            raise wrapper_error(
                "out_of_range",
                f"{label} must be int32: element {k + 1} is {float(flat[k]):.17g}, "
                "outside -2147483648..2147483647")
    return np.asarray(a, dtype=np.int32, order="F")


def _leading(a: Any, shape: Tuple[int, ...]) -> Any:
    """a cut to shape along its last dimension: a view of an ndarray, a
    slice of another array-like (taken before it is computed, as a Dask or
    xarray array takes one), or, when it takes none of that shape, the
    cut of its values."""
    index = (slice(None),) * (len(shape) - 1) + (slice(0, shape[-1]),)
    if not isinstance(a, np.ndarray):
        try:
            cut = a[index]
            if tuple(np.shape(cut)) == shape:
                return cut
        except (TypeError, ValueError, KeyError, IndexError):
            pass
        a = np.asarray(a)
    return a[index]


def _convert_call(values: List[Any], args: Sequence[Optional[Argument]],
                  where: str, seeded: bool) -> None:
    """The inputs of a call converted in place as _convert converts them;
    args names the argument of each input (None: a seed or stream, already
    converted).

    The sizes and the inputs of at most one element are converted first.
    When a larger array is left to convert, the engine's checks then run on
    the inputs as they are: classes and dimensions from each array's own
    (a kind that _convert converts counts as the class it becomes), so that
    an array of the wrong shape, a broadcast view of any size included, is
    refused before a copy of it is made, as in the call itself. Then the
    rest is converted: of an array with as many dimensions as its argument
    (init_history aside), only the part the engine reads, its last
    dimension cut to its named size; values beyond it are neither copied
    nor checked.
    """
    later: List[int] = []
    stand_ins: Dict[int, np.ndarray] = {}
    # Only the inputs the engine cannot use as they are (the engine's own
    # test of the common case, without a Python step per input).
    for k in _core.unready(values, seeded):
        x, arg = values[k], args[k]
        v, view = _view(x)
        if isinstance(view, np.ndarray) and view.size > 1:
            if arg.name not in _SIZES:
                values[k] = v
                if view is not v:
                    stand_ins[k] = view
                later.append(k)
                continue
            # The engine reads the first element of a size only.
            first = (0,) * view.ndim
            v = v[first] if isinstance(v, np.ndarray) else np.asarray(v)[first]
        values[k] = _convert(v, arg, where)
    if not later:
        return
    seen = values
    if stand_ins:
        seen = [stand_ins.get(k, v) for k, v in enumerate(values)]
    failure, reads = _core.check(seen, seeded)
    if failure is not None:
        raise error_from_call(failure[0], failure[1], None)
    for k in later:
        a, arg, view = values[k], args[k], stand_ins.get(k, values[k])
        try:
            if (reads[k] >= 0 and view.ndim == len(arg.shape)
                    and view.shape[-1] > reads[k]):
                a = _leading(a, view.shape[:-1] + (reads[k],))
            if not isinstance(a, np.ndarray):
                a = np.asarray(a)  # an array-like, computed now
            values[k] = _convert(a, arg, where)
        except MemoryError:
            raise OutOfMemoryError(
                f"{where}{arg.name} (argument {arg.number}): its "
                f"{' x '.join(map(str, view.shape))} {view.dtype} values could "
                f"not be converted to {arg.dtype} in Fortran order (out of "
                "memory)") from None


def _threads(threads: Optional[int]) -> int:
    """The thread count for the engine: 0 for the default."""
    if threads is None:
        return 0
    if isinstance(threads, bool):
        raise wrapper_error("option", "threads must be a positive whole number")
    p = _index(threads, "threads", "")
    if p is None or p < 1:
        raise wrapper_error("option", "threads must be a positive whole number")
    return min(p, _core.max_threads())


def _run(values: Sequence[Any], threads: int, seeded: bool = False,
         first_slot: Optional[int] = None,
         first_ids: Optional[np.ndarray] = None,
         out: Optional[np.ndarray] = None) -> np.ndarray:
    """One call of the engine; with first_slot, on a range of a larger
    panel's slots numbered from first_ids (see _count_entrants); with out,
    into that array (checked by _check_out)."""
    history, failure = _core.run(values, threads, seeded, first_slot,
                                 first_ids, out)
    if failure is not None:
        raise _call_error(*failure)
    return history


def _count_entrants(values: Sequence[Any], threads: int, seeded: bool,
                    first_slot: int) -> np.ndarray:
    """The entrants of each period of a range of a larger panel's slots
    starting at first_slot (int64, n_periods values), without simulating.
    For ranges r of one panel of N slots in slot order with counts E_r(t),
    range r's first_ids[t-1] is N + (all ranges' entrants of periods before
    t) + (ranges r' < r's entrants of period t)."""
    counts, failure = _core.count_entrants(list(values), threads, seeded,
                                           first_slot)
    if failure is not None:
        raise error_from_call(*failure)
    return counts


def _dim(a: Any, axis: Optional[int]) -> int:
    """A dimension of an argument as MATLAB counts it (absent trailing
    dimensions are 1), or its element count for axis None. A negative axis
    -r is the last dimension of a rank-r view, into which any further
    dimensions fold."""
    shape = a.shape if type(a) is np.ndarray else np.shape(a)
    # math.prod of Python ints: exact at any size (and some 40 times
    # faster than np.prod on a short shape).
    if axis is None:
        return math.prod(shape)
    if axis < 0:
        return math.prod(shape[-axis - 1:])
    return int(shape[axis]) if axis < len(shape) else 1


def _model_values(model: Any, where: str = _WHERE) -> Dict[str, Any]:
    """The model's entries by name, from a mapping or from attributes
    (where: the entry called, which its errors name)."""
    values: Dict[str, Any] = {}
    if type(model) is dict and _NAME_SET.issuperset(model):
        values = dict(model)  # only argument names: the entries as they are
    elif isinstance(model, Mapping) or (hasattr(model, "keys") and hasattr(model, "__getitem__")):
        keys = list(model.keys())
        unknown = [k for k in keys if k not in _NAMES]
        if unknown:
            raise wrapper_error(
                "unknown_field",
                f"{where}the model has an entry that is not an argument: "
                f"{unknown[0]!r}")
        for name in _NAMES:
            if name in model:
                values[name] = model[name]
    else:
        for name in _NAMES:
            if hasattr(model, name):
                values[name] = getattr(model, name)
    if not values.keys() >= _REQUIRED:
        for arg in ARGUMENTS:
            if arg.name in _REQUIRED and arg.name not in values:
                raise wrapper_error(
                    "missing",
                    f"{where}the model has no entry {arg.name} (argument "
                    f"{arg.number})")
    return values


def simulate(model: Any, *, threads: Optional[int] = None,
             seed: Any = None, stream: Any = 0, fields: Any = None,
             slices: Any = None, out: Optional[np.ndarray] = None
             ) -> np.ndarray:
    """Run one panel simulation from a model.

    Parameters
    ----------
    model : mapping or object
        The 47 arguments by name (``drovak.ARGUMENTS`` lists them in order):
        a dict (or any mapping, whose keys must all be argument names) or an
        object with them as attributes. ``n_agents``, ``n_periods``,
        ``n_levels``, ``n_sites`` and ``n_groups`` may be left out; they are
        then taken from the arrays (rows of ``init_history``, columns of
        ``u_exit``, rows of ``value_t1``, rows of ``site_cdf``, elements of
        ``group_weights``) and, when given, checked against them. With
        ``seed``, the model leaves out the eight draws (``drovak.DRAWS``),
        and ``n_periods`` is taken from the last dimension of ``chance0_t2``
        when that array has its four dimensions (else it must be given).
        ``regime_end`` must be given: the last period of regime 2 (regime 2
        covers periods 2..regime_end).

        Arrays are indexed as the table says, first index fastest in memory
        (column-major): ``u_exit[i, t]`` is slot i+1's draw in period t+1.
        float64 arrays in Fortran order (any 0-d or 1-D contiguous array is)
        and int32 arrays likewise are used in place, without a copy (read-only
        ones too). Other array-likes (C-ordered, strided or unaligned arrays,
        other byte orders, lists, other numeric dtypes, Dask and xarray
        arrays) are converted once, which costs one copy of the part of that
        array the engine reads; their classes and shapes are checked, from
        the arrays' own, before anything is copied, so an array of the wrong
        shape (a broadcast view too) is refused as ``drovak:shape``. int32
        tables take any integer or boolean dtype and whole-number floats;
        values that are not finite, not whole or outside int32 are refused,
        and 64-bit integers are checked as integers (never rounded through
        float64). A masked array is refused when it masks any element
        (``drovak:wrapper:masked``); one that masks none is read as its
        data. ``init_history`` may be N x 10 x (T+1) or just its first slice
        N x 10: only slice 1 is read.
    threads : int, optional
        Worker threads. The result does not depend on them. By default the
        environment variable DROVAK_NUM_THREADS when set, else the
        processors this process may run on.
    seed, stream : int, optional
        Seeded draws: the engine makes the eight draws of every slot and
        period itself from (seed, stream), each an int in 0..2**64-1 (or a
        float holding a whole number in 0..2**53), without holding them in
        memory. The history is bit for bit that of the model given
        ``drovak.draws(seed, N, T, stream=stream)``. Give either ``seed`` or
        the eight draw arrays, not both.
    fields, slices : optional
        Only some fields at some slices of the history: ``fields`` a list of
        field names (``drovak.Field`` names, or its members) in the order
        wanted, each once (all ten when left out); ``slices`` the slices
        wanted, counted from 0 as the history's third index (slice 0 is the
        initial panel, T the last): a list of strictly increasing indices
        in 0..T, or a ``slice`` object such as ``slice(0, None, 5)``, taken
        over the T+1 slices as Python slices are (all when left out).
        The result is then ``history[:, fields, slices]``, bit for bit,
        shape (N, F, S'), and the whole history is never allocated: the
        engine writes the chosen entries as it runs.
    out : numpy.ndarray, optional
        An array to write the result into, in place of a new one (NumPy's
        convention): float64, Fortran-ordered, writeable, of exactly the
        result's shape, sharing no memory with the model's arrays. The
        result is then ``out`` itself. A loop of calls of the same sizes
        that passes the same ``out`` each time writes memory that is already
        paged in instead of a fresh history. Every element is written; after
        a refused or interrupted call its contents are unspecified.

    Returns
    -------
    history : numpy.ndarray
        float64, Fortran-ordered, shape (N, 10, T+1):
        ``history[i, f, s]`` is field f of slot i in slice s; slice 0 is the
        initial panel, slice t the panel after period t.

        Fields (``drovak.Field``, 0-based):
          0 agent_id     identifier; an entrant gets N+1, N+2, ... in order
          1 state        state code (below)
          2 level_a      level on track 1 (1..n_levels)
          3 level_b      level on track 2 (1..n_levels)
          4 site         site held (1..n_sites), 0 for none
          5 track_value  value of the settled track in this period
          6 joined       1 when the agent joined a track in this period
          7 group        group (1..n_groups)
          8 period       number of the period (slice s holds s+1, s < T)
          9 track_tried  track whose chance table was consulted (1 or 2)
        Fields 0-4 and 7 describe the agent at the start of the slice's
        period; fields 5, 6, 8 and 9 record what happened during it and are
        0 in the final slice, which no period follows. Values of levels,
        sites, groups and tracks are 1-based, as the caller's tables count.

        States (``drovak.State``): 0 IDLE (on neither track, no site),
        1 TRACK1 (settled on track 1 at a site), 2 TRACK2, 3 TRACK1_OPEN (on
        track 1 at a site, seeking a candidate site), 4 TRACK2_OPEN.

    Raises
    ------
    ClassError, ComplexError, SparseError (TypeError)
        An argument of the wrong kind (``drovak:class``, ...).
    ShapeError, TooLargeError, NarginError (ValueError)
        Dimensions that do not match the sizes (``drovak:shape``), sizes too
        large to address.
    SimulationFault (ValueError)
        A level, site or group outside its range, or a draw beyond its
        table, met while simulating; ``.period``, ``.slot``, ``.field``,
        ``.value`` say where.
    OutOfMemoryError (MemoryError)
        The history, or the conversion of an argument, could not be
        allocated.
    SeedError (ValueError)
        A float seed or stream that is not a whole number in 0..2**53
        (``drovak:seed``).
    SelectError (ValueError)
        A field that is not one of the ten or is repeated, a slice outside
        0..T or not above the one before it (``drovak:select``, naming the
        position in ``fields`` or ``slices``).
    ConversionError, ConversionTypeError
        A missing or unknown model entry (also some but not all draws, or
        neither draws nor ``seed``), both draws and ``seed``, a size that
        disagrees with its array, a value the needed class cannot hold
        (also an int seed outside 0..2**64-1), a masked array or value that
        masks any element, a bad ``threads`` (``drovak:wrapper:*``).
    KeyboardInterrupt
        Ctrl-C: the call stops within a fraction of a second and frees its
        memory.

    Every error but KeyboardInterrupt derives from ``drovak.DrovakError``
    and has an ``identifier``; messages name the argument by number and
    name.

    Examples
    --------
    >>> import drovak
    >>> model = drovak.example_model(N=1000, T=10)
    >>> h = drovak.simulate(model, threads=2)
    >>> (h[:, drovak.Field.state, :] == drovak.State.IDLE).mean(axis=0)
    """
    p = _threads(threads)
    if out is not None:
        _check_out(out)
    if (seed is None and type(stream) is int and stream == 0
            and fields is None and slices is None):
        # The usual model (a dict of every argument and nothing else, its
        # draws among them) runs at once when none of its entries needs a
        # conversion and its sizes agree with its arrays; any other is read,
        # converted and checked below.
        done = _core.run_usual(model, p, out)
        if done is not None:
            history, failure = done
            if failure is not None:
                raise _call_error(*failure)
            return history
    values, key = _prepare_call(model, seed, stream)
    if fields is None and slices is None:
        return _run(values, p, seeded=key is not None, out=out)
    names, numbers = _chosen(fields, slices, values[_N_PERIODS_AT])
    result, failure = _core.run_chosen(values, names, numbers, p,
                                       key is not None, None, None, out)
    if failure is not None:
        raise _call_error(*failure)
    return result


def _check_out(out: Any) -> None:
    """An out= array's kind, class, order and writeability, as NumPy checks
    them (its shape, and that it shares no input's memory, the engine
    checks against the call)."""
    where = "drovak.simulate: "
    if not isinstance(out, np.ndarray):
        raise ConversionTypeError(
            f"{where}out must be a numpy.ndarray, got {type(out).__name__}",
            "drovak:wrapper:out")
    if out.dtype != np.float64:
        raise ConversionTypeError(
            f"{where}out must be float64, got {out.dtype}", "drovak:wrapper:out")
    if not out.flags.f_contiguous:
        raise ConversionError(
            f"{where}out must be Fortran-ordered (order='F', contiguous)",
            "drovak:wrapper:out")
    if not out.flags.writeable:
        raise ConversionError(f"{where}out is read-only", "drovak:wrapper:out")
    if not out.flags.aligned:
        raise ConversionError(f"{where}out must be aligned",
                              "drovak:wrapper:out")


def _call_error(identifier: str, message: str, fault: Any) -> Exception:
    """The exception of an engine call's refusal; out= refused against the
    call (its shape, memory shared with an input) is a ConversionError."""
    if identifier == "drovak:wrapper:out":
        return ConversionError("drovak.simulate: " + message, identifier)
    return error_from_call(identifier, message, fault)


def _chosen(fields: Any, slices: Any, n_periods: Any
            ) -> Tuple[List[str], np.ndarray]:
    """The chosen fields as names and the slices as int64 indices from 0
    (all of either when None; a slice object taken over the T+1 slices).
    Only the containers are read here; names and indices are checked by the
    engine."""
    where = "drovak.simulate: "
    if fields is None:
        names = [f.name for f in Field]
    else:
        if isinstance(fields, (str, bytes)) or not hasattr(fields, "__iter__"):
            raise wrapper_error("option", f"{where}fields must be a list of "
                                "field names")
        names = []
        for f in fields:
            if isinstance(f, Field):
                f = f.name
            if not isinstance(f, str):
                raise wrapper_error("option", f"{where}fields must be a list "
                                    f"of field names, got {f!r}")
            names.append(f)
    try:  # the gateway's n_periods; a negative one has no periods
        T = max(int(np.ravel(n_periods)[0]), 0)
    except (TypeError, ValueError, IndexError):
        T = 0  # not numeric: the gateway refuses its class
    if slices is None:
        return names, np.arange(T + 1, dtype=np.int64)
    if isinstance(slices, slice):
        return names, np.arange(*slices.indices(T + 1), dtype=np.int64)
    if isinstance(slices, (str, bytes)):
        raise wrapper_error("option", f"{where}slices must be a list of slice "
                            "indices or a slice")
    a = np.asarray(slices)
    if a.ndim != 1 or (a.size > 0 and a.dtype.kind not in "iu"):
        raise wrapper_error("option", f"{where}slices must be a list of slice "
                            "indices (integers) or a slice")
    if a.dtype.kind == "u":  # beyond int64 is beyond every history too
        a = np.minimum(a, np.iinfo(np.int64).max)
    return names, a.astype(np.int64)


def _call_values(converted: Dict[str, Any],
                 key: Optional[Tuple[np.ndarray, np.ndarray]]) -> List[Any]:
    """The inputs of the engine's call, in its order, from _prepare."""
    if key is None:
        return list(_ALL_ENTRIES(converted))
    return [*_SEEDED_ENTRIES(converted), *key]


def _prepare(model: Any, seed: Any, stream: Any, where: str = _WHERE
             ) -> Tuple[Dict[str, Any], Optional[Tuple[np.ndarray, np.ndarray]]]:
    """A model's entries converted as simulate passes them to the engine,
    the sizes filled in and checked against the arrays, and the seed and
    stream of a seeded call (None with draw arrays). where: the entry
    called ("drovak.tabulate: "), which the conversion's errors name."""
    values, key = _prepare_call(model, seed, stream, where)
    layout = _SEEDED_ARGS if key is not None else ARGUMENTS
    return {a.name: v for a, v in zip(layout, values) if a is not None}, key


def _size_entry(x: Any) -> Optional[Tuple[np.ndarray, int]]:
    """A given size that needs no conversion (a NumPy int32 scalar, which
    the engine takes as it is, or an int32 array of one element as the
    engine reads it) and its value; None for any other, which _prepare_call
    converts."""
    if type(x) is np.int32:
        return x, int(x)
    if (type(x) is np.ndarray and x.dtype == _INT32 and x.size == 1
            and x.flags.f_contiguous and x.flags.aligned):
        return x, int(x.item(0))
    return None


def _prepare_call(model: Any, seed: Any, stream: Any, where: str = _WHERE
                  ) -> Tuple[List[Any], Optional[Tuple[np.ndarray, np.ndarray]]]:
    """As _prepare, the inputs in the engine's call order (_call_values)."""
    values: Optional[List[Any]] = None
    if (type(model) is dict and len(model) == _COUNT and seed is None
            and type(stream) is int and stream == 0):
        # The usual model: a dict of every argument and nothing else, its
        # draws among them, read as it is (nothing of it is changed here).
        try:
            values = list(_ALL_ENTRIES(model))
        except KeyError:  # not every argument: an entry of another name
            pass
    if values is not None:
        given, key = model, None
    else:
        given = _model_values(model, where)
        key = _draw_source(given, seed, stream, where)
    sizes = _checked_sizes(given, key, where)
    if sizes or values is None:
        values = _call_values(dict(given, **sizes) if sizes else given, key)
    layout = _SEEDED_ARGS if key is not None else ARGUMENTS
    _convert_call(values, layout, where, seeded=key is not None)
    return values, key


def _checked_sizes(entries: Dict[str, Any],
                   key: Optional[Tuple[np.ndarray, np.ndarray]],
                   where: str = _WHERE) -> Dict[str, Any]:
    """The sizes compared with the arrays' own dimensions, which need no
    conversion of the arrays: the sizes that were left out (taken from the
    arrays) and those given in another form, converted; the usual sizes
    (NumPy int32 scalars) are used as they are and are not among them.
    entries is only read."""
    out: Dict[str, Any] = {}
    sources = _SIZE_SOURCES
    if key is not None:
        sources = tuple(_seeded_period_source(entries, where)
                        if s[0] == "n_periods"
                        else s for s in _SIZE_SOURCES)
    for name, source, axis, relation, what in sources:
        if source is None:
            continue  # n_periods given; its table's dimensions are not T's alone
        a = entries[source]
        x = entries.get(name, _ABSENT)
        if (type(a) is _NDARRAY and type(x) is _INT32_SCALAR
                and axis is not None and axis >= 0):
            # The usual size and array: the array's dimension read here, the
            # size used as it is.
            shape = a.shape
            have = shape[axis] if axis < len(shape) else 1
            given_size = int(x)
        else:
            have = _dim(a, axis)
            given_size = _given_size(x, name, have, out, where)
            if given_size is None:
                continue  # taken from the array, or left to the gateway
        want = given_size if given_size > 0 else 0  # a negative size: none
        if have == want if relation == "equal" else have >= want:
            continue
        need = "" if relation == "equal" else "at least "
        raise wrapper_error(
            "size",
            f"{where}{name} (argument {_NUMBER[name]}) is {given_size}, "
            f"but {source} (argument {_NUMBER[source]}) has {have} "
            f"{what} (needs {need}{want})")
    return out


def _given_size(x: Any, name: str, have: int, out: Dict[str, Any],
                where: str) -> Optional[int]:
    """The value of a size as given (x) that _checked_sizes compares with
    the array's dimension (have); the size as the engine takes it goes
    into out when it is not x itself. None when there is nothing to
    compare: a size left out (out gets have) or one that is not numeric
    (the gateway refuses its class)."""
    if type(x) is _INT32_SCALAR:  # the usual size: used as it is
        return int(x)
    if x is _ABSENT:
        out[name] = np.asarray(min(have, _INT32_MAX), dtype=np.int32)
        return None
    if (ready := _size_entry(x)) is not None:
        out[name], given_size = ready
        return given_size
    number = _NUMBER[name]
    v, view = _view(x)
    if (isinstance(view, np.ndarray) and view.dtype.kind in "biuf"
            and view.size != 1):
        raise wrapper_error(
            "size", f"{where}{name} (argument {number}) must be a scalar")
    v = out[name] = _convert(v, ARGUMENTS[number - 1], where)
    if not (isinstance(v, np.ndarray) and v.dtype == np.int32):
        return None  # not numeric: the gateway refuses its class
    return int(np.ravel(v)[0])


def _draw_source(given: Dict[str, Any], seed: Any, stream: Any,
                 where: str = _WHERE
                 ) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """None for a model with its eight draws; the seed and stream as the
    seeded call takes them when the engine is to make the draws."""
    missing = [n for n in DRAWS if n not in given]
    if seed is None and not missing and type(stream) is int and stream == 0:
        return None  # the usual call: draws given, no stream
    listed = ", ".join(f"{n} (argument {_NAMES.index(n) + 1})" for n in missing)
    if seed is None:
        if _index(stream, "stream", where) != 0:
            raise wrapper_error("option", f"{where}stream= needs seed=")
        if missing:
            raise wrapper_error(
                "missing",
                f"{where}the model has no entry {listed}: give the eight draws, "
                "or seed= for the engine to make them")
        return None
    if not missing:
        raise wrapper_error(
            "option",
            f"{where}the model has the eight draws and seed= is given: give "
            "one or the other")
    if len(missing) < len(DRAWS):
        raise wrapper_error(
            "missing",
            f"{where}the model has some draws but no entry {listed}: with "
            "seed= leave out all eight")
    return (_key_word(seed, "seed", where, floats=True),
            _key_word(stream, "stream", where, floats=True))


def _seeded_period_source(converted: Dict[str, Any],
                          where: str = _WHERE) -> Tuple[Any, ...]:
    """Where n_periods comes from when the model has no draw arrays: the
    last dimension of the per-period table as the engine views it (absent
    trailing dimensions are 1, dimensions beyond its shape's fold into the
    last). An empty table with fewer dimensions than its shape tells no
    periods: then n_periods must be given and is checked by the engine."""
    table = _PERIOD_TABLE
    rank = len(table.shape)
    a = converted[table.name]
    if np.ndim(a) < rank and np.size(a) == 0:
        if "n_periods" not in converted:
            raise wrapper_error(
                "missing",
                f"{where}the model has no entry n_periods (argument "
                f"{_NAMES.index('n_periods') + 1}), and without the draws it "
                f"cannot be taken from {table.name} (argument {table.number}), "
                f"which is empty with {np.ndim(a)} dimensions")
        return ("n_periods", None, None, None, None)
    return ("n_periods", table.name, -rank, "atleast", "periods")


def _key_word(v: Any, name: str, where: str, floats: bool) -> Any:
    """A seed or stream as the engine takes it: an int (or a NumPy integer)
    in 0..2**64-1 as a uint64 scalar; with floats, a float as a float64
    scalar, which the engine takes when it holds a whole number in 0..2**53
    (drovak:seed otherwise)."""
    if isinstance(v, (bool, np.bool_)):
        raise wrapper_error("class", f"{where}{name} must be an int, got a bool")
    k = _index(v, name, where)
    if k is not None:
        # Python ints compare exactly at any size.
        if not 0 <= k <= _UINT64_MAX:
            raise wrapper_error(
                "out_of_range",
                f"{where}{name} must be a whole number in 0..2**64-1, got {k}")
        return np.array(k, dtype=np.uint64)
    if floats and isinstance(v, (float, np.floating)):
        d = np.float64(v)
        # Wider floats pass only when they have an exact double (NaN
        # compares unequal to itself and goes on, for the engine to refuse).
        if d != v and not np.isnan(d):
            raise wrapper_error(
                "out_of_range",
                f"{where}{name} must be a whole number in 0..2**64-1: {v!r} "
                "has no exact double")
        return np.array(d, dtype=np.float64)
    raise wrapper_error(
        "class", f"{where}{name} must be an int, got {type(v).__name__}")


def simulate_args(*args: Any, threads: Optional[int] = None) -> np.ndarray:
    """Run one simulation from the 47 positional arguments.

    Parameters
    ----------
    *args
        The arguments in the order of ``drovak.ARGUMENTS``, as the MEX
        module ``drovak_mex`` takes them (int32 where the table says int32;
        the conversions of :func:`simulate` apply). Arguments beyond the
        47th are ignored; fewer raise ``NarginError``.
    threads : int, optional
        Worker threads, as for :func:`simulate`.

    Returns
    -------
    history : numpy.ndarray
        As :func:`simulate` returns it.
    """
    p = _threads(threads)
    values: List[Any] = list(args[:len(ARGUMENTS)])
    _convert_call(values, ARGUMENTS, "drovak.simulate_args: ", seeded=False)
    return _run(values, p)


def draws(seed: Any, N: Any, T: Any, *, stream: Any = 0,
          slots: Optional[Tuple[Any, Any]] = None,
          periods: Optional[Tuple[Any, Any]] = None) -> Dict[str, np.ndarray]:
    """The draws a seeded call makes, as arrays.

    Parameters
    ----------
    seed : int
        0..2**64-1, as for :func:`simulate`.
    N, T : int
        The panel's slots and periods (at least 0).
    stream : int, optional
        0..2**64-1; 0 by default.
    slots : (first, stop), optional
        0-based slots first..stop-1, 0 <= first <= stop <= N; by default
        all N.
    periods : (first, last), optional
        1-based periods first..last, 1 <= first <= last + 1, last <= T; by
        default 1..T.

    Returns
    -------
    dict
        The eight draw arguments by name (``drovak.DRAWS``), each float64,
        Fortran-ordered, of shape (stop - first, last - first + 1), values
        in [0, 1): entry [i, j] is the draw of slot first + i (0-based) in
        period first + j. A model given the full arrays
        (``model | drovak.draws(seed, N, T, stream=stream)``) simulates
        bit for bit as ``simulate(model, seed=seed, stream=stream)``.

        Slot i's eight draws in period t are the outputs of Philox4x64-10
        with key (seed, stream) at counters (2i + 1, t, 0, 0) and
        (2i + 2, t, 0, 0), in ``drovak.DRAWS`` order, each (x >> 11) * 2**-53;
        ``numpy.random.Generator(numpy.random.Philox(key=[seed, stream],
        counter=[2 * i, t, 0, 0])).random(8)`` gives the same eight.

    Raises
    ------
    ConversionError, ConversionTypeError
        An argument that is not an int, or outside its range
        (``drovak:wrapper:*``).
    TooLargeError (ValueError)
        More draws than 64 bits address (``drovak:too_large``), before
        anything is allocated.
    OutOfMemoryError (MemoryError)
        The arrays could not be allocated.
    """
    where = "drovak.draws: "
    key = (_key_word(seed, "seed", where, floats=False),
           _key_word(stream, "stream", where, floats=False))
    n = _count(N, "N", where, 0, 2 ** 62)
    t = _count(T, "T", where, 0, _INT32_MAX)
    lo, hi = 0, n
    if slots is not None:
        lo, hi = _pair(slots, "slots", where)
        if not 0 <= lo <= hi <= n:
            raise wrapper_error(
                "option", f"{where}slots must be (first, stop) with 0 <= first "
                f"<= stop <= N = {n}, got ({lo}, {hi})")
    t_lo, t_hi = 1, t
    if periods is not None:
        t_lo, t_hi = _pair(periods, "periods", where)
        if not (1 <= t_lo and t_lo - 1 <= t_hi <= t):
            raise wrapper_error(
                "option", f"{where}periods must be (first, last) with 1 <= "
                f"first <= last + 1 and last <= T = {t}, got ({t_lo}, {t_hi})")
    try:
        arrays, failure = _core.draws(
            int(key[0]), int(key[1]), lo, hi, t_lo, t_hi,
            "slots" if slots is not None else "N",
            "periods" if periods is not None else "T")
    except MemoryError:
        raise OutOfMemoryError(
            f"{where}the draws of {hi - lo} slots and {t_hi - t_lo + 1} "
            "periods could not be allocated") from None
    if failure is not None:  # too many draws to address (drovak:too_large)
        identifier, message, _ = failure
        raise error_from_call(identifier, where + message, None)
    return dict(zip(DRAWS, arrays))


def _count(v: Any, name: str, where: str, low: int, high: int) -> int:
    """An int option in low..high."""
    if isinstance(v, (bool, np.bool_)):
        raise wrapper_error("class", f"{where}{name} must be an int, got a bool")
    k = _index(v, name, where)
    if k is None:
        raise wrapper_error(
            "class", f"{where}{name} must be an int, got {type(v).__name__}")
    if not low <= k <= high:
        raise wrapper_error(
            "option", f"{where}{name} must be in {low}..{high}, got {k}")
    return k


def _pair(v: Any, name: str, where: str) -> Tuple[int, int]:
    """Two ints (a range's bounds)."""
    try:
        a, b = v
    except (TypeError, ValueError):
        raise wrapper_error(
            "option", f"{where}{name} must be a pair of ints") from None
    return (_count(a, name, where, -(2 ** 63), 2 ** 63 - 1),
            _count(b, name, where, -(2 ** 63), 2 ** 63 - 1))


def release_histories() -> None:
    """Lets go of the histories kept for reuse.

    ``simulate`` keeps a reference to its last two histories (or chosen
    fields and slices) of up to 512 MiB each; a later call of the same
    shape writes into one of them instead of new memory once nothing else
    refers to it (no variable, container, view or weak reference), so that
    ``history = drovak.simulate(model, seed=s)`` in a loop pays no fresh
    pages for its large histories. Their memory stays with the process
    until another call takes it or this lets it go.
    """
    _core.release_histories()
