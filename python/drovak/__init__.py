"""drovak: a fast, exact panel-simulation engine.

One call of :func:`simulate` runs one Monte-Carlo simulation of a panel of
agents over many periods from caller-supplied draws and tables and returns
the panel's whole history, an (N, 10, T+1) float64 array; the result is bit
for bit the same for any number of threads.

>>> import drovak
>>> model = drovak.example_model(N=100_000, T=40)
>>> history = drovak.simulate(model)
>>> drovak.summary(history).states[:, -1]     # agents per state at the end

With ``seed=``, the engine makes the draws itself (the model then leaves
out the eight draw arrays, ``drovak.DRAWS``); ``drovak.draws`` gives the
same draws as arrays.

``drovak.tabulate`` returns tables of counts and sums computed while the
panel runs, without its history; ``drovak.stack_tables`` and
``drovak.table_moments`` put replicates' tables together (their mean and
the covariance of their cells).

``drovak.simulate_many`` runs many calls on an executor (a Dask cluster;
``drovak.place_model`` keeps a model there for many of them,
``drovak.forget_models`` frees those it kept by itself);
``drovak.dask.simulate`` one panel shard by shard on Dask, as a dask array,
``drovak.dask.tabulate`` its tables (the submodule is imported on first
use and needs Dask).

``drovak.ARGUMENTS`` lists the 47 arguments (name, dtype, shape, meaning);
``drovak.Field`` and ``drovak.State`` name the history's fields (0-based)
and the state codes, ``drovak.FIELD_TEXTS`` and ``drovak.STATE_TEXTS`` say
what they mean.

``drovak.to_xarray`` and ``drovak.to_dataframe`` give a history as a
labelled xarray Dataset or a long pandas DataFrame (``from_xarray`` and
``from_dataframe`` give it back bit for bit); ``drovak.save_model`` and
``drovak.load_model`` write and read a model as the .mat file of MATLAB's
and Octave's ``save -v7``. xarray, pandas, scipy and matplotlib are
optional: a function that needs one that is missing raises
``drovak.MissingDependencyError`` naming it.
"""

from ._errors import (ClassError, ComplexError, ConversionError,
                      ConversionTypeError, DrovakError, InternalError,
                      MissingDependencyError, NarginError, NargoutError,
                      OutOfMemoryError, SelectError,
                      SeedError, ShapeError, SimulationFault, SparseError,
                      TabulateError, TabulateRequestError, TooLargeError)
from ._helpers import Summary, example_model, plot_states, summary
from ._labels import (FIELD_TEXTS, STATE_TEXTS, FieldText, StateText,
                      from_dataframe, from_xarray, to_dataframe, to_xarray)
from ._matfile import load_model, save_model
from ._numeric import (cumulate, draw_index, interp_1d, interp_2d, interp_3d,
                       max_int, print_text)
from ._many import simulate_many, worker_threads
from ._placed import ModelHandle, forget_models, place_model
from ._simulate import (ARGUMENTS, DRAWS, Argument, Field, State, draws,
                        release_histories, simulate, simulate_args)
from ._stack import TableMoments, stack_tables, table_moments
from ._tabulate import TABLE_KEYS, tabulate

__version__ = "0.1.0"

__all__ = [
    "ARGUMENTS", "Argument", "Field", "State", "DRAWS", "simulate",
    "simulate_args", "draws", "release_histories", "tabulate", "TABLE_KEYS",
    "stack_tables", "table_moments", "TableMoments", "simulate_many",
    "worker_threads", "place_model", "ModelHandle", "forget_models",
    "example_model", "summary", "Summary", "plot_states",
    "FIELD_TEXTS", "STATE_TEXTS", "FieldText", "StateText",
    "to_xarray", "from_xarray", "to_dataframe", "from_dataframe",
    "save_model", "load_model",
    "interp_1d", "interp_2d", "interp_3d", "cumulate", "draw_index",
    "max_int", "print_text",
    "DrovakError", "NarginError", "NargoutError", "ClassError",
    "ComplexError", "SparseError", "ShapeError", "TooLargeError",
    "SimulationFault", "OutOfMemoryError", "SeedError", "TabulateError",
    "TabulateRequestError", "SelectError", "InternalError",
    "ConversionError", "ConversionTypeError", "MissingDependencyError",
]


def __getattr__(name: str):
    # drovak.dask on first use: Dask is optional.
    if name == "dask":
        import importlib
        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
