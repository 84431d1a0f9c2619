"""save_model and load_model: a model as a MATLAB .mat file (version 5, the
format of MATLAB's and Octave's ``save -v7``), so that a model built in one
language simulates in the other."""

from __future__ import annotations

import os
import re
from typing import Any, Dict, Optional

import numpy as np

from ._errors import ConversionError, ConversionTypeError
from ._labels import _need
from ._simulate import ARGUMENTS, _convert

__all__ = ["save_model", "load_model"]

_BY_NAME = {a.name: a for a in ARGUMENTS}
_IDENTIFIER = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,62}\Z")


def save_model(file: Any, model: Any, *, name: str = "model",
               compress: bool = False) -> None:
    """Write a model to a .mat file that MATLAB and Octave load.

    Parameters
    ----------
    file : str or path-like
        The file to write (replaced if it exists), used as named: no
        ``.mat`` is added.
    model : mapping
        Entries by argument name (``drovak.ARGUMENTS``), as
        :func:`drovak.simulate` takes them; entries it may leave out may be
        left out here too.
    name : str
        The variable that holds the model, a struct whose fields are the
        entries: ``load(file)`` gives it in MATLAB and Octave.
    compress : bool
        Compress the arrays, as ``save -v7`` does.

    Each entry is written in the class the engine reads, double or int32,
    converted as :func:`drovak.simulate` converts it (values that class
    cannot hold exactly are refused); 1-D arrays become columns, as the
    vectors of drovak_example_model.m. A variable must stay below 2 GiB,
    the format's limit.

    Raises
    ------
    MissingDependencyError (ImportError)
        scipy is not installed (Debian: python3-scipy).
    ConversionError, ConversionTypeError
        An entry that is not an argument, or not numeric, or a value its
        class cannot hold; a name that is no MATLAB identifier.

    Examples
    --------
    >>> drovak.save_model("model.mat", drovak.example_model(N=100, T=5))

    and in Octave or MATLAB: ``s = load('model.mat'); h = drovak_simulate(s.model);``
    """
    sio = _need("scipy.io", "python3-scipy", "drovak.save_model")
    where = "drovak.save_model: "
    if not isinstance(name, str) or not _IDENTIFIER.match(name):
        raise ConversionError(f"{where}name must be a MATLAB identifier, got "
                              f"{name!r}", "drovak:wrapper:option")
    if not hasattr(model, "keys"):
        raise ConversionTypeError(f"{where}the model must be a mapping of "
                                  "argument names to arrays",
                                  "drovak:wrapper:class")
    struct: Dict[str, np.ndarray] = {}
    for key in model.keys():
        if key not in _BY_NAME:
            raise ConversionError(f"{where}the model has an entry that is not "
                                  f"an argument: {key!r}",
                                  "drovak:wrapper:unknown_field")
    for arg in ARGUMENTS:  # in call order
        if arg.name not in model:
            continue
        x = _convert(model[arg.name], arg, where)
        if not (isinstance(x, np.ndarray) and x.dtype.kind in "fi"):
            raise ConversionTypeError(
                f"{where}{arg.name} (argument {arg.number}) must be a real "
                f"numeric array, got {type(model[arg.name]).__name__}",
                "drovak:wrapper:class")
        struct[arg.name] = x
    sio.savemat(os.fspath(file), {name: struct}, appendmat=False,
                format="5", oned_as="column", do_compression=bool(compress))


def load_model(file: Any, *, name: Optional[str] = None) -> Dict[str, Any]:
    """Read a model from a .mat file, as MATLAB's or Octave's ``save -v7``
    writes it (``save -v7 model.mat model``, or ``save -v7 model.mat
    -struct model``), or as :func:`save_model` writes it.

    Parameters
    ----------
    file : str or path-like
        The .mat file (version 5/7; not the HDF5-based ``-v7.3``).
    name : str, optional
        The struct variable that holds the model. By default the file's only
        struct variable, or, when every variable of the file is an argument
        name (a ``-struct`` save), the variables themselves.

    Returns
    -------
    dict
        The entries by argument name, in the class the file holds them
        (int32 arguments saved as int32 stay int32): scalars as 0-d arrays,
        vectors as 1-D arrays, other arrays in Fortran order with the
        dimensions the file has (MATLAB drops trailing ones, which the
        engine takes as 1). ``drovak.simulate(load_model(f))`` gives, bit for bit, the
        history MATLAB or Octave gets from the same model.

    Raises
    ------
    MissingDependencyError (ImportError)
        scipy is not installed (Debian: python3-scipy).
    ConversionError
        No such variable, no model in the file, or an entry that is not an
        argument.

    Examples
    --------
    In Octave: ``m = drovak_example_model('N', 100, 'T', 5); save -v7 model.mat m``

    >>> history = drovak.simulate(drovak.load_model("model.mat"))
    """
    sio = _need("scipy.io", "python3-scipy", "drovak.load_model")
    where = "drovak.load_model: "
    try:
        data = sio.loadmat(os.fspath(file), appendmat=False, squeeze_me=False,
                           chars_as_strings=True, mat_dtype=False)
    except (NotImplementedError, ValueError, IndexError) as e:
        # NotImplementedError: MATLAB's -v7.3 (HDF5); ValueError: another
        # format, such as Octave's own text format, its default.
        # IndexError: a file too short for the header.
        raise ConversionError(
            f"{where}{os.fspath(file)} is not a version 5/7 .mat file ({e}): "
            "save the model with save -v7", "drovak:wrapper:option") from None
    variables = {k: v for k, v in data.items() if not k.startswith("__")}
    structs = [k for k, v in variables.items()
               if isinstance(v, np.ndarray) and v.dtype.names]
    if name is not None:
        if name not in variables:
            raise ConversionError(f"{where}the file has no variable {name!r} "
                                  f"(it has {sorted(variables)})",
                                  "drovak:wrapper:option")
        entries = _struct_entries(variables[name], name, where)
    elif len(structs) == 1 and not set(variables) <= set(_BY_NAME):
        entries = _struct_entries(variables[structs[0]], structs[0], where)
    elif variables and set(variables) <= set(_BY_NAME):
        entries = variables
    else:
        raise ConversionError(
            f"{where}the file holds no single model struct (variables "
            f"{sorted(variables)}): give name=", "drovak:wrapper:option")
    model: Dict[str, Any] = {}
    for key, value in entries.items():
        if key not in _BY_NAME:
            raise ConversionError(f"{where}the model has an entry that is not "
                                  f"an argument: {key!r}",
                                  "drovak:wrapper:unknown_field")
        model[key] = _shaped(value, _BY_NAME[key])
    return model


def _struct_entries(v: Any, name: str, where: str) -> Dict[str, Any]:
    if not (isinstance(v, np.ndarray) and v.dtype.names and v.size == 1):
        raise ConversionError(f"{where}{name} is not a 1 x 1 struct",
                              "drovak:wrapper:option")
    record = v.reshape(-1)[0]
    return {field: record[field] for field in v.dtype.names}


def _shaped(x: Any, arg: Any) -> Any:
    """An array as loaded (at least 2-D): scalars and vectors in the shapes
    the Python API documents for them."""
    if not isinstance(x, np.ndarray) or x.dtype.kind not in "biuf":
        return x  # left for drovak.simulate to refuse, naming the argument
    rank = len(arg.shape)
    if rank == 0 and x.size == 1:
        return x.reshape(())
    if rank == 1 and x.ndim == 2 and 1 in x.shape:
        return x.reshape(-1)
    return np.asfortranarray(x)
