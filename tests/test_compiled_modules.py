"""The deliverable modules are compiled extensions that still behave like plain Python modules."""

import importlib
import inspect

import pytest

from veltrane.core.coreset._base import CoresetBase

DELIVERABLES = [
    "veltrane.core.array_ops",
    "veltrane.core.sklearn_extra.array_binning",
    "veltrane.core.sklearn_extra.whist",
    "veltrane.core.sklearn_extra.wqda",
    "veltrane.core.sklearn_extra.wsvd",
    "veltrane.core.coreset.sens_analytics",
    "veltrane.core.coreset.sens_dtc",
    "veltrane.core.coreset.sens_dtr",
    "veltrane.core.coreset.sens_gmm",
    "veltrane.core.coreset.sens_kmeans",
    "veltrane.core.coreset.sens_lg",
    "veltrane.core.coreset.sens_nmf",
    "veltrane.core.coreset.sens_pca",
    "veltrane.core.coreset.sens_qda",
    "veltrane.core.coreset.sens_reg",
    "veltrane.core.coreset.sens_svd",
    "veltrane.core.coreset.sens_svm",
    "veltrane.core.coreset.sens_uniform",
    "veltrane.core.estimator.lightweight",
    "veltrane.core.estimator.unified",
    "veltrane.core.estimator.uniform",
    "veltrane.core.tree.common",
    "veltrane.core.tree.leaf_layer",
    "veltrane.core.training.refinement.lgb",
    "veltrane.core.training.refinement.sklearn",
    "veltrane.core.training.refinement.xgb",
    "veltrane.configuration",
    "veltrane.scripts.veltrane_init",
    "veltrane.data.prep_engine",
    "veltrane.data.hdf5",
    "veltrane.data.sql",
    "veltrane.data.databricks.connection",
    "veltrane.data.storage.store_router",
    "veltrane.data.storage.local_store",
    "veltrane.data.storage.aws_store",
    "veltrane.data.storage.azure_file_store",
    "veltrane.data.storage.azure_blob_store",
    "veltrane.data.storage.gcp_store",
    "veltrane.services._service_root",
    "veltrane.services.coreset.algs",
    "veltrane.services.coreset_tree._tree_model_ops",
    "veltrane.services.coreset_tree.analytics",
    "veltrane.services.coreset_tree.dtc",
    "veltrane.services.coreset_tree.dtr",
    "veltrane.services.coreset_tree.kmeans",
    "veltrane.services.coreset_tree.lg",
    "veltrane.services.coreset_tree.lr",
    "veltrane.services.coreset_tree.svd",
]


@pytest.mark.parametrize("name", DELIVERABLES)
def test_deliverable_is_an_extension_module(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(".so"), module.__file__


def test_compiled_classes_derive_introspect_and_pickle_by_reference():
    import pickle

    from veltrane.core.coreset.sens_kmeans import CoresetKMeans

    assert issubclass(CoresetKMeans, CoresetBase)
    params = inspect.signature(CoresetKMeans.__init__).parameters
    assert params["algorithm"].default == "lightweight"
    assert params["algorithm"].kind is inspect.Parameter.KEYWORD_ONLY

    class Sub(CoresetKMeans):  # a Python class can derive from a compiled one
        pass

    coreset = Sub(algorithm="lightweight_per_feature")
    assert coreset.algorithm == "lightweight_per_feature"  # base property through super().__init__
    assert CoresetKMeans._coreset_type == "unsupervised"
    assert type(pickle.loads(pickle.dumps(CoresetKMeans()))) is CoresetKMeans


def test_module_globals_of_compiled_modules_can_be_patched(monkeypatch):
    import numpy as np

    from veltrane.core.coreset import sens_kmeans

    calls = []

    def fake_lightweight(X, w=None, **kwargs):
        calls.append(len(X))
        return np.ones(len(X))

    monkeypatch.setattr(sens_kmeans, "sensitivity_lightweight", fake_lightweight)
    coreset = sens_kmeans.CoresetKMeans().compute_sensitivities(np.zeros((5, 2)))
    assert calls == [5] and coreset.sensitivities.tolist() == [1.0] * 5


def test_importing_a_subpackage_stays_light():
    import subprocess
    import sys

    code = (
        "import sys, veltrane.core.coreset, veltrane.core.sklearn_extra, veltrane.core.estimator, veltrane.services;"
        "heavy = [m for m in ('h5py', 'tables', 'sqlite3', 'boto3', 'xgboost', 'lightgbm') if m in sys.modules];"
        "print(heavy)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


def test_a_tree_service_loads_hdf5_only_when_it_uses_it(tmp_path):
    """Importing a tree service (whose default data manager is SQLite) loads neither PyTables nor h5py; a service
    whose manager is the HDF5 one loads them then."""
    import subprocess
    import sys

    code = (
        "import sys\n"
        "from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR\n"
        "print(sorted(m for m in ('h5py', 'tables') if m in sys.modules))\n"
        "from veltrane.data.hdf5 import DataManagerHDF5\n"
        "print(sorted(m for m in ('h5py', 'tables') if m in sys.modules))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=tmp_path
    ).stdout.split()
    assert out == ["[]", "['h5py',", "'tables']"]


# the data layer's compiled modules (and the leaf layer, which builds on it)
DATA_LAYER = [
    name for name in DELIVERABLES if name.startswith(("veltrane.data.", "veltrane.configuration", "veltrane.scripts."))
]
DATA_LAYER.append("veltrane.core.tree.leaf_layer")


@pytest.mark.parametrize("name", DATA_LAYER)
def test_data_layer_docstrings_are_their_own_text(name):
    """No compiled function's docstring starts with a generated signature line."""
    module = importlib.import_module(name)
    functions = []
    for value in vars(module).values():
        if getattr(value, "__module__", None) != name:
            continue
        functions.append(value)
        if isinstance(value, type):
            functions.extend(f for f in vars(value).values() if callable(f) or isinstance(f, (property, staticmethod)))
    with_signature = [
        f.__qualname__
        for f in functions
        if (getattr(f, "__doc__", None) or "").startswith(getattr(f, "__name__", "?") + "(")
    ]
    assert with_signature == []
