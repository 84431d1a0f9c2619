"""The exceptions of drovak, and the one mapping from identifiers to them.

Every error of a call has an identifier (``"drovak:shape"``, ...) that is
the same in MATLAB, Octave and Python; here each identifier has a class
that also derives from the builtin exception a Python caller would catch.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Type

__all__ = [
    "DrovakError",
    "NarginError",
    "NargoutError",
    "ClassError",
    "ComplexError",
    "SparseError",
    "ShapeError",
    "TooLargeError",
    "TabulateError",
    "TabulateRequestError",
    "SelectError",
    "SimulationFault",
    "OutOfMemoryError",
    "SeedError",
    "InternalError",
    "ConversionError",
    "ConversionTypeError",
    "MissingDependencyError",
    "WorkerLostError",
    "IncompleteStoreError",
]


class DrovakError(Exception):
    """Base class of every error drovak raises (Ctrl-C aside).

    Attributes
    ----------
    identifier : str
        The error's identifier, as MATLAB and Octave report it, for example
        ``"drovak:shape"``.
    """

    identifier = "drovak:error"

    def __init__(self, message: str, identifier: Optional[str] = None):
        super().__init__(message)
        if identifier is not None:
            self.identifier = identifier

    def __reduce__(self):
        # Pickled whole (identifier included), so that an error raised in
        # another process (a Dask worker) arrives as it was raised.
        return (type(self), (str(self), self.identifier))


class NarginError(DrovakError, ValueError):
    """Fewer than 47 arguments (``drovak:nargin``)."""

    identifier = "drovak:nargin"


class NargoutError(DrovakError, ValueError):
    """More than one output asked for (``drovak:nargout``); not raised by
    the Python entry, which always returns one history."""

    identifier = "drovak:nargout"


class ClassError(DrovakError, TypeError):
    """An argument of the wrong element class (``drovak:class``)."""

    identifier = "drovak:class"


class ComplexError(DrovakError, TypeError):
    """An argument with complex values (``drovak:complex``)."""

    identifier = "drovak:complex"


class SparseError(DrovakError, TypeError):
    """A sparse argument (``drovak:sparse``)."""

    identifier = "drovak:sparse"


class ShapeError(DrovakError, ValueError):
    """An argument whose dimensions do not match the sizes
    (``drovak:shape``)."""

    identifier = "drovak:shape"


class TooLargeError(DrovakError, ValueError):
    """Sizes whose tables cannot be addressed in 64 bits
    (``drovak:too_large``)."""

    identifier = "drovak:too_large"


class SimulationFault(DrovakError, ValueError):
    """A fault of the input met while simulating (``drovak:simulation``).

    Attributes
    ----------
    period : int
        The period (1-based) in which the fault was met.
    slot : int
        The agent slot (1-based).
    field : str
        The field (``"level_a"``, ``"site"``, ``"group"``) whose value is no
        valid index, or the draw (``"u_site"``, ...) that lies beyond its
        table.
    value : float
        Its value.
    limit, limit_name : int, str
        Index faults: the allowed range is 1..limit, ``limit_name`` the size
        (``"n_levels"``, ...). 0 and ``""`` for draw faults.
    table : str
        Draw faults: the table drawn from (``"site_cum"``, ``"group_cum"``,
        ``"site_cdf"``); ``""`` for index faults.
    row : int
        Draw faults on ``site_cdf``: the row drawn from (1-based), else 0.
    last_entry : float
        Draw faults: the table's last entry.
    """

    identifier = "drovak:simulation"

    def __init__(self, message: str, identifier: Optional[str] = None,
                 fault: Optional[Dict[str, Any]] = None):
        super().__init__(message, identifier)
        fault = fault or {}
        self._fault: Dict[str, Any] = dict(fault)
        self.period: int = fault.get("period", 0)
        self.slot: int = fault.get("slot", 0)
        self.field: str = fault.get("name", "")
        self.value: float = fault.get("value", 0.0)
        self.limit: int = fault.get("limit", 0)
        self.limit_name: str = fault.get("limit_name", "")
        self.table: str = fault.get("table", "")
        self.row: int = fault.get("row", 0)
        self.last_entry: float = fault.get("last_entry", 0.0)

    def __reduce__(self):
        return (type(self), (str(self), self.identifier, self._fault))


class OutOfMemoryError(DrovakError, MemoryError):
    """The history or the simulation's scratch could not be allocated
    (``drovak:out_of_memory``)."""

    identifier = "drovak:out_of_memory"


class SeedError(DrovakError, ValueError):
    """A seed or stream that is not a whole number in range
    (``drovak:seed``)."""

    identifier = "drovak:seed"


class TabulateError(DrovakError, ValueError):
    """A table request that cannot run, or a table key that read a value
    outside its values (``drovak:tabulate``)."""

    identifier = "drovak:tabulate"


class SelectError(DrovakError, ValueError):
    """Chosen fields and slices that are not the history's: an unknown or
    repeated field, a slice outside it or not above the one before
    (``drovak:select``)."""

    identifier = "drovak:select"


class InternalError(DrovakError, RuntimeError):
    """A defect of drovak (``drovak:internal``)."""

    identifier = "drovak:internal"


class ConversionError(DrovakError, ValueError):
    """A value the package cannot convert exactly to the class an argument
    needs, a missing or unknown model entry, a size that disagrees with its
    array, or a bad option (``drovak:wrapper:*``, as drovak_simulate.m); in
    Python also a masked array that masks any element
    (``drovak:wrapper:masked``), whose values under the mask would otherwise
    be read."""

    identifier = "drovak:wrapper"


class ConversionTypeError(DrovakError, TypeError):
    """A model entry that is not numeric, or complex where real values are
    needed (``drovak:wrapper:class``, ``drovak:wrapper:complex``)."""

    identifier = "drovak:wrapper:class"


class TabulateRequestError(TabulateError, ConversionError):
    """A table request that is no set of tables: not a dict of table name to
    a list of key names (or to a dict of ``keys`` and ``sum``)
    (``drovak:tabulate``, as every host refuses it). Also a ConversionError,
    which such a request raised before."""

    identifier = "drovak:tabulate"



class MissingDependencyError(DrovakError, ImportError):
    """An optional package a function needs is not installed
    (``drovak:dependency``): xarray for to_xarray, pandas for
    to_dataframe, scipy for save_model and load_model, matplotlib for
    plot_states. The message names the Debian package."""

    identifier = "drovak:dependency"


class WorkerLostError(DrovakError, RuntimeError):
    """Dask lost the worker processes that ran a shard of
    :func:`drovak.dask.simulate` or a call of :func:`drovak.simulate_many`
    more often than it retries (``distributed.scheduler.allowed-failures``),
    so that part was never finished (``drovak:dask:worker_lost``).

    Attributes
    ----------
    shards : tuple of int
        The shards (numbered from 0, as the blocks of the dask array) that
        were lost; empty for simulate_many.
    calls : tuple of int
        The calls of simulate_many (numbered from 0, in input order) that
        were lost; empty for shards.
    """

    identifier = "drovak:dask:worker_lost"

    def __init__(self, message: str, identifier: Optional[str] = None,
                 shards: Any = (), calls: Any = ()):
        super().__init__(message, identifier)
        self.shards = tuple(int(s) for s in shards)
        self.calls = tuple(int(c) for c in calls)

    def __reduce__(self):
        return (type(self), (str(self), self.identifier, self.shards,
                             self.calls))


class IncompleteStoreError(DrovakError, ValueError):
    """A Zarr store that holds no complete history: its writing stopped
    before the last shard, is still going on, or it was not written by
    :func:`drovak.dask.to_zarr` (``drovak:dask:incomplete``)."""

    identifier = "drovak:dask:incomplete"


# Identifier of the gateway -> class. drovak:interrupted has no class: Ctrl-C
# raises KeyboardInterrupt itself (the signal handler's exception).
ERROR_CLASSES: Dict[str, Type[DrovakError]] = {
    "drovak:nargin": NarginError,
    "drovak:nargout": NargoutError,
    "drovak:class": ClassError,
    "drovak:complex": ComplexError,
    "drovak:sparse": SparseError,
    "drovak:shape": ShapeError,
    "drovak:too_large": TooLargeError,
    "drovak:simulation": SimulationFault,
    "drovak:out_of_memory": OutOfMemoryError,
    "drovak:seed": SeedError,
    "drovak:tabulate": TabulateError,
    "drovak:select": SelectError,
    "drovak:internal": InternalError,
}


def error_from_call(identifier: str, message: str,
                    fault: Optional[Dict[str, Any]]) -> DrovakError:
    """The exception for a refusal of the gateway."""
    cls = ERROR_CLASSES.get(identifier, InternalError)
    if cls is SimulationFault:
        return SimulationFault(message, identifier, fault)
    return cls(message, identifier)


def wrapper_error(kind: str, message: str) -> DrovakError:
    """An error of the package's own conversions, ``drovak:wrapper:KIND``."""
    cls = ConversionTypeError if kind in ("class", "complex") else ConversionError
    return cls(message, "drovak:wrapper:" + kind)
