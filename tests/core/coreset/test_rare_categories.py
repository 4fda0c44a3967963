import numpy as np
import pytest
from scipy import sparse

from veltrane.core.coreset import _rare_categories
from veltrane.core.coreset._base import CoresetBase
from veltrane.core.coreset._rare_categories import rare_category_groups
from veltrane.core.coreset.sens_reg import CoresetReg, _sensitivity_lr_residual


@pytest.fixture
def rows():
    """Six rows: a number column, a common category (rows 0-3) and two rare ones (rows 4-5 and row 5 alone, which
    is the rarer of row 5's two)."""
    return np.array([[0.3, 1, 0, 0], [-1.2, 1, 0, 0], [0.7, 1, 0, 0], [2.0, 1, 0, 0], [0.1, 0, 1, 0], [0.5, 0, 1, 1]])


@pytest.mark.parametrize("as_sparse", [False, True])
def test_a_row_is_in_its_rarest_rare_category(rows, as_sparse):
    X = rows
    X = sparse.csr_matrix(X) if as_sparse else X
    # categories of at most two rows of six are rare: row 4 in the one of rows 4-5, row 5 in its own (the rarer)
    np.testing.assert_array_equal(rare_category_groups(X, rare=2 / 6), [-1, -1, -1, -1, 0, 1])
    np.testing.assert_array_equal(rare_category_groups(X[:, :3], rare=2 / 6), [-1, -1, -1, -1, 0, 0])


def test_weighted_rows_are_rare_by_their_weight(rows):
    X = rows
    w = np.array([1.0, 1.0, 1.0, 1.0, 3.0, 1.0])  # rows 4-5: a third of the rows, half of the weight
    assert rare_category_groups(X[:, :3], w, rare=0.4) is None
    np.testing.assert_array_equal(rare_category_groups(X[:, :3], None, rare=0.4), [-1, -1, -1, -1, 0, 0])


@pytest.mark.parametrize("X", [np.arange(12.0).reshape(6, 2), np.ones((6, 1)), np.eye(6)[:, :1] * 2.0])
def test_rows_without_indicator_columns_have_no_category(X):
    assert rare_category_groups(X, rare=0.5) is None


def test_a_column_of_zeros_and_ones_only_at_its_head_is_no_category():
    # the column reads as an indicator over its first thousand rows and holds a 2 further down
    n = 1_100
    col = np.zeros(n)
    col[:3] = 1
    col[1_050] = 2
    assert rare_category_groups(col[:, None], rare=0.5) is None
    col[1_050] = 0  # now an indicator of three rows: a rare category
    groups = rare_category_groups(col[:, None], rare=0.5)
    np.testing.assert_array_equal(groups[:3], 0)
    assert np.all(groups[3:] == -1)


def test_category_codes_tell_apart_what_the_encoded_rows_merge(rows):
    # the encoded rows hold only the common category's column (the others merged away): the codes still tell rows
    # 4 and 5 apart as a rare value of their own, while a row without a category (-1) is in none
    X = rows
    codes = np.array([0, 0, 0, 0, 1, 1])
    np.testing.assert_array_equal(rare_category_groups(X[:, :2], rare=2 / 6, categories=[codes]), [-1] * 4 + [0, 0])
    codes = np.array([0, 0, 0, 0, 1, -1])
    groups = rare_category_groups(X, rare=2 / 6, categories=[codes, np.zeros(6, int)])
    np.testing.assert_array_equal(groups, [-1, -1, -1, -1, 0, -1])  # X's columns not read


def test_category_codes_of_other_rows_are_refused(rows):
    X = rows
    with pytest.raises(ValueError, match="5 category codes for 6 rows"):
        rare_category_groups(X, rare=0.5, categories=[np.zeros(5, int)])


@pytest.fixture
def rare_table(rng):
    """2,000 rows: two numbers, a common value (half the rows) and 300 values of 2-8 rows each (all rare at 1 %),
    the target heavy-tailed so that the residual part of the sensitivities decides much of the draw."""
    sizes = rng.integers(2, 9, 300)
    codes = np.r_[np.zeros(2000 - sizes.sum(), int), np.repeat(np.arange(1, 301), sizes)]
    n = codes.size
    X = np.hstack([rng.standard_normal((n, 2)), np.eye(301)[codes]])
    y = X[:, 0] - X[:, 1] + rng.standard_t(2, n)
    return X, y, codes


@pytest.mark.parametrize("weighted", [False, True])
def test_a_rare_value_is_drawn_with_two_of_its_rows_or_none(rare_table, weighted):
    X, y, codes = rare_table
    w = np.linspace(0.5, 1.5, codes.size) if weighted else None
    coreset = CoresetReg().compute_sensitivities(X, y, w)
    for seed in range(5):
        idx, weights = coreset.sample(coreset_size=300, random_state=seed)
        assert idx.size == 300 and np.unique(idx).size == 300
        held = np.bincount(codes[idx], minlength=301)[1:]
        assert held.max() >= 2 and not np.any(held == 1)
        assert np.all(weights > 0)


def test_rare_values_weights_are_unbiased(rare_table):
    """Over many seeds, the weights a value's drawn rows carry add up, on average, to the weight of its rows: a
    value's rows drawn together are weighed by their chance of being drawn so."""
    X, y, codes = rare_table
    coreset = CoresetReg().compute_sensitivities(X, y)
    seeds = 400
    totals = np.zeros((seeds, 301))
    for seed in range(seeds):
        idx, weights = coreset.sample(coreset_size=300, random_state=seed)
        totals[seed] = np.bincount(codes[idx], weights, minlength=301)
    rows = np.bincount(codes, minlength=301)
    mean, err = totals.mean(0)[1:], totals.std(0)[1:] / np.sqrt(seeds)
    z = (mean - rows[1:]) / err
    # each value's mean within about four standard errors of its rows, and no drift over all of them together
    assert np.abs(z).max() < 4.5
    assert abs(z.mean()) * np.sqrt(z.size) < 4
    # the rare values' weights together, over the seeds
    assert totals[:, 1:].sum(1).mean() == pytest.approx(rows[1:].sum(), rel=0.02)


def test_a_few_rare_values_leave_the_draw_as_it_was(rng):
    """Ten rare values among 2,000 rows: a plain draw would hold far fewer of them than it has rows, so a value drawn
    with one row costs a user's model less than one left out, and the rows are drawn one by one as before."""
    n = 2000
    codes = np.r_[np.zeros(n - 40, int), np.repeat(np.arange(1, 11), 4)]
    X = np.hstack([rng.standard_normal((n, 2)), np.eye(11)[codes]])
    y = X[:, 0] + rng.standard_t(2, n)
    coreset = CoresetReg().compute_sensitivities(X, y)
    assert coreset._rare_groups is not None
    for seed in range(3):
        got = coreset.sample(coreset_size=200, random_state=seed, sum_to_previous=True)
        want = CoresetBase.sample(coreset, coreset_size=200, random_state=seed, sum_to_previous=True)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


@pytest.fixture
def heavy_value(rare_table):
    """The rare table's rows weighed one each but value 1's rows 100 each: rare by their count, not by their
    weight."""
    X, y, codes = rare_table
    w = np.where(codes == 1, 100.0, 1.0)
    return X, y, codes, w


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("by_codes", [False, True])
def test_a_scored_node_finds_its_rare_categories_once_by_their_count(heavy_value, monkeypatch, weighted, by_codes):
    """A node's rows are scored as without categories, and its rare categories found once for the draw, by the rows'
    count: value 1, heavy by its weight, is drawn together with the others."""
    X, y, codes, w = heavy_value
    w = w if weighted else None
    coreset = CoresetReg()
    if by_codes:
        coreset._category_codes = [codes]
    calls = []
    find = _rare_categories._category_matrix
    monkeypatch.setattr(_rare_categories, "_category_matrix", lambda *a: calls.append(1) or find(*a))
    coreset.compute_sensitivities(X, y, w)
    idx, _ = coreset.sample(coreset_size=300, random_state=3)
    assert len(calls) == 1
    categories = [codes] if by_codes else None
    np.testing.assert_array_equal(coreset.sensitivities, _sensitivity_lr_residual(X, y, w).astype(np.float64))
    np.testing.assert_array_equal(coreset._rare_groups, rare_category_groups(X, None, 0.01, categories))
    assert np.all(coreset._rare_groups[codes == 1] >= 0)
    assert not np.any(np.bincount(codes[idx], minlength=301)[1:] == 1)


@pytest.mark.parametrize("weighted", [False, True])
def test_codes_find_the_categories_their_indicator_columns_show(rng, weighted):
    # two text columns whose values hold 2-5 rows each, many a row's two values as rare as each other (a tie goes
    # to the first column's): their codes and their one-hot columns give every row the same group
    n = 600
    codes = [rng.permutation(np.repeat(np.arange(n // 3), 3)), rng.permutation(np.arange(n) % 150)]
    codes[1][:40] = np.repeat(np.arange(150, 160), 4)
    codes[0][:40:2] = codes[0][1:40:2]
    X = np.hstack([np.eye(c.max() + 1)[c] for c in codes])
    X = X[:, X.any(axis=0)]
    codes = [np.unique(c, return_inverse=True)[1] for c in codes]
    w = rng.uniform(0.5, 2.0, n) if weighted else None
    for rare in (2 / n, 3 / n, 4 / n, 0.5):
        by_codes = rare_category_groups(X[:, :1], w, rare, codes)
        np.testing.assert_array_equal(by_codes, rare_category_groups(X, w, rare))
        assert np.all(by_codes >= 0) if rare == 0.5 else np.any(by_codes >= 0)
