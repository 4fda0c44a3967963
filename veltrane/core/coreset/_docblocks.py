"""Blocks of text shared by the docstrings of the coreset classes, written once and filled into each docstring.

A docstring names a block by a line of its own, ``{name}``, indented as the block is to be, and is decorated with
`fill_doc` (the filling is `veltrane._docfill`'s: a misspelt name fails at import).
"""

from veltrane._docfill import fill_with

__all__ = ["BLOCKS", "fill_doc"]

BLOCKS = {
    # ---- the rows a sensitivity is computed for
    "X": """\
X : array-like of shape (n_samples, n_features)
    The rows.""",
    "y_unused": """\
y : array-like of shape (n_samples,), optional
    Not used.""",
    "y_classes": """\
y : array-like of shape (n_samples,), optional
    The class labels.""",
    "y_target": """\
y : array-like of shape (n_samples,), optional
    The regression target.""",
    "y_any": """\
y : array-like of shape (n_samples,), optional
    The class labels or the target, for a coreset that uses them.""",
    "w": """\
w : array-like of shape (n_samples,), optional
    The row weights (ones by default).""",
    "rows": """\
{X}
{y_unused}
{w}""",
    "labelled_rows": """\
{X}
{y_classes}
{w}""",
    "target_rows": """\
{X}
{y_target}
{w}""",
    "any_rows": """\
{X}
{y_any}
{w}""",
    "estimate": """\
estimate : bool, default=False
    Whether to estimate the sensitivities from the estimation data of the last computation instead of computing
    them.""",
    # ---- what a sensitivity gives
    "sensitivities": """\
Returns
-------
numpy.ndarray of shape (n_samples,)
    One sensitivity per row.""",
    # ---- what a sample gives
    "sample_result": """\
Returns
-------
idxs : numpy.ndarray of int64
    The positions of the selected rows.
weights : numpy.ndarray of float64
    Their weights.""",
    # ---- the dictionary form
    "to_dict_parameters": """\
Parameters
----------
with_important : bool, default=True
    Whether to add the estimation data and the last ``build`` result.
to_list : bool, default=True
    Whether to give arrays as lists (a JSON-safe dict).
sensi_only : bool, default=False
    Whether to keep only "sensitivities" and "n_samples" of the base's state.
use_keep_selected_only : bool, default=True
    Accepted for the callers' signature: the state of every row is kept.

Returns
-------
dict
    The state.""",
    # ---- a method a coreset does not offer
    "not_offered": """\
Parameters
----------
*args
    Not used.
**kwargs
    Not used.

Raises
------
NotImplementedError
    Always.""",
}


def fill_doc(func):
    """Fill the ``{name}`` lines of a function's docstring with the coresets' shared blocks.

    Parameters
    ----------
    func : callable
        The function whose docstring is filled.

    Returns
    -------
    callable
        ``func``, its docstring filled.

    Raises
    ------
    KeyError
        A ``{name}`` line names no block.
    """
    return fill_with(BLOCKS, func)
