"""The kernels that choose their code by the processor give the same bits at every instruction level.

Each kernel runs on the same inputs at every level the machine has (``VELTRANE_CPU_LEVEL``'s values, set here within
the process through ``_cpu_level._set_level``), and its outputs are compared bit for bit with those of the baseline
build. The inputs reach the edges: rows shorter than a vector and tails of every length, NaN, infinities, -0.0, values
whose squares overflow or underflow.
"""

import os
import pathlib
import re
import subprocess
import sys
from contextlib import contextmanager

import numpy as np
import pytest
import scipy.sparse as sp

from veltrane import _cpu_level
from veltrane.core.coreset import _kmeans_kernels, _lg_kernels, _svd_kernels, sens_svm
from veltrane.core.sklearn_extra import _kmeans_pp, _rowwise

LEVELS = _cpu_level.LEVELS
SOURCE = pathlib.Path(__file__).resolve().parents[2]
SHAPES = [(1, 1), (3, 2), (5, 3), (7, 5), (9, 8), (17, 9), (33, 17), (130, 20), (256, 7), (64, 130)]
SPECIALS = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 1e300, -1e300, 1e-300, 5e-324, 1e154, -1e-170])


@contextmanager
def capped(level):
    previous = _cpu_level._set_level(level)
    try:
        yield
    finally:
        _cpu_level._set_level(previous)


def _values(kind, n, d, rng):
    """An n x d float64 table of the given kind."""
    X = rng.standard_normal((n, d)) * 3 + 1
    if kind == "huge":
        return X * 1e150
    if kind == "tiny":
        return X * 1e-160
    if kind == "specials":  # a special value in about one cell of five, every special somewhere when there is room
        cells = rng.choice(n * d, size=max(1, n * d // 5), replace=False)
        X.flat[cells] = SPECIALS[np.arange(cells.size) % SPECIALS.size]
    return X


def _layouts(X):
    """The layouts the kernels read differently: C-ordered doubles, Fortran-ordered, every other column, float32."""
    out = [X, np.asfortranarray(X), np.repeat(X, 2, axis=1)[:, ::2]]
    with np.errstate(over="ignore"):
        out.append(X.astype(np.float32))
    return out


def _pilot(X, rng):
    n, d = X.shape
    w, codes = rng.uniform(0.5, 2.0, n), (rng.random(n) < 0.4).astype(np.intp)
    B = np.triu(rng.standard_normal((d, d + 2)) * 0.3)
    B[:, d:] = rng.standard_normal((d, 2)) * 0.3
    c = rng.standard_normal(d + 2)
    outs = []
    for Xl in _layouts(X):
        outs += _lg_kernels._pilot_pass(Xl, w, codes, B, c)
    return outs


def _pilot_whole(X, rng):
    """The whole pilot (its rows drawn, fitted, every row scored, the largest cell found): status and outputs."""
    n, d = X.shape
    codes = np.zeros(n, dtype=np.intp)
    codes[rng.permutation(n)[: max(1, n // 2)]] = 1
    outs = []
    for Xl in _layouts(X):
        out, largest = np.full(n, -1.0), np.zeros(1)
        fit = (np.zeros(d), np.zeros(d), np.zeros(d + 1), np.zeros((d + 1, d + 1)))
        w = rng.uniform(0.5, 2.0, n) if n % 2 else None  # without weights: another branch of the pass
        status = _lg_kernels._run_pilot(
            Xl, codes, w, None, 7, 64, 1.0, 25, 0.15, 1.0, fit=fit, out=out, largest=largest
        )
        outs += [np.array([status]), out, largest, *fit]
    return outs


def _csr(X, rng):
    """A CSR matrix of about a third of X's cells (ascending indices within each row)."""
    return sp.csr_matrix(np.where(rng.random(X.shape) < 0.35, X, 0.0))


def _pilot_csr(X, rng):
    n, d = X.shape
    S = _csr(X, rng)
    w, codes = rng.uniform(0.5, 2.0, n), (rng.random(n) < 0.4).astype(np.intp)
    B = np.triu(rng.standard_normal((d, d + 2)) * 0.3)
    B[:, d:] = rng.standard_normal((d, 2)) * 0.3
    c = rng.standard_normal(d + 2)
    # the first `thin` columns read as thin: the outputs after them (3, 10 or 13 of them) summed in registers
    thins = [0] + [d + 1 - left for left in (3, 10, 13) if d + 1 - left > 0]
    return [out for thin in thins for out in _lg_kernels._pilot_pass(S, w, codes, B, c, thin)]


def _rowwise_scores(X, rng):
    coef = rng.standard_normal((3, X.shape[1]))
    return [_rowwise.dense_scores(Xl, coef) for Xl in _layouts(X)] + [
        _rowwise.dense_scores(X.astype(np.float32), coef.astype(np.float32))
    ]


def _lightweight(X, rng):
    outs = []
    for Xl in _layouts(X):
        w = rng.uniform(0.5, 2.0, X.shape[0]).astype(Xl.dtype)
        mu, total, col = _kmeans_kernels._moments(Xl, w, True)
        outs += [mu, np.array([total]), col]
        outs += _kmeans_kernels._plain_scores(Xl, w, np.nan_to_num(mu), 3.0, None)
        outs += _kmeans_kernels._per_feature_scores(Xl, w, np.nan_to_num(mu), 3.0, None)
    return outs


def _nearest_seed(X, rng):
    n, d = X.shape
    centers_t = np.ascontiguousarray(X[rng.choice(n, min(n, 11), replace=False)].T)
    outs = []
    for Xl in _layouts(X):
        largest = np.zeros(1)
        outs += [*_kmeans_kernels._nearest_seed(Xl, rng.uniform(0.5, 2.0, n), centers_t, largest), largest]
        outs.append(sens_svm._bound_kernel(Xl, rng.uniform(0.5, 2.0, n), centers_t, float(n), 2.5))
    return outs


def _hinge(X, rng):
    n, d = X.shape
    y = np.where(rng.random(n) < 0.5, 1.0, -1.0)
    outs = []
    for Xl in _layouts(X):
        total, grad = sens_svm._hinge(Xl, y, rng.uniform(0.5, 2.0, n), rng.standard_normal(d) * 0.5, 0.3, True)
        outs += [np.array([total]), grad]
    return outs


def _kmeanspp(X, rng):
    n, d = X.shape
    outs = []
    for Xl in _layouts(X):
        for k, trials, squared in ((1, 1, True), (3, 3, True), (5, 6, False), (9, 13, True), (4, 17, False)):
            if k <= n:
                u = rng.random(1 + (k - 1) * trials)
                outs += _kmeans_pp.seed_dense(Xl, rng.uniform(0.0, 2.0, n), k, trials, u, squared)
        outs += _kmeans_pp.assign_nearest(Xl, X[: min(n, 10)])
    S = _csr(X, rng)
    for k, trials in ((1, 2), (4, 5), (9, 16)):
        if k <= n:
            outs += _kmeans_pp.seed_csr(
                S.data,
                S.indices,
                S.indptr,
                d,
                rng.uniform(0.5, 2.0, n),
                k,
                trials,
                rng.random(1 + (k - 1) * trials),
                True,
            )
    return outs


def _leverage(X, rng):
    """Both passes of the leverage scores: every row and the rows of some positions (weighted), with the ones and a
    target column, a triangular map, a map of fewer directions with trailing columns, and the grouped passes."""
    n, d = X.shape
    tail = rng.standard_normal((n, 1))
    w = rng.uniform(0.5, 2.0, n)
    idx = np.sort(rng.choice(n, max(1, n // 2), replace=False)).astype(np.intp)
    codes = (rng.random(n) < 0.4).astype(np.int32)
    p = d + 2
    upper, general = np.triu(rng.standard_normal((p, p))), rng.standard_normal((p, max(1, p - 2) + 2))
    outs = []
    for Xl in _layouts(X):
        for pos, weights in ((None, np.empty(0)), (idx, w[idx])):
            rows = n if pos is None else pos.shape[0]
            G, largest = np.empty((p, p)), np.zeros(1)
            _svd_kernels._leverage_pass(Xl, pos, weights, True, tail, np.empty(0), G, largest=largest)
            out, last = np.empty(rows), np.empty(rows)
            _svd_kernels._leverage_pass(Xl, pos, weights, True, tail, np.empty(0), upper, True, out, last)
            out2, last2 = np.empty(rows), np.empty(rows)
            extra = _svd_kernels._leverage_pass(
                Xl, pos, weights, True, tail, np.empty(0), general, False, out2, last2, 2
            )
            outs += [G, largest, out, last, out2, last2, np.array([extra])]
        G3, sizes = np.empty((2, d + 1, d + 1)), np.zeros(2, dtype=np.intp)
        _svd_kernels._group_pass(Xl, codes, 2, w, True, G3, sizes)
        M3, out3 = np.stack([np.triu(rng.standard_normal((d + 1, d + 1))) for _ in range(2)]), np.full(n, -1.0)
        _svd_kernels._group_pass(Xl, codes, 2, w, True, M3, use=np.ones(2, dtype=np.uint8), out=out3)
        outs += [G3, sizes, out3]
    return outs


KERNELS = {
    "pilot": _pilot,
    "pilot_whole": _pilot_whole,
    "pilot_csr": _pilot_csr,
    "rowwise": _rowwise_scores,
    "lightweight": _lightweight,
    "nearest_seed": _nearest_seed,
    "hinge": _hinge,
    "kmeanspp": _kmeanspp,
    "leverage": _leverage,
}


def _bits(outs):
    """Every output's bytes, its NaNs made one: which NaN an operation on two NaNs gives is the order of its operands,
    which the compiler picks (a sum commutes), and a NaN's sign and payload carry nothing."""
    outs = [np.asarray(o) for o in outs]
    return [np.where(np.isnan(o), np.nan, o).tobytes() if o.dtype.kind == "f" else o.tobytes() for o in outs]


def _run(kernel, X, level):
    with capped(level), np.errstate(all="ignore"):
        return _bits(KERNELS[kernel](X, np.random.default_rng(11)))


def _levels_here():
    """The levels the machine runs above the baseline; the others skipped with the reason."""
    best = LEVELS.index(_cpu_level.detected_level())
    return [
        pytest.param(level, marks=pytest.mark.skipif(i > best, reason=f"this processor has no {level}"))
        for i, level in enumerate(LEVELS)
        if i > 0
    ]


@pytest.mark.parametrize("level", _levels_here())
@pytest.mark.parametrize("kind", ["normal", "specials", "huge", "tiny"])
@pytest.mark.parametrize("kernel", sorted(KERNELS))
def test_kernel_gives_the_baseline_bits_at_every_level(kernel, kind, level):
    rng = np.random.default_rng(len(kernel) * 100 + len(kind))
    for n, d in SHAPES:
        X = _values(kind, n, d, rng)
        assert _run(kernel, X, level) == _run(kernel, X, "scalar"), (n, d)


def _one_hot_rows(n, values, rng):
    """Rows of two text columns one-hot (``values`` each, frequencies falling as 1 / rank) beside three numbers, as the
    encoder writes them (each row's ones first), with 0/1 labels that depend on both."""
    p = 1.0 / np.arange(1, values + 1)
    a, b = (rng.choice(values, size=n, p=p / p.sum()) for _ in range(2))
    num = rng.standard_normal((n, 3))
    indices = np.column_stack([a, values + b, 2 * values + np.arange(3)[None, :].repeat(n, 0)])
    data = np.column_stack([np.ones((n, 2)), num])
    X = sp.csr_matrix((data.ravel(), indices.ravel(), np.arange(0, 5 * n + 1, 5)), shape=(n, 2 * values + 3))
    y = (num[:, 0] + (a % 3 == 0) - 0.5 * (b == 0) + rng.standard_normal(n) > 0.3).astype(np.int64)
    return X, y


@pytest.mark.parametrize("level", _levels_here())
def test_the_pilot_of_one_hot_rows_gives_the_baseline_scores(level):
    # enough values that the Newton steps eliminate a text column's values and the pass reads the elimination's
    # blocks; the exponentials of both passes are the kernels' own
    from veltrane.core.coreset.sens_lg import sensitivity_pilot

    rng = np.random.default_rng(5)
    X, y = _one_hot_rows(6000, 90, rng)
    w = rng.uniform(0.5, 2.0, X.shape[0])
    runs = {}
    for at in ("scalar", level):
        with capped(at):
            runs[at] = _bits([sensitivity_pilot(X, y, w, read_sparse=True)])
    assert runs[level] == runs["scalar"]


@pytest.mark.parametrize("level", _levels_here())
def test_kmeanspp_gives_the_baseline_seeds_on_rows_past_the_tracking_size(level):
    # enough rows x candidates that the pass keeps the running masses itself (kTrackBytes in kmeans_pp.hpp)
    rng = np.random.default_rng(4)
    X = rng.standard_normal((100_000, 3)) + rng.integers(0, 4, (100_000, 1)) * 3
    w, u = rng.uniform(0.5, 2.0, X.shape[0]), rng.random(1 + 3 * 16)
    with capped(level):
        seeds = _kmeans_pp.seed_dense(X, w, 4, 16, u, True)[0]
    with capped("scalar"):
        assert np.array_equal(_kmeans_pp.seed_dense(X, w, 4, 16, u, True)[0], seeds)


def test_every_module_with_dispatched_kernels_follows_the_setting():
    best = LEVELS.index(_cpu_level.detected_level())
    assert len(_cpu_level._module_levels()) >= 5  # pilot, rowwise, k-means, k-means++, SVM modules
    for i, level in enumerate(LEVELS):
        with capped(level):
            assert set(_cpu_level._module_levels()) == {LEVELS[min(i, best)]}
            assert _cpu_level.level() == LEVELS[min(i, best)]


def _dispatching_headers():
    """The kernel headers that include cpu_level.hpp, directly or through another header."""
    headers = {h.name: h.read_text() for h in (SOURCE / "cpp" / "include" / "veltrane").glob("*.hpp")}
    found, grown = {"cpu_level.hpp"}, True
    while grown:
        more = {
            name for name, text in headers.items() if any(f'#include "veltrane/{h}"' in text for h in found)
        } - found
        found |= more
        grown = bool(more)
    return found - {"cpu_level.hpp"}


def test_every_module_that_declares_a_dispatched_kernel_follows_the_setting():
    headers = _dispatching_headers()
    assert {"pilot.hpp", "rowwise.hpp", "kmeans.hpp", "kmeans_pp.hpp", "svm.hpp"} <= headers
    declaring = [
        pxd
        for pxd in (SOURCE / "veltrane").rglob("*.pxd")
        if set(re.findall(r'extern from "veltrane/([\w.]+)"', pxd.read_text())) & headers
    ]
    assert len(declaring) >= 5
    for pxd in declaring:  # each compiled module holds its own cap: it must hand its setter over at import
        assert re.search(r"^follow_cpu_level\(\)$", pxd.with_suffix(".pyx").read_text(), re.M), pxd


def _import_with(value):
    env = {k: v for k, v in os.environ.items() if k != "VELTRANE_CPU_LEVEL"}
    if value is not None:
        env["VELTRANE_CPU_LEVEL"] = value
    return subprocess.run(
        [sys.executable, "-c", "import veltrane._cpu_level as c; print(c.level())"],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )


@pytest.mark.parametrize("value", ["AVX2", "sse", "avx-512", " scalar"])
def test_an_unknown_level_is_refused_at_import_naming_the_choices(value):
    proc = _import_with(value)
    assert proc.returncode != 0
    assert "ValueError: VELTRANE_CPU_LEVEL must be one of 'scalar', 'avx2', 'avx512'" in proc.stderr
    assert repr(value) in proc.stderr


@pytest.mark.parametrize("value, expected", [(None, None), ("", None), ("scalar", "scalar"), ("avx512", None)])
def test_the_setting_caps_the_level_and_unset_means_the_best(value, expected):
    proc = _import_with(value)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == (expected or _cpu_level.detected_level())


def test_a_test_cannot_set_an_unknown_level():
    with pytest.raises(ValueError, match="must be one of"):
        _cpu_level._set_level("avx1024")
    assert _cpu_level.level() in LEVELS
