import json

import numpy as np
import pytest

from veltrane.services import common
from veltrane.services.common import (
    CoresetParams,
    CoresetParamsDTC,
    CoresetParamsKMeans,
    CoresetParamsLG,
    DataTuningParams,
    DataTuningParamsClassification,
    SampleParams,
    SampleParamsClassification,
)
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR
from veltrane.services.helpers import JSONEncoderExtra


def roundtrip(obj):
    return json.loads(json.dumps(obj, cls=JSONEncoderExtra))


@pytest.mark.parametrize("cls", [getattr(common, n) for n in common.__all__ if n.startswith("CoresetParams")])
def test_coreset_params_default_round_trips_through_json(cls):
    rec = cls()
    again = cls(**roundtrip(rec))
    assert again == rec
    assert None not in rec.to_dict().values()


def test_to_dict_leaves_unset_fields_out_so_the_coreset_class_default_applies():
    assert CoresetParams().to_dict() == {}
    assert CoresetParamsLG().to_dict() == {"algorithm": "unified", "enable_estimation": False}
    assert CoresetParamsKMeans(algorithm="practical", k=3).to_dict() == {
        "algorithm": "practical",
        "k": 3,
        "enable_estimation": False,
    }


@pytest.mark.parametrize("labels", [[0, 1], [np.int64(0), np.int64(1)], ["a", "b"], [True, False]])
def test_class_weight_labels_keep_their_type_through_json(labels):
    rec = CoresetParamsDTC(class_weight={labels[0]: 2.0, labels[1]: 0.5})
    again = CoresetParamsDTC(**roundtrip(rec))
    assert again.class_weight == {
        lab.item() if isinstance(lab, np.generic) else lab: w for lab, w in zip(labels, [2.0, 0.5])
    }
    assert [type(k) for k in again.class_weight] == [type(k.item() if isinstance(k, np.generic) else k) for k in labels]


def test_class_weight_of_wrong_type_is_refused():
    with pytest.raises(TypeError, match="class_weight"):
        CoresetParamsLG(class_weight=3)


def test_data_tuning_params_expand_to_every_combination():
    dtp = DataTuningParams(coreset_size=[100, 0.2], deterministic_size=[None, 0.5])
    got = [(s.coreset_size, s.deterministic_size) for s in dtp.create_sample_params()]
    assert got == [(100, None), (100, 0.5), (0.2, None), (0.2, 0.5)]
    assert all(type(s) is SampleParams for s in dtp.create_sample_params())
    assert DataTuningParams().create_sample_params() == [SampleParams()]
    assert DataTuningParams(coreset_size=50).create_sample_params() == [SampleParams(coreset_size=50)]


@pytest.mark.parametrize("bad", [0, -3, True, "10", 0.0, 1.5, 100.0, float("nan"), np.float64(-0.5)])
def test_bad_coreset_size_is_refused_when_the_record_is_made(bad):
    with pytest.raises(
        ValueError,
        match=r"`coreset_size` must be an int of at least 1 \(rows\) or a float in "
        r"\(0, 1\] \(a share of the chunk\), got",
    ):
        DataTuningParams(coreset_size=[100, bad])


@pytest.mark.parametrize("size, rows", [(np.int64(300), 300), (0.5, 500), (np.float32(0.25), 250), (1.0, 1000)])
def test_every_coreset_size_accepted_is_the_size_a_tree_keeps(size, rows):
    X = np.random.default_rng(0).normal(size=(2000, 3))
    service = CoresetTreeServiceLR(
        optimized_for="training", chunk_size=1000, data_tuning_params={"coreset_size": [size]}
    )
    service.build(X[:, :2], X[:, 2])
    assert service.tree.coreset_size == rows
    assert all(len(np.unique(service.tree.nodes[i].ind)) == rows for i in service.tree.levels[-1].values())


def test_classification_tuning_params_round_trip_and_expand():
    dtp = DataTuningParamsClassification(coreset_size=[10], class_size={1: 5, 2: "all"}, sample_all=[3])
    again = DataTuningParamsClassification(**roundtrip(dtp))
    assert again == dtp
    (sp,) = again.create_sample_params()
    assert sp == SampleParamsClassification(coreset_size=10, class_size={1: 5, 2: "all"}, sample_all=[3])
    assert SampleParamsClassification(**roundtrip(sp)) == sp
    assert DataTuningParamsClassification._sample_params_cls is SampleParamsClassification


# ---------------------------------------------------------------------------------------------------------------------
# A sampling setting given among the coreset parameters is refused with the form that takes it


def _tree_lg(**kw):
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    return CoresetTreeServiceLG(optimized_for="training", **kw)


def _plain_lg(**kw):
    from veltrane.services.coreset.algs import CoresetServiceLG

    return CoresetServiceLG(**kw)


@pytest.mark.usefixtures("isolated_config")
@pytest.mark.parametrize(
    "make, coreset_params, right_form",
    [
        (_tree_lg, {"coreset_size": 20000}, 'data_tuning_params={"coreset_size": [20000]}'),
        (
            _tree_lg,
            {"training": {"algorithm": "unified", "coreset_size": 0.5}},
            'data_tuning_params={"coreset_size": [0.5]}',
        ),
        (_tree_lg, {"class_size": {0: 10}}, 'data_tuning_params={"class_size": [{0: 10}]}'),
        (_plain_lg, {"coreset_size": 100}, "its keyword coreset_size=100"),
    ],
    ids=["tree", "tree-per-purpose", "tree-class-size", "plain"],
)
def test_a_size_among_the_coreset_params_names_where_it_goes(make, coreset_params, right_form):
    import gc
    import pathlib

    with pytest.raises(TypeError, match="`.*` is not a coreset parameter") as e:
        make(coreset_params=coreset_params)
    assert right_form in str(e.value)
    del e
    gc.collect()
    assert not pathlib.Path(".veltrane_cache").exists()  # the refused service left nothing behind


@pytest.mark.usefixtures("isolated_config")
def test_the_size_goes_in_the_data_tuning_params():
    service = _tree_lg(data_tuning_params={"coreset_size": [20000]}, coreset_params={"algorithm": "unified"})
    assert [sp.coreset_size for sp in service._sample_params_list()] == [20000]
