"""What a change of a built tree reads from its data manager."""

from unittest import mock

import numpy as np
import pytest

from .test_tree import build, data  # noqa: F401 (data: the fixture of rows)


@pytest.mark.parametrize("change", ["remove", "update"])
def test_a_change_reads_its_leaves_and_the_children_its_merges_need_in_one_query(tmp_path, data, plain_leaves, change):  # noqa: F811 (data: the fixture)
    """Which ancestors a change merges again (those holding a changed row) is known before its leaves are rebuilt:
    the rows of the leaves and of every child those merges take that is not rebuilt itself come in one read."""
    tree = build(tmp_path, data)
    tree.release_kept_rows()  # as a service that lives on: every node's rows are in the data manager
    dm = tree.data_manager
    reader = mock.patch.object(dm, "get_by_index", wraps=dm.get_by_index)
    # rows each leaf and all its ancestors hold: every height merges again, beside a child it did not rebuild
    top = tree.nodes[tree.levels[-1][0]]
    ids = np.concatenate([np.intersect1d(top.ind, tree.nodes[tree.levels[0][k]].ind)[:2] for k in (0, 5)])
    touched = tree.affected_nodes(ids)
    merged = set()
    for nid in touched:
        node = tree.nodes[tree.nodes[nid].parent]
        while node is not None:
            merged.add(node.node_id)
            node = tree.nodes.get(node.parent)
    beside = {c for p in merged for c in tree.nodes[p].children} - merged - set(touched)
    want = set().union(
        *[tree.nodes[n].stored_ids().tolist() for n in touched], *[tree.nodes[n].ind.tolist() for n in beside]
    )
    with reader as read:
        if change == "remove":
            tree.remove_rows(ids)
        else:
            tree.update_rows(ids, y=1 - data[1][ids])
    reads = [set(np.asarray(c.args[0]).tolist()) for c in read.call_args_list]
    assert len(ids) == 4 and len(touched) == 2 and len(beside) >= 3
    assert len(reads) == 1 and want <= reads[0]
    if change == "remove":  # each ancestor merged again without them
        assert not any(np.isin(ids, tree.nodes[nid].ind).any() for nid in merged)
    assert tree.rows_held() == 1000 - (len(ids) if change == "remove" else 0)
