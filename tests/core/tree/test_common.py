import dataclasses

import numpy as np
import pytest

from veltrane.core.tree import common
from veltrane.core.tree.common import BUFFER_NODE_ID, ScoringFailCodes, TreeParams, nodes_below
from veltrane.core.tree.leaf_layer import BUFFER_NODE_ID as LEAF_BUFFER_NODE_ID


@pytest.mark.parametrize(
    "node, level, n_children, expected",
    [
        ((1, 3), 3, 2, [(3, 12), (3, 13), (3, 14), (3, 15)]),
        ((0, 0), 2, 3, [(2, i) for i in range(9)]),
        ((2, 5), 2, 2, [(2, 5)]),
        ((4, 7), 4, 1, [(4, 7)]),
        ((1, 7), 9, 1, [(9, 7)]),
        ((0, 0), 2, 0, []),
        ((0, 1), 3, -2, []),
    ],
)
def test_nodes_below(node, level, n_children, expected):
    assert nodes_below(node, level, n_children) == expected


def test_nodes_below_signature():
    assert nodes_below((1, 3), 3) == nodes_below(node=(1, 3), level=3, n_children=2)
    assert nodes_below.__defaults__ == (2,)
    assert nodes_below.__doc__ == (
        "Returns all **possible** nodes below a given node in a tree, at a specified `level`."
    )


@pytest.mark.parametrize(
    "args, name, expected, got",
    [
        (([1, 3], 3), "node", "tuple", "list"),
        ((None, 3), "node", "tuple", "NoneType"),
        (((1, 3), True), "level", "int", "bool"),
        (((1, 3), 3.0), "level", "int", "float"),
        (((1, 3), np.float64(3.0)), "level", "int", "float64"),
        (((1, 3), 3, None), "n_children", "int", "NoneType"),
    ],
)
def test_nodes_below_argument_types(args, name, expected, got):
    msg = "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)
    with pytest.raises(TypeError) as e:
        nodes_below(*args)
    assert str(e.value) == msg


def test_nodes_below_tuple_subclass_refused():
    from collections import namedtuple

    P = namedtuple("P", "level index")
    with pytest.raises(TypeError, match="expected tuple, got P"):
        nodes_below(P(1, 3), 3)


@pytest.mark.parametrize(
    "node, msg",
    [
        ((1, 2, 3), "too many values to unpack (expected 2)"),
        ((1,), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
    ],
)
def test_nodes_below_unpacking(node, msg):
    with pytest.raises(ValueError) as e:
        nodes_below(node, 3)
    assert str(e.value) == msg


def test_nodes_below_level_above_node():
    with pytest.raises(TypeError):
        nodes_below((2, 1), 1)
    with pytest.raises(ZeroDivisionError):
        nodes_below((2, 1), 1, 0)


def test_fail_codes_registry():
    FailCode = ScoringFailCodes.FailCode
    assert FailCode.__qualname__ == "ScoringFailCodes.FailCode"
    assert ScoringFailCodes.code_to_message is FailCode._code_to_message
    assert list(ScoringFailCodes.code_to_message.items())[:4] == [
        (-9990001, "train model absent"),
        (-9990002, "scoring function failed"),
        (-9990003, "scoring function returned score < 0, score ignored"),
        (-9990004, "scoring function returned score > 1, score ignored"),
    ]
    assert ScoringFailCodes.function_score_too_high.code == -9990004
    assert [f.name for f in dataclasses.fields(FailCode)] == ["code", "message"]


def test_fail_code_last_writer_wins_and_records_are_unhashable():
    FailCode = ScoringFailCodes.FailCode
    registry = ScoringFailCodes.code_to_message
    saved = dict(registry)
    try:
        FailCode(-9990002, "other")
        assert registry[-9990002] == "other"
        assert ScoringFailCodes.function_call_failed.message == "scoring function failed"
        assert FailCode(code=1, message="a") == FailCode(code=1, message="a")
        with pytest.raises(TypeError):
            {FailCode(code=1, message="a")}
        with pytest.raises(TypeError):
            FailCode(code=5)
    finally:
        registry.clear()
        registry.update(saved)


def test_tree_params_defaults_and_to_dict():
    d = TreeParams().to_dict()
    assert list(d.items()) == [
        ("chunk_size", None),
        ("num_cores", 1),
        ("leaf_factor", 2),
        ("model_train_function", None),
        ("model_train_function_params", None),
        ("optimized_for", None),
        ("max_memory_gb", None),
        ("is_mutable_coreset_size", None),
        ("save_all", False),
    ]
    p = TreeParams(100, 4, model_train_function_params={"a": [1]})
    d = p.to_dict()
    assert d["chunk_size"] == 100 and d["num_cores"] == 4
    assert d["model_train_function_params"] == {"a": [1]}
    assert d["model_train_function_params"] is not p.model_train_function_params
    with pytest.raises(TypeError):
        TreeParams(nope=1)


def test_buffer_node_ids_agree():
    assert BUFFER_NODE_ID == LEAF_BUFFER_NODE_ID == "buffer"
    assert common.__all__ == ["BUFFER_NODE_ID", "ScoringFailCodes", "TreeParams", "nodes_below"]
