"""Replicates' tables together: stacked along a leading axis, and their
mean and the covariance of their cells (what a weighting matrix of the
simulated method of moments is built from)."""

from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from ._errors import wrapper_error


def _replicates(tables: Any, where: str) -> List[Dict[str, Any]]:
    """The replicates as a list of dicts of the same names and shapes."""
    if isinstance(tables, dict) or not isinstance(tables, (list, tuple)):
        raise wrapper_error("option", f"{where}tables must be a list of the "
                            "replicates' dicts of tables, got "
                            f"{type(tables).__name__}")
    if not tables:
        raise wrapper_error("option", f"{where}no replicates")
    first = tables[0]
    for k, t in enumerate(tables):
        if not isinstance(t, dict):
            raise wrapper_error("option", f"{where}replicate {k} must be a "
                                f"dict of tables, got {type(t).__name__}")
        if list(t) != list(first):
            raise wrapper_error(
                "option", f"{where}replicate {k} has the tables "
                f"{list(t)}, replicate 0 {list(first)}")
        for name, a in t.items():
            if np.shape(a) != np.shape(first[name]):
                raise wrapper_error(
                    "option", f"{where}table '{name}' of replicate {k} has "
                    f"shape {np.shape(a)}, of replicate 0 {np.shape(first[name])}")
    return list(tables)


def stack_tables(tables: Sequence[Dict[str, Any]]) -> Dict[str, np.ndarray]:
    """The replicates' tables stacked: table name to an array whose first
    axis is the replicate (``out[name][r]`` is replicate r's table), of the
    tables' own dtype.

    Parameters
    ----------
    tables : list of dicts
        One dict of tables per replicate (:func:`drovak.tabulate`, or
        ``drovak.simulate_many(..., tabulate=)``), all with the same table
        names, in the same order, and shapes.

    Raises
    ------
    ConversionError
        No replicates, or replicates whose names or shapes differ
        (``drovak:wrapper:option``, naming the replicate and table).

    Examples
    --------
    >>> import drovak
    >>> m = drovak.example_model(N=500, T=5, draws=False)
    >>> reps = [drovak.tabulate(m, {"shares": ["period", "state"]}, seed=s)
    ...         for s in range(3)]
    >>> drovak.stack_tables(reps)["shares"].shape
    (3, 5, 6)
    """
    reps = _replicates(tables, "drovak.stack_tables: ")
    return {name: np.stack([np.asarray(t[name]) for t in reps])
            for name in reps[0]}


class TableMoments(NamedTuple):
    """The replicates' tables as moments: ``mean[name]`` each table's mean
    over the replicates (float64, the table's shape); ``cov`` the
    covariance of the cells across replicates (float64, cells x cells);
    ``names`` and ``slices``: cells ``cov[slices[i], slices[i]]`` are table
    ``names[i]``'s, each table's cells flattened in NumPy's order (the
    last axis fastest)."""

    mean: Dict[str, np.ndarray]
    cov: np.ndarray
    names: Tuple[str, ...]
    slices: Tuple[slice, ...]

    def vector(self, tables: Dict[str, Any]) -> np.ndarray:
        """One dict of tables (the data's, or a replicate's) as a vector of
        the cells in the order of ``cov`` (float64)."""
        return np.concatenate([np.asarray(tables[n], dtype=np.float64).ravel()
                               for n in self.names])


def table_moments(tables: Sequence[Dict[str, Any]],
                  keys: Optional[Sequence[str]] = None,
                  ddof: int = 1) -> TableMoments:
    """The mean of each table over the replicates, and the covariance of
    the tables' cells across them.

    Parameters
    ----------
    tables : list of dicts
        The replicates' tables, as for :func:`stack_tables`.
    keys : list of str, optional
        The tables to use, in this order; by default all, in the
        replicates' order.
    ddof : int, optional
        The covariance divides by R - ddof for R replicates (1: the
        unbiased estimate, as ``numpy.cov``); R must exceed ddof.

    Returns
    -------
    TableMoments
        ``mean``, ``cov``, ``names``, ``slices`` and ``vector()``: with
        ``m = table_moments(reps)``, ``m.vector(data) - m.vector(m.mean)``
        is the moments' distance and ``numpy.linalg.pinv(m.cov)`` a
        weighting matrix. Counts are converted to float64. A cell that is
        NaN in any replicate (a sum of inf and -inf) is NaN in the mean and
        in its row and column of ``cov``.

    Raises
    ------
    ConversionError
        As for :func:`stack_tables`; a key that is not a table's name, a
        repeated key, or ddof not below the replicates
        (``drovak:wrapper:option``).

    Examples
    --------
    >>> import drovak
    >>> m = drovak.example_model(N=500, T=5, draws=False)
    >>> reps = [drovak.tabulate(m, {"shares": ["period", "state"]}, seed=s)
    ...         for s in range(20)]
    >>> mom = drovak.table_moments(reps)
    >>> mom.mean["shares"].shape, mom.cov.shape
    ((5, 6), (30, 30))
    """
    where = "drovak.table_moments: "
    reps = _replicates(tables, where)
    names = tuple(reps[0]) if keys is None else keys
    if isinstance(names, str) or not all(isinstance(n, str) for n in names):
        raise wrapper_error("option", f"{where}keys must be a list of table "
                            "names")
    names = tuple(names)
    for n in names:
        if n not in reps[0]:
            raise wrapper_error("option", f"{where}no table '{n}' (the tables "
                                f"are {list(reps[0])})")
    if len(set(names)) != len(names):
        raise wrapper_error("option", f"{where}a table named twice in keys "
                            f"{list(names)}")
    if not isinstance(ddof, int) or ddof < 0 or len(reps) <= ddof:
        raise wrapper_error("option", f"{where}the covariance of "
                            f"{len(reps)} replicates needs ddof in "
                            f"0..{len(reps) - 1}, got {ddof!r}")
    slices, at = [], 0
    for n in names:
        size = int(np.prod(np.shape(reps[0][n]), dtype=np.int64))
        slices.append(slice(at, at + size))
        at += size
    empty = TableMoments({}, np.zeros((0, 0)), names, tuple(slices))
    x = np.stack([empty.vector(t) for t in reps])  # replicates x cells
    centred = x - x.mean(axis=0)
    cov = centred.T @ centred / (len(reps) - ddof)
    mean = {n: np.asarray(np.mean([np.asarray(t[n], dtype=np.float64)
                                   for t in reps], axis=0))
            for n in names}
    return TableMoments(mean, cov, names, tuple(slices))
