"""The columns a save keeps a tree's node records in: every value comes back as the description of records gave
it, and a column that does not hold what it claims is refused before anything is made from it."""

import json

import numpy as np
import pytest

from veltrane.core.tree._state import column_values, node_columns, records_from_columns, value_column


def _as_is(a):
    return a


def _same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (
            isinstance(a, np.ndarray)
            and isinstance(b, np.ndarray)
            and a.dtype.kind == b.dtype.kind
            and np.array_equal(a, b)
        )
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return isinstance(b, list) and len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and (a == b or a != a and b != b)


@pytest.mark.parametrize(
    "values, want",
    [
        # counts per class: keys as JSON writes them (a load gives the labels back), some nodes with no count yet
        ([{0: 3, 1: 4}, {1: 2}, None, {np.int64(2): 7, "a": 1}], [{"0": 3, "1": 4}, {"1": 2}, None, {"2": 7, "a": 1}]),
        (
            [{True: 1, None: 2, 1.5: 3, float("nan"): 4}],
            [json.loads(json.dumps({True: 1, None: 2, 1.5: 3, float("nan"): 4}))],
        ),
        # ids of different widths and empty arrays; a node without any
        (
            [np.arange(3, dtype=np.int32), np.empty(0, np.int64), None, np.array([2**40])],
            [np.arange(3), np.empty(0, np.int64), None, np.array([2**40])],
        ),
        # labels as texts, numbers as numpy scalars, a date and a number as sequence bounds, children and no parent
        ([np.array(["é", "b"], dtype=object), np.array(["c"], dtype=object)], [["é", "b"], ["c"]]),
        ([np.int64(3), 5, -(2**63)], [3, 5, -(2**63)]),
        (
            [{"timestamp": "2024-01-01T00:00:00"}, None, {"timestamp": "2024-01-02T00:00:00"}],
            [{"timestamp": "2024-01-01T00:00:00"}, None, {"timestamp": "2024-01-02T00:00:00"}],
        ),
        ([["a_1", "a_2"], [], ["ü"]], [["a_1", "a_2"], [], ["ü"]]),
        ([[[1, 2], [3]], [[]]], [[[1, 2], [3]], [[]]]),
        ([1.5, float("nan"), np.float32(2.0)], [1.5, float("nan"), 2.0]),
        ([True, np.bool_(False)], [True, False]),
        # what no column kind holds: as JSON values
        ([1, 2.5, "x"], [1, 2.5, "x"]),
        ([2**70, 1], [2**70, 1]),
        ([None, None], [None, None]),
        ([], []),
    ],
)
@pytest.mark.parametrize("top", [True, False])
def test_a_column_gives_back_each_value_as_a_description_of_records_did(values, want, top):
    # the column's arrays kept apart, its description written as JSON and read back, the arrays put back in
    kept = []
    column = json.loads(json.dumps(value_column(values, lambda a: kept.append(a) or {"kept": len(kept) - 1}, top=top)))

    def back(value):
        if isinstance(value, dict):
            return kept[value["kept"]] if "kept" in value else {k: back(v) for k, v in value.items()}
        return [back(v) for v in value] if isinstance(value, list) else value

    got = column_values(back(column), len(values), top=top)
    assert _same(got, want), got


def test_a_tree_s_records_and_levels_come_back_from_their_columns():
    records = [
        {
            "node_id": "n%d" % i,
            "height": i // 2,
            "index": i % 2,
            "parent": None if i == 3 else "n3",
            "children": [] if i < 2 else ["n0", "n1"],
            "ind": np.arange(i + 1),
            "is_buffer": i == 4,
        }
        for i in range(5)
    ]
    levels = [{0: "n0", 1: "n1"}, {0: "n2", 1: "n3"}, {}]
    state = {"node_columns": node_columns(records, levels, _as_is), "chunk_index": 2}
    records_from_columns(state)
    assert "node_columns" not in state and state["chunk_index"] == 2
    assert _same(state["nodes"], records)
    assert state["levels"] == [{"0": "n0", "1": "n1"}, {"0": "n2", "1": "n3"}, {}]


def _columns(**change):
    records = [{"node_id": "n%d" % i, "height": 0, "index": i, "ind": np.arange(3)} for i in range(4)]
    columns = node_columns(records, [{i: "n%d" % i for i in range(4)}], _as_is)
    for name, value in change.items():
        if name in ("count", "heights"):
            columns[name] = value
        else:
            columns["fields"][name] = value
    return {"node_columns": columns}


@pytest.mark.parametrize(
    "state, match",
    [
        # more nodes than the node ids' array holds: refused before a constant column is repeated that many times
        (_columns(count=10**12), "of 1000000000000 entries"),
        (_columns(node_id={"const": "n0"}), "no node ids"),
        (_columns(height={"const": [1] * 3}), "kind 'const'"),
        # a list column whose ends claim more items than its items' column holds, a constant repeated by it
        (_columns(children={"list": [np.array([0, 0, 0, 10**12]), {"const": "x"}]}), "kind 'const'"),
        (_columns(children={"list": [np.array([0, 0, 0, 10**12]), {"int": np.arange(3)}]}), "of 1000000000000 entries"),
        (_columns(ind={"array": [np.arange(9), np.array([3, 2, 6, 9])]}), "do not ascend"),
        (_columns(ind={"array": [np.arange(9), np.array([3, 6, 9])]}), "of 4 entries"),
        (_columns(ind={"array": [np.arange(12), np.array([3, 6, 9, 11])]}), "do not ascend to the items"),
        (_columns(height={"int": np.zeros(4)}), "no array of iu"),
        (_columns(node_id={"str": [np.frombuffer(b"\xff\xfe", np.uint8), np.array([1, 1, 2, 2])]}), "utf-8"),
        (_columns(index={"some": [np.ones(4, bool), {"int": np.arange(3)}]}), "of 4 entries"),
        (_columns(index={"kind": 1}), "of kind 'kind'"),
        (_columns(index=[1, 2, 3, 4]), "no JSON object of one kind"),
        (_columns(heights=-1), "no count of nodes or of levels"),
        ({"node_columns": []}, "no JSON object of fields"),
    ],
)
def test_columns_that_do_not_hold_their_values_are_refused(state, match):
    with pytest.raises(ValueError, match=match):
        records_from_columns(state, max_levels=65)


def test_more_levels_than_a_tree_has_are_refused():
    with pytest.raises(ValueError, match="at most 65"):
        records_from_columns(_columns(heights=66), max_levels=65)
