import json

import numpy as np
import pytest
import scipy.sparse as sp

from veltrane.data.common import (
    DataParams,
    Dataset,
    DMSchema,
    DMSchemaHDF5,
    DMSchemaSql,
    DMSchemaSqlite,
    FeatureField,
    IndexField,
    SeqIndexField,
    TargetField,
    concat_arrays,
)


def test_dataset_field_order_positional_and_replace():
    ind, X = np.arange(3), np.ones((3, 2))
    ds = Dataset(ind, X)
    assert Dataset._fields == ("ind", "X", "y", "sample_weight", "props", "orig", "orig_target")
    assert ds[1] is X and ds.y is None
    assert list(ds) == [ind, X, None, None, None, None, None]
    w = np.full(3, 2.0)
    ds2 = ds._replace(sample_weight=w)
    assert ds2.sample_weight is w and ds.sample_weight is None
    assert Dataset(*ds2) == ds2


def test_concat_arrays_joins_fields_in_order():
    a = Dataset(ind=np.array([1, 2]), X=np.ones((2, 2)), y=np.array([0, 1]))
    b = Dataset(ind=np.array([7]), X=np.zeros((1, 2)), y=np.array([1]))
    out = concat_arrays([a, b])
    assert len(out) == 7
    ind, X, y, w, props, orig, orig_t = out
    np.testing.assert_array_equal(ind, [1, 2, 7])
    np.testing.assert_array_equal(X, [[1, 1], [1, 1], [0, 0]])
    np.testing.assert_array_equal(y, [0, 1, 1])
    assert w is None and props is None and orig is None and orig_t is None
    assert ind.dtype == a.ind.dtype  # identifiers keep their dtype


def test_concat_arrays_sparse_and_single():
    a = Dataset(ind=np.array([1]), X=sp.csr_matrix(np.ones((1, 3))))
    b = Dataset(ind=np.array([2]), X=sp.csr_matrix(np.zeros((1, 3))))
    X = concat_arrays([a, b])[1]
    assert sp.issparse(X) and X.shape == (2, 3)
    assert concat_arrays([a])[1] is a.X


def test_concat_arrays_refuses_a_field_missing_in_some_parts():
    a = Dataset(ind=np.array([1]), X=np.ones((1, 2)), y=np.array([0]))
    b = Dataset(ind=np.array([2]), X=np.ones((1, 2)))
    with pytest.raises(ValueError, match="'y' is missing"):
        concat_arrays([a, b])


def test_data_params_builds_records_from_names_and_mappings():
    dp = DataParams(
        features=["a", {"name": "b", "categorical": True}], target="t", index={"name": "id"}, properties=["p"]
    )
    assert dp.features == [FeatureField("a"), FeatureField("b", categorical=True)]
    assert dp.target == TargetField("t")
    assert dp.index == IndexField(name="id", dtype="int64")
    assert dp.properties[0].name == "p"
    assert dp.get("drop_cols_above") == 1.0
    assert dp.get("nope", 3) == 3
    dp["cat_encoding_method"] = "TE"
    assert dp.cat_encoding_method == "TE" and dp["cat_encoding_method"] == "TE"
    with pytest.raises(KeyError):
        dp["nope"]


@pytest.mark.parametrize("cls", [DMSchema, DMSchemaHDF5, DMSchemaSql, DMSchemaSqlite])
def test_schema_round_trips_through_json(cls):
    s = cls(
        data_params=DataParams(
            features=["a", "b"], target=TargetField("y", dtype=np.dtype("int64")), seq_column={"name": "ts"}
        ),
        save_orig=True,
    )
    s.data_params_internal.array_features_ = [1]
    s.dataset_schema.table_name = "ds"
    d = json.loads(json.dumps(s.to_dict()))
    back = cls(**d)
    assert back.to_dict() == s.to_dict()
    assert back.data_params.features[1].name == "b"
    assert back.data_params.target.dtype == "int64"
    assert back.dataset_schema.table_name == "ds"
    assert back.data_params_internal.array_features_ == [1]


def test_column_kinds_round_trip_and_a_schema_saved_without_them_reads_none():
    s = DMSchema(
        dataset_schema={
            "table_name": "ds",
            "columns": [{"name": "id", "dtype": "int64"}, {"name": "zip", "dtype": "object", "kind": "text"}],
        }
    )
    back = DMSchema(**json.loads(json.dumps(s.to_dict())))
    assert back.dataset_schema.kinds(["zip", "id", "other"]) == ["text", None, None]
    old = s.to_dict()
    for column in old["dataset_schema"]["columns"]:
        del column["kind"]  # as a save made before kinds were recorded holds them
    assert DMSchema(**old).dataset_schema.kinds(["zip"]) == [None]


def test_schema_defaults():
    s = DMSchemaSqlite()
    assert s.db_file is None and s.in_memory is False
    assert s.dataset_schema.table_name != s.data_schema.table_name
    assert s.data_params == DataParams()
    assert DMSchemaHDF5().db_file is None


def test_seq_index_field_numbers_rows():
    f = SeqIndexField()
    np.testing.assert_array_equal(f.next_ids(5, 3), [5, 6, 7])
    assert f.next_ids(0, 0).dtype == np.int64
