"""Blocks of text shared by the docstrings of the service methods, written once and filled into each docstring.

A docstring names a block by a line of its own, ``{name}``, indented as the block is to be, and is decorated with
`fill_doc` (the filling is `veltrane._docfill`'s: a misspelt name fails at import).
"""

from typing import Any, Callable, Optional, TypeVar, overload

from veltrane._docfill import fill_with

__all__ = ["BLOCKS", "fill_doc"]

BLOCKS = {
    # ---- the build entry points: their sources
    "X": """\
X : array-like or iterable of array-likes
    The features: a numpy array, what numpy reads as one (a list of rows), or an iterable of arrays (one
    chunk each); sparse matrices are refused.""",
    "y": """\
y : array-like or iterable of array-likes, optional
    The target, in the same chunks (supervised services).""",
    "indices": """\
indices : array-like, optional
    Row identifiers; default: the service numbers the rows.""",
    "props": """\
props : array-like, optional
    Properties stored with the rows but not used as features.""",
    "sample_weight": """\
sample_weight : array-like, optional
    A weight per row (default 1).""",
    "copy_arrays": """\
copy : bool, default False
    Copy the arrays before processing (the service never writes into them either way).""",
    "datasets": """\
datasets : DataFrame or iterable of DataFrames
    The rows, one chunk per frame; the target may be a column named by ``data_params``.""",
    "target_datasets": """\
target_datasets : DataFrame, Series or iterable of them, optional
    The target, frame by frame, when it is not a column of ``datasets``.""",
    "copy_frames": """\
copy : bool, default False
    Copy the frames before processing (the service never writes into them either way).""",
    "file_path": """\
file_path : str, path or list of them
    Files or folders (every file in it, in name order): local paths or ``s3://``, ``gs://`` and Azure URLs.""",
    "target_file_path": """\
target_file_path : str, path or list of them, optional
    Files holding the target, paired with ``file_path`` in name order.""",
    "reader_f": """\
reader_f : callable, default ``pandas.read_csv``
    Reads one file into a data frame, or an iterator of frames (read frame by frame). A parquet file read
    by ``pandas.read_parquet`` (keywords ``columns`` and ``engine="pyarrow"`` at most) is decoded a chunk
    of rows at a time, unless a ``chunk_by`` rule needs it whole.""",
    "reader_kwargs": """\
reader_kwargs : dict, optional
    Keyword arguments of ``reader_f`` (``{"chunksize": 100_000}`` streams a large CSV).""",
    "local_copy_dir": """\
local_copy_dir : str, optional
    Where cloud files are copied before they are read (default: a temporary folder).""",
    "query": """\
query : str or list of str
    SQL queries whose result rows are the data.""",
    "target_query": """\
target_query : str or list of str, optional
    Queries returning the target, in the same row order.""",
    "connection": """\
catalog, schema, http_path : str, optional
    Connection settings overriding the configuration's ``databricks`` section.""",
    "query_copy_dir": """\
local_copy_dir : str or path, optional
    Where the query results are kept as parquet files while they are read; a later build naming the same
    folder and the same queries reads them from there without querying again.""",
    "chunk_size": """\
chunk_size : int, optional
    Rows fetched per chunk.""",
    "tensor": """\
dataset : torch.Tensor
    The rows: a two-dimensional tensor, made a data frame whose columns are labelled 0, 1, ...; the
    target is the column that ``data_params`` names (``{"target": {"name": 2}}``).""",
    "array_source": """\
{X}
{y}
{indices}
{props}
{sample_weight}""",
    "frame_source": """\
{datasets}
{target_datasets}""",
    "file_paths": """\
{file_path}
{target_file_path}""",
    "file_source": """\
{file_paths}
{reader_f}
{reader_kwargs}
{local_copy_dir}""",
    "query_source": """\
{query}
{target_query}
{connection}
{query_copy_dir}
{chunk_size}""",
    "how_to_build": """\
{n_jobs}
{verbose}
{seq}""",
    "build_arrays": """\
Parameters
----------
{array_source}
{copy_arrays}
{how_to_build}

{build_returns}""",
    "build_frames": """\
Parameters
----------
{frame_source}
{copy_frames}
{how_to_build}

{build_returns}""",
    "build_files": """\
Parameters
----------
{file_source}
{how_to_build}

{build_result}

Raises
------
FileNotFoundError
    A file or folder named in ``file_path`` or ``target_file_path`` is missing.
{build_errors}""",
    "build_queries": """\
Parameters
----------
{query_source}
{how_to_build}

{build_returns}""",
    "build_tensor": """\
Parameters
----------
{tensor}
{n_jobs}
{verbose}

{build_returns}""",
    # ---- the build entry points: how they build
    "n_jobs": """\
n_jobs : int, optional
    Worker threads that build leaves in parallel. They are not the threads of a later ``fit``: a model the
    service creates there gets threads by the coreset's size (one per 50,000 rows begun, at most the
    machine's cores) unless ``n_jobs`` is named among the model's parameters.""",
    "verbose": """\
verbose : int, optional
    Above 0: a progress bar (on a terminal or in a notebook) and a line per leaf.""",
    "seq": """\
seq : optional
    The sequence value (e.g. a date) of every row of this build, for the sequence-range methods.""",
    "build_result": """\
Returns
-------
CoresetTreeService
    The service itself.""",
    "build_errors": """\
ValueError
    No rows at all, rows that do not fit the first build's columns, a target missing or of another length than
    the features, no feature column, a date column, or text in a column of numbers (the message names it).
TypeError
    An argument of the wrong type (the message names it).""",
    "build_returns": """\
{build_result}

Raises
------
{build_errors}""",
    "random_state": """\
random_state : int or numpy Generator, optional
    Seeds the sampling: the same rows and seed give the same coreset.""",
    "plain_build_returns": """\
Returns
-------
CoresetService
    The service itself.

Raises
------
ValueError
    No rows to build from.""",
    "plain_coreset_returns": """\
Returns
-------
tuple of ndarray
    (positions of the selected rows in the data the service was built from, their weights).

Raises
------
ValueError
    The service was not built yet.""",
    "fit_returns": """\
Returns
-------
estimator
    The trained model, also kept as ``service.model``.

Raises
------
ValueError
    The service was not built yet.""",
    # ---- the plain services' constructor
    "plain_coreset_size": """\
coreset_size : int, float or dict, optional
    Rows of the coreset (an int), a share of the rows (a float in (0, 1]) or rows per class (a dict);
    default: a tenth of the rows, but at least 100 × (features + 1), and never more than the rows.""",
    "plain_parameters": """\
data_manager : DataManagerBase, optional
    A data manager to use instead of a new one.
data_params : DataParams or dict, optional
    The columns and their preprocessing (see ``DataParams``).
{plain_coreset_size}
coreset_params : CoresetParams or dict, optional
    The coreset algorithm and its settings (the size is not one of them: it is ``coreset_size``).
sample_all : list, optional
    Class labels whose rows are all kept.
working_directory : str or path, optional
    Where the service keeps its cache.
cache_dir : str or path, optional
    Folder where the service keeps its rows: a database file of its own in it, removed when the service
    is collected; several services may share the folder. Default: the "cache_dir" setting, else a folder
    of its own under ``working_directory``.""",
    "plain_service": """\
The constructor's arguments are keyword-only.

Parameters
----------
{plain_parameters}""",
    # ---- the fitted model
    "rows_X": """\
X : array-like
    Rows with the features of the build.""",
    "rows_X_frames": """\
X : array-like or DataFrame
    Rows with the features of the build.""",
    "predictions": """\
Returns
-------
ndarray
    One prediction per row; classes as the user's labels (no rows: an empty result of the same kind).

{predict_raises}""",
    "predict_arrays": """\
Predict with the fitted model.

Parameters
----------
{rows_X}

{predictions}""",
    "predict_frames": """\
Predict with the fitted model on rows in the user's form, encoded as at fit.

Parameters
----------
{rows_X_frames}

{predictions}""",
    "proba_arrays": """\
Predict the class probabilities with the fitted model.

Parameters
----------
{rows_X}

{probabilities}""",
    "proba_frames": """\
Predict the class probabilities of rows in the user's form, encoded as at fit.

Parameters
----------
{rows_X_frames}

{probabilities}""",
    "probabilities": """\
Returns
-------
ndarray of shape (rows, classes)
    Columns in the sorted order of the class labels (no rows: an empty matrix with a column per class).

{predict_proba_raises}""",
    "predict_raises": """\
Raises
------
ValueError
    No model was fitted yet.
TypeError
    The model does not offer predict.""",
    "predict_proba_raises": """\
Raises
------
ValueError
    No model was fitted yet.
TypeError
    The model does not offer predict_proba.""",
    # ---- save and load
    "save": """\
dir_path : str or path, optional
    The folder (local or cloud) to save into; default: the working directory.
name : str, optional
    The save's name (letters, digits, ".", "_", "-"); default: the service's class name.
override : bool, default False
    Replace the save of that name instead of adding a time-stamped one.

Returns
-------
str
    The path of the save.

Raises
------
ValueError
    The service was not built yet, or ``name`` is not a valid save name.""",
    "load": """\
dir_path : str or path
    The folder (local or cloud) that holds the save.
name : str, optional
    The save's name; default: the service's class name.
data_manager : DataManagerBase, optional
    A data manager to load the rows into.
working_directory : str or path, optional
    Where the loaded service keeps its cache (default: the configured or current working directory; the saved
    one is never used).
model_cls : class, optional
    The model class to use instead of the one the save names (a save may name only an estimator class of
    scikit-learn, XGBoost, LightGBM, CatBoost or veltrane).
function_modules : list of str, optional
    The modules from which a saved function (a sequence granularity) may be imported.""",
    "load_raises": """\
Raises
------
FileNotFoundError
    No whole save of that name in ``dir_path`` (``except ValueError`` does not catch it).
ValueError
    A save whose files do not match its manifest, or a name that is no valid save name.
TypeError
    A save of another service class.""",
    # ---- training and validation
    "tree_idx": """\
tree_idx : int, default 0
    The tree (one per combination of ``data_tuning_params``).""",
    "model": """\
model : estimator, optional
    A model to train; default: the service's ``model_cls``.""",
    "scoring": """\
scoring : str or callable, optional
    A scikit-learn scoring name or scorer; default: the model's own ``score``.""",
    "return_model": """\
return_model : bool, default False
    Also return the trained model(s).""",
    "verbose_scores": """\
verbose : int, default 0
    Above 0: print the scores as they come.""",
    "preprocessing_stage": """\
preprocessing_stage : str, optional
    "auto" (the service's encoding) or "user" (the rows as stored); default per model.""",
    "sparse_threshold": """\
sparse_threshold : float, default 0.01
    Encoded rows denser than this share of non-zeros are made dense.""",
    "model_fit_params": """\
model_fit_params : dict, optional
    Keyword arguments of the model's ``fit``.""",
    "model_params": """\
**model_params
    Keyword arguments of the model created from ``model_cls``.""",
    "how_to_score": """\
{return_model}
{verbose_scores}
{preprocessing_stage}
{sparse_threshold}""",
    "one_score": """\
Returns
-------
float, or (float, estimator)
    The score, and the trained model with ``return_model``.""",
}


_F = TypeVar("_F", bound=Callable[..., Any])


@overload
def fill_doc(func: _F) -> _F: ...


@overload
def fill_doc(func: None = None, **blocks: str) -> Callable[[_F], _F]: ...


def fill_doc(func: Optional[_F] = None, **blocks: str) -> Any:
    """Fill the ``{name}`` lines of a function's docstring with the shared blocks.

    Parameters
    ----------
    func : callable, optional
        The function whose docstring is filled (used as ``@fill_doc``); None: return a decorator that fills with
        ``blocks`` besides the shared ones (used as ``@fill_doc(name=text)``).
    **blocks
        Blocks of this docstring's own, by name, taking the place of shared blocks of the same name.

    Returns
    -------
    callable
        ``func`` with its docstring filled, or the decorator.

    Raises
    ------
    KeyError
        A ``{name}`` line names no block.
    """
    return fill_with(BLOCKS, func, blocks)
