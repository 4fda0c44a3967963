"""The coreset tree service for k-means clustering."""


import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Dict  # no-cython-lint (the name of text annotations)

import numpy as np
from sklearn.base import clone
from sklearn.cluster import KMeans
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_array

try:  # the steps of scikit-learn's own k-means fit that `_lloyd_runs` follows; private, so a version may lack them
    from sklearn.cluster._kmeans import _kmeans_single_lloyd, _tolerance
    from sklearn.utils._openmp_helpers import _openmp_effective_n_threads
    from sklearn.utils.validation import _check_sample_weight
except ImportError:  # pragma: no cover - another scikit-learn
    _kmeans_single_lloyd = None

from veltrane._argcheck import as_real, check_type
from veltrane.common import thread_pools
from veltrane.core.coreset import CoresetKMeans
from veltrane.core.sklearn_extra.wkmeans_plusplus import WeightedSeeding
from veltrane.data.common import SPARSE_THRESHOLD
from veltrane.services.common import CoresetParamsKMeans, DataTuningParams
from veltrane.services.coreset_tree._base import _PURPOSES, CoresetTreeService
from veltrane.services.coreset_tree._family_rules import family_constructor, keep_model_cls, parameters_doc
from veltrane.services.coreset_tree._mixin import CoresetTreeServiceUnsupervisedMixin
from veltrane.services.helpers import fit_thread_count
from veltrane.utils import telemetry

__all__ = ["CoresetTreeServiceKMeans", "DEFAULT_N_INIT"]

# The training coreset's algorithm where the caller names none: the practical sensitivity, seeded by k-means++ for
# the service's k, gives every cluster its draws, a small tight cluster near the mean included; the lightweight
# sensitivity (half the weight share, half the squared distance to the mean) does not see clusters. The practical
# sensitivity is also the cleaning coresets' own. bench/quality.py holds the figures that compare them.
TRAINING_ALGORITHM = "practical"


def _named_fields(coreset_params, purpose):
    """The coreset parameters the caller named for ``purpose``: the keys of its dict, every field for a record,
    none for None."""
    if isinstance(coreset_params, dict) and coreset_params and set(coreset_params) <= set(_PURPOSES):
        coreset_params = coreset_params.get(purpose)
    if coreset_params is None:
        return set()
    if isinstance(coreset_params, dict):
        return set(coreset_params)
    return {"algorithm", "k"}


# Initialisations of a fit that names no number of them: k-means on a coreset of a few thousand rows takes
# milliseconds, so ten seedings cost little and one unlucky seeding no longer decides the clustering.
DEFAULT_N_INIT = 10


def _lloyd_runs(template, X, weights, n_threads=None):
    """The runs that ``template``'s fit on ``X`` makes from given initial centres, followed without a fit: a
    `_LloydRuns` (called with the centres of a run, it gives the run), or None where that fit cannot be followed
    step by step.

    The runs of a fit differ only in their initial centres: scikit-learn's ``KMeans`` checks the rows, the weights
    and its parameters, centres the rows and takes its tolerance from their variance the same way every time. This
    does that once and then runs, per call, the very Lloyd iterations that ``KMeans.fit`` runs (its own function,
    with the same arguments), so the runs are those the fits would make, bit for bit, at a fraction of their
    checking. Only a dense fit of scikit-learn's ``KMeans`` itself with the Lloyd algorithm and no printing is
    followed; for any other model (a subclass included) or input, None.

    ``n_threads`` None runs each call on the OpenMP threads a fit would take now, with BLAS held at one thread for
    the call as the fit holds it. A number runs each call on that many OpenMP threads and leaves BLAS as it is: the
    caller then holds BLAS at one thread around all its calls (set once, the limit costs nothing per run, and no
    two threads change it at once), and the object may be called from several threads together. A fit on one
    OpenMP thread makes the run of a call with ``n_threads`` 1, bit for bit (more threads add the rows' shares
    in the order the threads finish).
    """
    if type(template) is not KMeans or hasattr(X, "tocsr"):
        return None
    params = template.get_params()
    if params.get("algorithm") != "lloyd" or params.get("verbose"):
        return None
    check_params = getattr(template, "_validate_params", None)
    if _kmeans_single_lloyd is None or check_params is None:  # pragma: no cover - another scikit-learn
        return None
    lloyd = _kmeans_single_lloyd
    if n_threads is not None:
        lloyd = getattr(_kmeans_single_lloyd, "__wrapped__", None)  # without the limit it sets on every call
        if lloyd is None:  # pragma: no cover - another scikit-learn
            return None
    check_params()
    given = check_array(X, dtype=[np.float64, np.float32], order="C", accept_large_sparse=False)  # only read
    tol = _tolerance(given, params["tol"])
    sample_weight = _check_sample_weight(weights, given, dtype=given.dtype)
    threads = _openmp_effective_n_threads() if n_threads is None else int(n_threads)
    mean = given.mean(axis=0)
    rows = np.subtract(given, mean, order="C")  # the fit's centred copy of the rows, made in one pass
    return _LloydRuns(lloyd, rows, sample_weight, mean, tol, params, threads,
                      isinstance(X, np.ndarray), _openmp_effective_n_threads)


class _LloydRuns:
    """The Lloyd runs of one ``KMeans`` fit on prepared rows (see `_lloyd_runs`).

    Called with the initial centres of a run, it gives the run as the fit's Lloyd function returns it: ``(labels,
    cost, centres, iterations)``, the centres taken about the rows' mean. `fitted` then makes a model of the same
    parameters, started from those centres, what its fit makes of them, without fitting it again.
    """

    def __init__(self, lloyd, rows, sample_weight, mean, tol, params, threads, plain_rows, fit_threads):
        self._lloyd = lloyd
        self._rows = rows
        self._weight = sample_weight
        self._mean = mean
        self._tol = tol
        self._params = params
        self._threads = threads
        self._plain_rows = plain_rows  # a fit of a frame would keep its column names as well
        self._fit_threads = fit_threads

    def __call__(self, seeds):
        init = check_array(seeds, dtype=self._rows.dtype, copy=True, order="C")
        init -= self._mean
        return self._lloyd(self._rows, self._weight, init, max_iter=self._params["max_iter"], verbose=False,
                           tol=self._tol, n_threads=self._threads)

    def cost(self, seeds):
        """The weighted cost that the run from ``seeds`` reaches (the ``inertia_`` its fit reports)."""
        return self(seeds)[1]

    def fitted(self, model, run):
        """``model``, a ``KMeans`` of the parameters these runs follow with the initial centres of ``run``, fitted as
        its fit leaves it (the same attributes, bit for bit, and the same warning about fewer distinct clusters),
        from the ``run`` already made; None, with ``model`` untouched, where its fit may differ: a model carrying
        more than its parameters, rows that are not a plain array, a fit that would copy no rows, or one that would
        run on other threads than the runs took."""
        params = model.get_params()
        same = {k: v for k, v in params.items() if k not in ("init", "n_clusters", "n_init")}
        if (type(model) is not KMeans or set(vars(model)) != set(params) or not self._plain_rows
                or params["n_init"] != 1 or not params["copy_x"] or self._fit_threads() != self._threads
                or same != {k: v for k, v in self._params.items() if k in same}):
            return None
        labels, inertia, centres, n_iter = run
        if centres.shape != (params["n_clusters"], self._rows.shape[1]):
            return None
        distinct = int(np.count_nonzero(np.bincount(labels, minlength=params["n_clusters"])))
        if distinct < params["n_clusters"]:
            warnings.warn(
                "Number of distinct clusters ({}) found smaller than n_clusters ({}). Possibly due to duplicate "
                "points in X.".format(distinct, params["n_clusters"]),
                ConvergenceWarning,
                stacklevel=2,
            )
        model.n_features_in_ = self._rows.shape[1]
        model._tol = self._tol
        model._n_init = 1
        model._algorithm = params["algorithm"]
        model._n_threads = self._threads
        model.cluster_centers_ = centres + self._mean
        model._n_features_out = model.cluster_centers_.shape[0]
        model.labels_ = labels
        model.inertia_ = inertia
        model.n_iter_ = n_iter
        return model


def _seeds_and_runs(seeding, draws, prepare, threads):
    """The seeds of every run and, when ``prepare()`` gives followed runs (`_lloyd_runs`), the run from them:
    ``(seeds, runs)``, in the order of ``draws``, runs None otherwise.

    ``seeding`` (a `WeightedSeeding`) places the seeds of a run from its uniforms in ``draws``. On more than one
    of ``threads`` the seedings, then the runs, go on that many threads at once (both read the rows without the
    interpreter lock; the runs must take a fixed number of OpenMP threads), and the main thread prepares the runs
    while the seedings are placed: the seeds and runs are those of one thread, whatever the number.
    """
    threads = min(int(threads), len(draws))
    if threads <= 1:
        seeds = [seeding(u)[0] for u in draws]
        runs = prepare()
        return seeds, None if runs is None else [runs(s) for s in seeds]
    with ThreadPoolExecutor(max_workers=threads) as pool:
        placing = [pool.submit(seeding, u) for u in draws]
        runs = prepare()
        # a run waits on a seeding that a worker took off the queue before the run: it never waits on itself
        running = None if runs is None else [pool.submit(_run_of_placed, runs, f) for f in placing]
        seeds = [f.result()[0] for f in placing]
        return seeds, None if running is None else [f.result() for f in running]


def _run_of_placed(runs, placing):
    return runs(placing.result()[0])


class CoresetTreeServiceKMeans(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    """Subclass of CoresetTreeService for KMeans.

    A service for creating a coreset tree for k-means clustering and working with it. ``optimized_for`` is
    required and names the main usage of the service: "training", "cleaning" or both as a list.

    Fit models through the service: its fit extends the k-means++ seeding to the sample weights that the weighted
    coreset rows need (weighted k-means++ initial centres, a fit with the row weights) and keeps the best of
    several such initialisations (``n_init``, 10 by default). The default model class is scikit-learn's ``KMeans``
    with that weighted seeding.
    """

    _coreset_cls = CoresetKMeans
    _coreset_params_cls = CoresetParamsKMeans
    model_cls = KMeans
    _data_tuning_params_cls = DataTuningParams

    @telemetry
    @family_constructor(without=("n_classes",), annotations={"chunk_size": "Union[dict, int]"},
                        after={"k": "chunk_by"})
    def __init__(self, *, k: int = 8, **keywords):
        super().__init__(**keywords)
        keep_model_cls(self, keywords["model_cls"])
        # k is the default number of clusters of a fit as well, so it is kept (and saved) in every case
        self.k = k
        self.params["k"] = k
        if "cleaning" in self.optimized_for:
            self.coreset_params["cleaning"].algorithm = "practical"
            self.coreset_params["cleaning"].k = k
        if "training" in self.optimized_for:
            # The training coreset samples for the service's k unless the caller says otherwise.
            named = _named_fields(keywords["coreset_params"], "training")
            if "algorithm" not in named:
                self.coreset_params["training"].algorithm = TRAINING_ALGORITHM
            if "k" not in named:
                self.coreset_params["training"].k = k

    __doc__ += parameters_doc(
        __init__,
        "scikit-learn's ``KMeans`` (with the weighted seeding)",
        k=("int, default 8", "The number of clusters: the coresets are computed for ``k`` centres (the training "
           "coreset by the practical sensitivity, unless its coreset parameters name another algorithm or k), and a "
           "fit that names no number of clusters (and gets no model that has one) makes ``k`` clusters."),
    )

    def _predict(self, X):
        # the rows of a fit come from the store (float64 from SQLite, the build's dtype from HDF5), the rows of a
        # prediction from the caller: scikit-learn's k-means refuses rows of another float type than its centres
        centres = getattr(self.model, "cluster_centers_", None)
        if (isinstance(X, np.ndarray) and isinstance(centres, np.ndarray) and X.dtype != centres.dtype
                and X.dtype.kind in "fiub" and centres.dtype.kind == "f"):
            X = X.astype(centres.dtype)
        return super()._predict(X)

    def _fit_internal(self, X, y, weights, model=None, params=None, preprocessing_info: "Dict" = None,
                      sparse_threshold: "float" = SPARSE_THRESHOLD, model_fit_params: "Dict" = None, **model_params):
        """Weighted k-means on the coreset rows, the best of several initialisations.

        Each initialisation seeds the centres by weighted k-means++ on the coreset and runs k-means from them with
        the row weights; the run of the least weighted cost is kept. A coreset is small, so the runs cost little,
        and they keep one unlucky seeding from deciding the result. The number of runs is the "n_init" entry of
        the model parameters, else the given model's ``n_init``, else `DEFAULT_N_INIT` (also for "auto"). The
        "random_state" entry of the model parameters, else the given model's, seeds the seedings.

        Runs of scikit-learn's ``KMeans`` itself are followed without a model per run (`_lloyd_runs`: the same
        runs, without the fit's checks each time), and a created model is made from the best run as its fit would
        make it, without fitting it again. With several runs, each run takes one thread (BLAS and OpenMP), so the
        costs and the choice are the same on any machine; followed runs go on the fit's threads at once (a few
        by the coreset's rows, `fit_thread_count`), and a created model is the one-thread fit of its
        run.

        A created model is the best run itself (``n_init`` 1, ``init`` the seeds it started from). A given model
        keeps its own settings; only its ``init`` is replaced by the best seeds, from which it is fitted. The
        number of clusters is ``n_clusters``, else the given model's, else the service's ``k``. The fit's
        preprocessing stage is recorded on the data manager. Returns the fitted model.
        """
        sparse_threshold = as_real(sparse_threshold)
        check_type("preprocessing_info", preprocessing_info, dict)
        check_type("model_fit_params", model_fit_params, dict)
        if not model_fit_params:
            model_fit_params = {}
        if X.shape[0] == 0:
            raise ValueError(
                "Can't fit on empty data! Check that the coreset contains data. Given X: " + str(X)
                + " with shape: " + str(X.shape)
            )
        n_clusters = model_params.pop("n_clusters", None)
        if n_clusters is None:
            n_clusters = getattr(model, "n_clusters", None) if model is not None else None
            if n_clusters is None:
                n_clusters = self.k
        random_state = model_params.get("random_state")
        if random_state is None and model is not None:
            random_state = getattr(model, "random_state", None)
        n_init = model_params.pop("n_init", getattr(model, "n_init", None))
        if n_init is None or (isinstance(n_init, str) and n_init == "auto"):
            n_init = DEFAULT_N_INIT
        check_type("n_init", n_init, int, allow_none=False)
        if n_init < 1:
            raise ValueError("n_init must be at least 1, got " + str(n_init))
        # one stream for every seeding, so the seedings differ and a seed makes them all reproducible
        if random_state is None or isinstance(random_state, (int, np.integer)):
            random_state = np.random.default_rng(random_state)
        template = model if model is not None else self.model_cls(n_clusters=n_clusters, n_init=1, **model_params)
        seeding = WeightedSeeding(X, n_clusters, w=weights)  # checks the rows and weights: its errors come first
        draws = [seeding.uniforms(random_state) for _ in range(n_init)]

        def run(seeds):
            return clone(template).set_params(n_clusters=n_clusters, init=seeds, n_init=1)

        if n_init == 1:
            best_seeds = seeding(draws[0])[0]
            best = None if model is not None else run(best_seeds).fit(X, y, sample_weight=weights,
                                                                       **model_fit_params)
        else:
            follow = not model_fit_params
            threads = fit_thread_count(X.shape[0])
            with thread_pools().limit(limits=1):
                followed = []

                def prepare():
                    followed.append(_lloyd_runs(template, X, weights, n_threads=1) if follow else None)
                    return followed[0]

                seeds, runs = _seeds_and_runs(seeding, draws, prepare, threads)
                if runs is None:  # a fit per run
                    models = [run(s).fit(X, y, sample_weight=weights, **model_fit_params) for s in seeds]
                    costs = [m.inertia_ for m in models]
                else:
                    models = [None] * n_init
                    costs = [r[1] for r in runs]
                at = 0
                for i in range(1, n_init):
                    if costs[i] < costs[at]:
                        at = i
                best_seeds, best = seeds[at], models[at]
                if model is None and best is None:  # runs followed without a model: the best one, as it ran
                    best = followed[0].fitted(run(best_seeds), runs[at])
                    if best is None:
                        best = run(best_seeds).fit(X, y, sample_weight=weights)
        if model is None:
            model = best
        else:
            model.set_params(init=best_seeds)
            model.fit(X, y, sample_weight=weights, **model_fit_params)
        self.data_manager.data_params_internal.last_fit_preprocessing_stage = (
            None if params is None else params.get("preprocessing_stage")
        )
        return model


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
