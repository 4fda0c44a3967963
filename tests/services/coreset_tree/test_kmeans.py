"""The k-means tree service: constructor, the weighted fit hook and the whole road."""

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.cluster import KMeans

from veltrane.core.coreset import CoresetKMeans
from veltrane.core.sklearn_extra import kmeans_plusplus_w
from veltrane.services.common import CoresetParamsKMeans
from veltrane.services.coreset_tree.kmeans import DEFAULT_N_INIT, CoresetTreeServiceKMeans


def make(tmp_path, **kw):
    kw.setdefault("optimized_for", "training")
    return CoresetTreeServiceKMeans(working_directory=str(tmp_path), **kw)


def test_k_is_required_to_be_a_count(tmp_path):
    with pytest.raises(TypeError, match="Argument 'k' has incorrect type \\(expected int, got NoneType\\)"):
        make(tmp_path, k=None)


@pytest.mark.parametrize(
    "optimized_for, coreset_params, k, training, cleaning",
    [
        (["training"], None, 3, ("practical", 3), None),
        (
            ["training", "cleaning"],
            {"cleaning": {"algorithm": "lightweight", "k": 2}},
            8,
            ("practical", 8),
            ("practical", 8),
        ),
        ("cleaning", None, 5, None, ("practical", 5)),
        # what the caller names for the training coreset stands; the rest follows the service's k
        ("training", {"algorithm": "lightweight"}, 4, ("lightweight", 4), None),
        ("training", {"training": {"k": 6}}, 4, ("practical", 6), None),
        ("training", {"training": {"algorithm": "offline", "k": 2}}, 4, ("offline", 2), None),
        ("training", CoresetParamsKMeans(), 4, ("lightweight", 8), None),
    ],
)
def test_coresets_sample_for_the_services_k(tmp_path, optimized_for, coreset_params, k, training, cleaning):
    svc = make(tmp_path, optimized_for=optimized_for, coreset_params=coreset_params, k=k)
    assert svc._coreset_cls is CoresetKMeans and svc.model_cls is KMeans
    if training is None:
        assert "training" not in svc.coreset_params
    else:
        rec = svc.coreset_params["training"]
        assert (rec.algorithm, rec.k) == training
    if cleaning is None:
        assert "cleaning" not in svc.coreset_params
    else:
        rec = svc.coreset_params["cleaning"]
        assert (rec.algorithm, rec.k) == cleaning
    assert svc.params["k"] == k and svc.k == k


class Recorder(KMeans):
    """KMeans that remembers the keywords of its fit."""

    def fit(self, X, y=None, sample_weight=None, **kw):
        self.fit_keywords = dict(kw, sample_weight=sample_weight)
        return super().fit(X, y, sample_weight=sample_weight)


@pytest.fixture
def svc(tmp_path):
    return make(tmp_path, k=3, model_cls=Recorder)


@pytest.fixture
def rows(data):
    X, _ = data("clusters", n=200)
    return X, np.random.default_rng(3).uniform(0.5, 2.0, size=len(X))


def test_fit_hook_creates_a_seeded_model(svc, rows):
    X, w = rows
    model = svc._fit_internal(
        X, None, w, params={"preprocessing_stage": "auto"}, n_clusters=5, random_state=7, max_iter=50
    )
    assert isinstance(model, Recorder)
    assert (model.n_clusters, model.n_init, model.random_state, model.max_iter) == (5, 1, 7, 50)
    # the best of the runs from the seedings that the one seeded stream draws
    stream = np.random.default_rng(7)
    seedings = [kmeans_plusplus_w(X=X, n_clusters=5, w=w, random_state=stream)[0] for _ in range(DEFAULT_N_INIT)]
    costs = [KMeans(5, init=s, n_init=1, max_iter=50).fit(X, sample_weight=w).inertia_ for s in seedings]
    assert any(np.array_equal(model.init, s) for s in seedings)
    assert model.inertia_ == pytest.approx(min(costs))
    assert set(model.fit_keywords) == {"sample_weight"}
    np.testing.assert_array_equal(model.fit_keywords["sample_weight"], w)
    assert svc.data_manager.data_params_internal.last_fit_preprocessing_stage == "auto"


@pytest.mark.filterwarnings("ignore:Explicit initial center position")
def test_fit_hook_keeps_a_given_model(svc, rows):
    X, w = rows
    given = KMeans(n_clusters=4, n_init=3, max_iter=40, random_state=1)
    out = svc._fit_internal(X, None, w, model=given, params={}, tol=0.5)
    assert out is given
    assert (given.n_clusters, given.n_init, given.max_iter, given.tol) == (4, 3, 40, 1e-4)
    assert given.init.shape == (4, X.shape[1]) and given.cluster_centers_.shape == (4, X.shape[1])
    assert svc.data_manager.data_params_internal.last_fit_preprocessing_stage is None


def test_fit_is_the_best_of_several_initialisations(svc):
    """Clusters of unequal sizes: one weighted k-means++ seeding now and then leaves two centres in one cluster
    (a cost 1.6 times the best); the best of the default number of runs never does."""
    rng = np.random.default_rng(3)
    centres = rng.uniform(-20, 20, size=(8, 10))
    X = centres[rng.choice(8, size=2000, p=rng.dirichlet(np.full(8, 0.7)))] + rng.normal(size=(2000, 10))
    w = rng.uniform(0.5, 3.0, size=len(X))
    best = KMeans(8, n_init=20, random_state=0).fit(X, sample_weight=w).inertia_

    def costs(**kw):
        return np.array(
            [svc._fit_internal(X, None, w, n_clusters=8, random_state=seed, **kw).inertia_ / best for seed in range(10)]
        )

    assert costs(n_init=1).max() > 1.2  # the fault the several runs mend
    assert costs().max() < 1.01


def assert_same_model(got, want):
    """Every attribute of two fitted models equal, bit for bit and of the same type."""
    assert type(got) is type(want) and sorted(vars(got)) == sorted(vars(want))
    for name, value in vars(want).items():
        other = getattr(got, name)
        assert type(other) is type(value), name
        if isinstance(value, np.ndarray):
            assert other.dtype == value.dtype, name
            np.testing.assert_array_equal(other, value, err_msg=name)
        else:
            assert other == value, name


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(
    "params, given",
    [
        ({}, False),
        ({"max_iter": 2}, False),  # runs stopped before they converge
        ({"tol": 0.5, "n_init": 4}, False),
        ({"random_state": None}, False),
        ({}, True),
    ],
)
def test_runs_followed_without_models_pick_the_fitted_best(tmp_path, monkeypatch, dtype, params, given):
    """The default model's runs, followed without a fit per run, give the very model that a fit per run gives: a
    created model made from its run carries what its fit would leave on it, on any number of threads. A given model
    is fitted from the chosen seeds on the threads the caller's process gives it, where k-means adds the rows'
    shares in the order the threads finish: it is the same model bit for bit on one OpenMP thread."""
    from threadpoolctl import threadpool_limits

    import veltrane.services.coreset_tree.kmeans as module

    rng = np.random.default_rng(4)
    centres = rng.uniform(-6, 6, size=(6, 5))
    X = (centres[rng.integers(0, 6, 900)] + rng.normal(size=(900, 5))).astype(dtype)
    w = rng.uniform(0.5, 3.0, size=len(X))
    svc = make(tmp_path, k=6)
    params = dict({"random_state": 3}, **params)

    def fit():
        model = KMeans(6, max_iter=100) if given else None
        with threadpool_limits(limits=1 if given else None, user_api="openmp"):
            return svc._fit_internal(X, None, w, model=model, n_clusters=6, **params)

    if params["random_state"] is None:  # an unseeded stream: the same seeds for both roads
        monkeypatch.setattr(np.random, "default_rng", lambda seed=None, _rng=np.random.default_rng: _rng(11))
    followed = fit()
    monkeypatch.setattr(module, "_lloyd_runs", lambda *a, **kw: None)
    per_fit = fit()
    assert_same_model(followed, per_fit)


def test_a_model_made_from_its_run_warns_as_its_fit_does():
    """Rows of fewer distinct points than clusters: the model made from the run warns as the fit warns, and is that
    fit's model (a fit on the one OpenMP thread the runs took: on others, no model is made from the run)."""
    import warnings

    from sklearn.exceptions import ConvergenceWarning
    from threadpoolctl import threadpool_limits

    import veltrane.services.coreset_tree.kmeans as module

    X = np.repeat(np.array([[0.0, 1.0], [3.0, 3.0], [5.0, -2.0]]), 40, axis=0)
    w = np.linspace(0.5, 2.0, len(X))
    seeds = np.array([X[0], X[40], X[80], X[1], X[41]])  # two seeds on points that hold other seeds
    runs = module._lloyd_runs(KMeans(5, n_init=1), X, w, n_threads=1)

    def warned(make):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = make()
        return model, [(w.category, str(w.message)) for w in caught]

    with threadpool_limits(limits=1, user_api="openmp"):  # the runs' one thread, as the service holds it
        made, made_warnings = warned(lambda: runs.fitted(KMeans(5, n_init=1, init=seeds), runs(seeds)))
        fitted, fit_warnings = warned(lambda: KMeans(5, n_init=1, init=seeds).fit(X, sample_weight=w))
    assert made_warnings == fit_warnings
    assert [c for c, _ in fit_warnings] == [ConvergenceWarning]
    assert_same_model(made, fitted)


@pytest.mark.parametrize(
    "case", ["extra attribute", "frame", "no copy", "other parameters", "other shape", "more threads"]
)
def test_a_model_is_made_from_its_run_only_where_its_fit_is_known(case):
    """Where a fit could leave more or other than the run tells (or change the rows), no model is made and the one
    given is untouched: the service then fits it."""
    import pandas as pd
    from threadpoolctl import threadpool_limits

    import veltrane.services.coreset_tree.kmeans as module

    rng = np.random.default_rng(6)
    X = rng.normal(size=(300, 3))
    w = rng.uniform(0.5, 2.0, size=len(X))
    seeds = X[:4].copy()
    rows = pd.DataFrame(X, columns=["a", "b", "c"]) if case == "frame" else X
    template = KMeans(4, n_init=1, copy_x=case != "no copy")
    runs = module._lloyd_runs(template, rows, w, n_threads=1)
    model = clone(template).set_params(init=seeds, n_clusters=3 if case == "other shape" else 4)
    if case == "extra attribute":
        model.note = "kept"
    if case == "other parameters":
        model.set_params(max_iter=7)
    before = dict(vars(model))
    with threadpool_limits(limits=2 if case == "more threads" else 1, user_api="openmp"):
        assert runs.fitted(model, runs(seeds)) is None
    assert vars(model).keys() == before.keys() and all(vars(model)[k] is v for k, v in before.items())


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("params", [{}, {"max_iter": 2}, {"tol": 0.05}])
@pytest.mark.parametrize("order", ["C", "F"])
def test_followed_runs_cost_what_their_fits_report(dtype, params, order):
    """Bit for bit on one OpenMP thread: on several, a fit and a run alike add the rows' shares in the order the
    threads finish."""
    from threadpoolctl import threadpool_limits

    from veltrane.services.coreset_tree.kmeans import _lloyd_runs

    rng = np.random.default_rng(5)
    X = (rng.normal(size=(700, 4)) * [1.0, 3.0, 0.5, 2.0] + 40.0).astype(dtype, order=order)  # far from the origin
    w = rng.gamma(2.0, 1.0, size=len(X))
    given = X.copy(order="K")
    with threadpool_limits(limits=1, user_api="openmp"):
        runs = _lloyd_runs(KMeans(7, n_init=1, **params), X, w)  # on the threads a fit takes now: one
        for seed in range(6):
            seeds = kmeans_plusplus_w(X, 7, w=w, random_state=seed)[0]
            fitted = KMeans(7, init=seeds, n_init=1, **params).fit(X, sample_weight=w)
            assert runs.cost(seeds) == fitted.inertia_
    np.testing.assert_array_equal(X, given)  # the rows are read, never centred in place


@pytest.mark.parametrize("threads", [2, 3, 8])
@pytest.mark.parametrize("follow", [True, False])
def test_seeds_and_runs_on_threads_are_those_of_one_thread(rows, threads, follow):
    from veltrane.core.sklearn_extra.wkmeans_plusplus import WeightedSeeding
    from veltrane.services.coreset_tree.kmeans import _lloyd_runs, _seeds_and_runs

    X, w = rows
    seeding = WeightedSeeding(X, 4, w=w)
    stream = np.random.default_rng(2)
    draws = [seeding.uniforms(stream) for _ in range(7)]

    def prepare():
        return _lloyd_runs(KMeans(4, n_init=1), X, w, n_threads=1) if follow else None

    seeds, runs = _seeds_and_runs(seeding, draws, prepare, 1)
    got_seeds, got_runs = _seeds_and_runs(seeding, draws, prepare, threads)
    for a, b in zip(got_seeds, seeds):
        np.testing.assert_array_equal(a, b)
    assert (runs is None) == (not follow) and (got_runs is None) == (not follow)
    for got, want in zip(got_runs or [], runs or []):  # labels, cost, centres, iterations
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[2], want[2])
        assert got[1] == want[1] and got[3] == want[3]


class Pool:
    """A thread pool that counts its workers."""

    sizes = []

    def __init__(self, max_workers):
        from concurrent.futures import ThreadPoolExecutor

        Pool.sizes.append(max_workers)
        self.pool = ThreadPoolExecutor(max_workers)

    def __getattr__(self, name):
        return getattr(self.pool, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.pool.__exit__(*exc)


@pytest.mark.parametrize("given", [False, True])
def test_a_fit_on_several_threads_is_the_fit_on_one_thread(tmp_path, monkeypatch, given):
    """The runs of a fit given several threads go on as many threads, and they choose the seeds of one thread; a
    created model is the one-thread model, bit for bit (the seedings are drawn from the one stream in order; each run,
    and the created model's fit, takes one thread)."""
    import veltrane.services.coreset_tree.kmeans as module

    rng = np.random.default_rng(8)
    centres = rng.uniform(-6, 6, size=(5, 6))
    X = centres[rng.integers(0, 5, 3000)] + rng.normal(size=(3000, 6))
    w = rng.uniform(0.5, 3.0, size=len(X))
    svc = make(tmp_path, k=5)
    monkeypatch.setattr(module, "ThreadPoolExecutor", Pool)
    Pool.sizes = []

    def fit(n_jobs):
        monkeypatch.setattr(module, "fit_thread_count", lambda n_rows: n_jobs)
        model = KMeans(5, max_iter=100) if given else None
        return svc._fit_on_coreset(X, None, w, model=model, n_clusters=5, random_state=1)

    one = fit(1)
    assert Pool.sizes == []
    several = fit(4)
    assert Pool.sizes == [4]
    np.testing.assert_array_equal(several.init, one.init)  # the same choice of seeds
    if not given:  # a given model is fitted on the threads it is given
        np.testing.assert_array_equal(several.cluster_centers_, one.cluster_centers_)
        assert several.inertia_ == one.inertia_
    with pytest.raises(ValueError):  # refused while the seedings run on the workers
        svc._fit_on_coreset(X, None, w, n_clusters=5, max_iter=-1)


@pytest.mark.parametrize("kw", [{"max_iter": -1}, {"tol": -1.0}, {"algorithm": "fast"}])
def test_default_model_refuses_bad_parameters(tmp_path, rows, kw):
    X, w = rows
    with pytest.raises(ValueError):
        make(tmp_path, k=3)._fit_internal(X, None, w, n_clusters=2, **kw)


def test_fit_hook_takes_k_when_no_number_of_clusters_is_named(svc, rows):
    X, w = rows
    assert svc._fit_internal(X, None, w, model_fit_params={}).n_clusters == 3


@pytest.mark.parametrize(
    "kw, error, match",
    [
        ({"sparse_threshold": None}, TypeError, None),
        ({"sparse_threshold": "0.5"}, TypeError, "must be real number, not str"),
        ({"sparse_threshold": 0}, None, None),
        ({"sparse_threshold": np.float32(0.5)}, None, None),
        ({"preprocessing_info": []}, TypeError, "Argument 'preprocessing_info' has incorrect type"),
        ({"model_fit_params": []}, TypeError, "Argument 'model_fit_params' has incorrect type"),
        ({"n_init": 3}, None, None),
        ({"n_init": "auto"}, None, None),
        ({"n_init": 2.0}, TypeError, "n_init"),
        ({"n_init": 0}, ValueError, "n_init"),
        ({"model_fit_params": {"sample_weight": None}}, TypeError, "sample_weight"),
    ],
)
def test_fit_hook_arguments(svc, rows, kw, error, match):
    X, w = rows
    if error is None:
        svc._fit_internal(X, None, w, n_clusters=2, **kw)
    else:
        with pytest.raises(error, match=match):
            svc._fit_internal(X, None, w, n_clusters=2, **kw)


def test_fit_hook_takes_the_seeding_result_as_a_pair(svc, rows, monkeypatch):
    import veltrane.services.coreset_tree.kmeans as module

    X, w = rows

    class CentresAlone(module.WeightedSeeding):
        def __call__(self, u):
            return super().__call__(u)[0]

    monkeypatch.setattr(module, "WeightedSeeding", CentresAlone)
    with pytest.raises(ValueError, match="unpack|shape"):
        svc._fit_internal(X, None, w, n_clusters=3)


def test_fit_hook_refuses_empty_data_and_keeps_the_stage_of_a_failed_fit(svc, rows):
    X, w = rows
    svc._fit_internal(X, None, w, params={"preprocessing_stage": "user"}, n_clusters=2)
    with pytest.raises(ValueError, match="Can't fit on empty data"):
        svc._fit_internal(X[:0], None, w[:0], params={"preprocessing_stage": "auto"})
    with pytest.raises(ValueError):
        svc._fit_internal(X, None, w, params={"preprocessing_stage": "auto"}, n_clusters=2, max_iter=-1)
    assert svc.data_manager.data_params_internal.last_fit_preprocessing_stage == "user"


@pytest.mark.parametrize(
    "source, ctor, fit",
    [
        ("arrays", {"k": 3}, None),
        ("frame", None, {"n_clusters": 3, "random_state": 0}),
        ("file", None, {"n_clusters": 3, "random_state": 0}),
    ],
)
def test_road(tmp_path, road, source, ctor, fit):
    svc, loaded = road(CoresetTreeServiceKMeans, "clusters", source, tmp_path, ctor=ctor, fit=fit, min_quality=0.95)
    assert loaded.model.n_clusters == 3
    assert loaded.k == svc.k and loaded.coreset_params == svc.coreset_params


@pytest.mark.parametrize("fit_kw", [{"n_init": 1}, {"model": KMeans(3, n_init=2)}, {}])
def test_fit_limits_openmp_threads_to_the_coreset(tmp_path, data, monkeypatch, fit_kw):
    """scikit-learn's k-means takes no thread count: its OpenMP threads are limited while the service fits (one
    for a small coreset), and the caller's limit is back afterwards. Runs followed without a fit take one thread
    each."""
    from threadpoolctl import threadpool_info, threadpool_limits

    import veltrane.services.coreset_tree.kmeans as module

    seen = []
    fit = KMeans.fit

    def spy(self, *args, **kwargs):
        seen.extend(p["num_threads"] for p in threadpool_info() if p["user_api"] == "openmp")
        return fit(self, *args, **kwargs)

    lloyd_runs = module._lloyd_runs

    def spy_runs(*args, **kwargs):
        seen.append(kwargs["n_threads"])
        return lloyd_runs(*args, **kwargs)

    monkeypatch.setattr(KMeans, "fit", spy)
    monkeypatch.setattr(module, "_lloyd_runs", spy_runs)
    X, _ = data("clusters")
    svc = make(tmp_path, k=3, chunk_size=200)
    svc.build(X)
    with threadpool_limits(limits=4, user_api="openmp"):
        svc.fit(**fit_kw)
        after = {p["num_threads"] for p in threadpool_info() if p["user_api"] == "openmp"}
    assert seen and set(seen) == {1} and after == {4}


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
@pytest.mark.parametrize("search", [False, True])
def test_float32_rows_predict_after_a_reload_and_a_new_fit(tmp_path, monkeypatch, manager, search):
    # the store gives the fit float64 (SQLite) or float32 (HDF5) rows; the caller predicts with either
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", manager)
    X = np.random.default_rng(0).normal(size=(200, 3)).astype(np.float32)
    svc = make(tmp_path, chunk_size=100)
    svc.build(X)
    svc.fit(n_clusters=3)
    svc.save(str(tmp_path / "save"))
    loaded = CoresetTreeServiceKMeans.load(str(tmp_path / "save"), working_directory=str(tmp_path))
    if search:
        loaded.grid_search({"n_clusters": [2, 3]})
    else:
        loaded.fit(n_clusters=3)
    for rows in (X, X.astype(np.float64)):
        np.testing.assert_array_equal(
            loaded.predict(rows), loaded.model.predict(loaded.model.cluster_centers_.dtype.type(rows))
        )
