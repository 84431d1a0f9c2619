"""The numeric routines of the engine, element by element over arrays.

Each result is computed by the C++ routine itself, one call per query, so
it is bit for bit what the engine computes (see include/drovak/numeric.hpp
for the exact order of the operations).

Every array is converted to float64 (one copy where it is not contiguous
float64 already), after its shape has been checked. Complex arrays are
refused (``ConversionTypeError``, ``drovak:wrapper:complex``), and so are
masked arrays that mask any element (``ConversionError``,
``drovak:wrapper:masked``); a result too large for memory is an
``OutOfMemoryError``.
"""

from __future__ import annotations

import math
import operator
from typing import Any, Union

import numpy as np

from . import _core
from ._errors import OutOfMemoryError, wrapper_error
from ._simulate import _unmasked

__all__ = ["interp_1d", "interp_2d", "interp_3d", "cumulate", "draw_index",
           "max_int", "print_text"]

ArrayLike = Any


def _real(x: ArrayLike, name: str, where: str) -> np.ndarray:
    """x as an array, without a copy where it is one. A masked array is read
    as its data when it masks no element and refused when it masks any; a
    complex one is refused (its imaginary parts would be dropped). The
    routine checks the dimensions before it converts to float64."""
    if isinstance(x, np.ma.MaskedArray):
        x = _unmasked(x, f"{where}{name}")
    a = np.asarray(x)
    if a.dtype.kind == "c":
        raise wrapper_error(
            "complex", f"{where}{name} must be real, got a complex {a.dtype} "
            "array")
    return a


def _queries(where: str, names: str, *q: ArrayLike):
    """The queries broadcast to one shape (views, nothing copied), and that
    shape."""
    arrays = np.broadcast_arrays(*(_real(v, n, where)
                                   for v, n in zip(q, names.split())))
    return arrays, arrays[0].shape


def _result(call, where: str, shape, scalar=float) -> Any:
    """call() reshaped to the queries' shape (scalar(value) for a scalar
    query); inputs or results that cannot be allocated are an
    OutOfMemoryError."""
    try:
        flat = call()
    except MemoryError:
        raise OutOfMemoryError(
            f"{where}the inputs as float64 or the {math.prod(shape)} results "
            f"(shape {shape}) could not be allocated") from None
    out = flat.reshape(shape)
    return scalar(out) if out.ndim == 0 else out


def interp_1d(x: ArrayLike, f: ArrayLike, q: ArrayLike) -> Union[float, np.ndarray]:
    """Linear interpolation of f over the grid x at the queries q.

    Parameters
    ----------
    x : array_like
        Increasing grid of n >= 2 points.
    f : array_like
        n values, f[j] at x[j].
    q : array_like
        Queries, any shape. Outside the grid the end interval extrapolates;
        a NaN query uses the first interval.

    Returns
    -------
    float or numpy.ndarray
        One value per query, in q's shape (a float for a scalar q).

    Raises
    ------
    ValueError
        Fewer than two grid points, or f not of the grid's length.
    """
    w = "interp_1d: "
    x, f = _real(x, "x", w), _real(f, "f", w)
    (qa,), shape = _queries(w, "q", q)
    return _result(lambda: _core.interp_1d(x, f, qa), w, shape)


def interp_2d(x: ArrayLike, y: ArrayLike, V: ArrayLike, qx: ArrayLike,
              qy: ArrayLike) -> Union[float, np.ndarray]:
    """Bilinear interpolation of V (nx x ny, ``V[jx, jy]`` at
    ``(x[jx], y[jy])``) at the queries (qx, qy), broadcast together.

    Raises
    ------
    ValueError
        A grid of fewer than two points, or V not of shape (nx, ny).
    """
    w = "interp_2d: "
    x, y, V = _real(x, "x", w), _real(y, "y", w), _real(V, "V", w)
    (a, b), shape = _queries(w, "qx qy", qx, qy)
    return _result(lambda: _core.interp_2d(x, y, V, a, b), w, shape)


def interp_3d(x: ArrayLike, y: ArrayLike, z: ArrayLike, V: ArrayLike,
              qx: ArrayLike, qy: ArrayLike, qz: ArrayLike) -> Union[float, np.ndarray]:
    """Trilinear interpolation of V (nx x ny x nz) at the queries
    (qx, qy, qz), broadcast together.

    Raises
    ------
    ValueError
        A grid of fewer than two points, or V not of shape (nx, ny, nz).
    """
    w = "interp_3d: "
    x, y, z = _real(x, "x", w), _real(y, "y", w), _real(z, "z", w)
    V = _real(V, "V", w)
    (a, b, c), shape = _queries(w, "qx qy qz", qx, qy, qz)
    return _result(lambda: _core.interp_3d(x, y, z, V, a, b, c), w, shape)


def cumulate(w: ArrayLike) -> np.ndarray:
    """Running sums of the weights, added strictly left to right:
    ``s[j] = w[0] + ... + w[j]``, each addition rounded to double.

    Returns
    -------
    numpy.ndarray
        float64, one sum per weight (w is flattened).
    """
    w = _real(w, "w", "cumulate: ")
    return _result(lambda: _core.cumulate(w), "cumulate: ", (w.size,))


def draw_index(e: ArrayLike, u: ArrayLike) -> Union[int, np.ndarray]:
    """Number of leading entries of the table e strictly below each draw u.

    The scan stops at the first entry >= u; a NaN draw gives 0. The drawn
    category (1-based) is the result + 1; len(e) means above every entry.

    Returns
    -------
    int or numpy.ndarray
        int32 counts in u's shape (an int for a scalar u).
    """
    w = "draw_index: "
    e = _real(e, "e", w)
    (ua,), shape = _queries(w, "u", u)
    return _result(lambda: _core.draw_index(e, ua), w, shape, int)


def _int32(v: Any, name: str) -> int:
    try:
        k = operator.index(v)
    except TypeError:
        raise wrapper_error("class", f"max_int: {name} must be an integer, "
                            f"not {type(v).__name__}") from None
    if not -(2 ** 31) <= k <= 2 ** 31 - 1:
        raise wrapper_error("out_of_range", f"max_int: {name} = {k} is outside "
                            "-2147483648..2147483647")
    return k


def max_int(a: int, b: int) -> int:
    """The larger of two int32 integers (a when a > b, else b)."""
    return _core.max_int(_int32(a, "a"), _int32(b, "b"))


def print_text(text: Union[str, bytes]) -> None:
    """Print a line feed, then text without its leading and trailing spaces,
    to ``sys.stdout`` (no line feed follows). ``str`` is encoded as UTF-8."""
    if isinstance(text, str):
        text = text.encode("utf-8")
    _core.print_text(bytes(text))
