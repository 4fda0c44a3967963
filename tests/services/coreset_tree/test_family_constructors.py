"""The constructors of the model-family tree services: the signature that help() shows, the keywords the class
documentation lists, and how a wrong call is refused."""

import inspect
import os
import pydoc
import re

import numpy as np
import pytest

from veltrane.services.coreset_tree._family_rules import family_constructor
from veltrane.services.coreset_tree.analytics import CoresetTreeServiceAnalytics
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.dtr import CoresetTreeServiceDTR
from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR
from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD

_TRAINING = "<TreeOptimizedFor.training: 'training'>"
_CALLABLE = "Callable[[np.ndarray, np.ndarray, np.ndarray], Any]"
_METADATA = "Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]], Union[list, dict, None]]"


def _signature(tuning, classes, purpose, chunk, coreset, k="", flag=""):
    """The text of a constructor signature from what tells the families apart."""
    return (
        "(self, *, data_manager: DataManagerT = None, data_params: Union[DataParams, dict] = None, "
        f"data_tuning_params: Union[{tuning}, dict] = None, n_instances: int = None, max_memory_gb: int = None, "
        f"{classes}optimized_for: Union[list, str]{purpose}, chunk_size: {chunk} = None, "
        f"chunk_by: Union[Callable, str, list] = None, {k}coreset_params: Union[{coreset}, dict] = None, "
        "working_directory: Union[str, os.PathLike] = None, cache_dir: Union[str, os.PathLike] = None, "
        f"node_train_function: {_CALLABLE} = None, node_train_function_params: dict = None, "
        f"node_metadata_func: {_METADATA} = None, chunk_sample_ratio: float = None, model_cls: Any = None{flag})"
    )


_N_CLASSES, _DEFAULT_PURPOSE, _FLAG = "n_classes: int = None, ", " = " + _TRAINING, ", build_w_estimation: bool = False"
_CLASSIFICATION = "DataTuningParamsClassification"
# The constructor signatures as users have known them, keyword for keyword.
SIGNATURES = {
    CoresetTreeServiceLG: _signature(
        _CLASSIFICATION, _N_CLASSES, _DEFAULT_PURPOSE, "Union[dict, int]", "CoresetParams", flag=_FLAG
    ),
    CoresetTreeServiceLR: _signature("DataTuningParams", "", "", "Union[dict, int]", "CoresetParamsLR"),
    CoresetTreeServiceDTC: _signature(
        _CLASSIFICATION, _N_CLASSES, _DEFAULT_PURPOSE, "int", "CoresetParams", flag=_FLAG
    ),
    CoresetTreeServiceDTR: _signature("DataTuningParams", _N_CLASSES, "", "int", "CoresetParamsDTR"),
    CoresetTreeServiceKMeans: _signature(
        "DataTuningParams", "", "", "Union[dict, int]", "CoresetParams", k="k: int = 8, "
    ),
    CoresetTreeServiceAnalytics: _signature(_CLASSIFICATION, _N_CLASSES, _DEFAULT_PURPOSE, "int", "CoresetParams"),
}
FAMILIES = list(SIGNATURES)
NEEDS_PURPOSE = {CoresetTreeServiceLR, CoresetTreeServiceDTR, CoresetTreeServiceKMeans}


def _ids(classes):
    return [c.__name__[len("CoresetTreeService") :] for c in classes]


def _plain(text):
    """A signature's text as a user reads it: no quotes around annotations, no module paths before names."""
    text = re.sub(r"['\"~]", "", text)
    return re.sub(r"\b(?:[A-Za-z_]\w*\.)+(?=[A-Za-z_])", "", text)


def _make(cls, tmp_path, **kw):
    if cls in NEEDS_PURPOSE:
        kw.setdefault("optimized_for", "training")
    return cls(working_directory=str(tmp_path), **kw)


@pytest.mark.parametrize("cls", FAMILIES, ids=_ids(FAMILIES))
def test_signature_is_the_known_one_and_prints_without_quotes(cls):
    shown = str(inspect.signature(cls.__init__))
    assert _plain(shown) == _plain(SIGNATURES[cls])
    help_text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert "__init__(self, *, data_manager: DataManagerT = None, data_params: Union[DataParams, dict]" in help_text


@pytest.mark.parametrize("cls", FAMILIES + [CoresetTreeServiceSVD], ids=_ids(FAMILIES + [CoresetTreeServiceSVD]))
def test_class_documentation_lists_the_constructor_keywords_in_order(cls):
    documented = re.findall(
        r"^ {4}(\w+) : ", cls.__doc__.split("    Parameters\n    ----------", 1)[1], flags=re.MULTILINE
    )
    keywords = [p.name for p in inspect.signature(cls.__init__).parameters.values() if p.kind is p.KEYWORD_ONLY]
    assert documented == keywords


@pytest.mark.parametrize("cls", FAMILIES, ids=_ids(FAMILIES))
@pytest.mark.parametrize(
    "args, kw, message",
    [
        ((), {"no_such_keyword": 1}, "__init__() got an unexpected keyword argument 'no_such_keyword'"),
        ((1,), {}, "__init__() too many positional arguments"),
    ],
)
def test_a_wrong_call_names_the_constructor_and_makes_nothing(tmp_path, cls, args, kw, message):
    wd = tmp_path / "wd"
    wd.mkdir()
    with pytest.raises(TypeError, match=re.escape(f"{cls.__name__}.{message}")):
        cls(*args, working_directory=str(wd), optimized_for="training", **kw)
    assert not os.listdir(wd)


@pytest.mark.parametrize(
    "cls", sorted(NEEDS_PURPOSE, key=lambda c: c.__name__), ids=_ids(sorted(NEEDS_PURPOSE, key=lambda c: c.__name__))
)
def test_optimized_for_is_required_where_it_has_no_default(tmp_path, cls):
    with pytest.raises(
        TypeError, match=re.escape(f"{cls.__name__}.__init__() missing a required argument: 'optimized_for'")
    ):
        cls(working_directory=str(tmp_path))


@pytest.mark.parametrize(
    "cls, kw, attribute",
    [
        (CoresetTreeServiceKMeans, {"k": np.int64(3)}, "k"),
        (CoresetTreeServiceLG, {"n_instances": np.int32(5000)}, "n_instances"),
        (CoresetTreeServiceDTR, {"max_memory_gb": np.uint8(2)}, "max_memory_gb"),
    ],
)
def test_integers_of_any_kind_are_kept_as_plain_ints(tmp_path, cls, kw, attribute):
    svc = _make(cls, tmp_path, **kw)
    value = getattr(svc, attribute)
    assert type(value) is int and value == int(kw[attribute])
    assert type(svc.params[attribute]) is int  # what a save writes


@pytest.mark.parametrize("cls", FAMILIES, ids=_ids(FAMILIES))
def test_defaults_reach_the_service(tmp_path, cls):
    svc = _make(cls, tmp_path)
    assert svc.n_instances is None and svc.chunk_size is None and svc.max_memory_gb is None
    if cls is CoresetTreeServiceKMeans:
        assert svc.k == 8 and svc.params["k"] == 8
    if cls in (CoresetTreeServiceLG, CoresetTreeServiceDTC):
        assert svc.build_w_estimation is False


@pytest.mark.parametrize(
    "cls, kw",
    [
        (CoresetTreeServiceLG, {"coreset_params": {"enable_estimation": True}}),
        (CoresetTreeServiceDTC, {"coreset_params": {"enable_estimation": True}}),
        (CoresetTreeServiceAnalytics, {}),
    ],
)
def test_data_params_of_another_kind_are_refused_as_the_base_refuses_them(tmp_path, cls, kw):
    """The encoding rules leave what is neither a mapping nor a record to the base's type check."""
    with pytest.raises(TypeError, match=re.escape("(expected DataParams, got str)")):
        _make(cls, tmp_path, data_params="cat_encoding_method", **kw)


@pytest.mark.parametrize(
    "declared", [{"without": ("n_class",)}, {"annotations": {"chunksize": "int"}}, {"after": {"k": "chunk"}}]
)
def test_a_family_that_names_no_shared_keyword_is_refused_when_declared(declared):
    with pytest.raises(ValueError, match="names no shared keyword"):
        family_constructor(**declared)


_DOCUMENTING = [c for c in FAMILIES if c is not CoresetTreeServiceAnalytics] + [CoresetTreeServiceSVD]


@pytest.mark.parametrize("cls", _DOCUMENTING, ids=_ids(_DOCUMENTING))
def test_cache_dir_is_documented_as_the_setting_it_is(cls):
    """``cache_dir`` is a setting users make (the README names it): its help says where the rows go."""
    from veltrane.services._service_root import CoresetServiceBase
    from veltrane.services.coreset.algs import CoresetServicePCA

    for doc in (cls.__doc__, CoresetServiceBase.__doc__, CoresetServicePCA.__init__.__doc__):
        text = " ".join(doc.split("cache_dir : ", 1)[1].split("\n")[:3]).lower()
        assert "internal" not in text and "keeps its rows" in text


def test_the_default_coreset_size_is_the_one_the_help_says(tmp_path):
    """The help's example: under a chunk size of 200,000 rows a build of 50,000 rows keeps 20,000 of them."""
    assert "a build of 50,000 rows keeps 20,000 of them" in " ".join(CoresetTreeServiceLG.__doc__.split())
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50_000, 3))
    svc = _make(CoresetTreeServiceLG, tmp_path, chunk_size=200_000).build(X, (X[:, 0] > 0).astype(int))
    assert svc.trees[0].coreset_size == 20_000 and len(svc.get_coreset()["ind"]) == 20_000
