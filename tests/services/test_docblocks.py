"""Docstring blocks written once: filled where a docstring names them, at the docstring's indentation."""

import inspect

import pytest

from veltrane.services._docblocks import BLOCKS, fill_doc


def test_a_named_block_is_filled_at_the_indentation_of_its_line_and_other_braces_stay():
    @fill_doc
    def f(n_jobs=None, reader_kwargs=None):
        """Do it.

        Parameters
        ----------
        {n_jobs}
        reader_kwargs : dict, optional
            For example ``{"chunksize": 10}``.
        """

    doc = inspect.getdoc(f)
    assert BLOCKS["n_jobs"] in doc
    assert '``{"chunksize": 10}``' in doc and "{n_jobs}" not in doc
    assert doc.split("\n")[4] == "n_jobs : int, optional"


def test_a_block_of_the_function_takes_the_place_of_the_shared_one():
    @fill_doc(verbose="verbose : bool\n    Talk.")
    def f(verbose=False):
        """Do it.

        {verbose}
        """

    assert f.__doc__.split("\n")[2:4] == ["        verbose : bool", "            Talk."]


def test_a_misspelt_block_fails_at_once():
    with pytest.raises(KeyError, match="n_job"):

        @fill_doc
        def f():
            """Do it.

            {n_job}
            """
