"""Which rows a data manager's nodes name: the identifiers a node holds, the span of them it keeps (smallest, largest,
ascending), and the search of identifiers asked about among the nodes that may name them."""

import numpy as np

from veltrane.core._index_sets import ascending_unique, in_sorted, strictly_ascending


def _stored_since(stores, since):
    """The nodes of ``stores`` (node -> number of its last store, in that order) stored at ``since`` or after."""
    nodes = []
    for node in reversed(stores):
        if stores[node] < since:
            break
        nodes.append(node)
    return nodes


_ANY = (np.iinfo(np.int64).min, np.iinfo(np.int64).max)


def _id_facts(ids):
    """(smallest, largest, strictly ascending) of identifiers ``ids``: the span any identifier for other than
    integers, and an empty one for none."""
    if ids is None or not len(ids):
        return _ANY[1], _ANY[0], True
    ids = np.asarray(ids)
    if ids.dtype.kind not in "iu":
        return _ANY + (False,)
    ascending = strictly_ascending(ids)
    lo, hi = (int(ids[0]), int(ids[-1])) if ascending else (int(ids.min()), int(ids.max()))
    return (lo, hi, ascending) if hi <= _ANY[1] else _ANY + (False,)


def _not_named(ids, nodes, node_index, node_spans):
    """The distinct identifiers of ``ids`` that none of ``nodes`` names in ``node_index`` (node -> identifiers),
    ascending where they are integers (see `_named`)."""
    ids = ascending_unique(ids)
    return ids[~_named(ids, nodes, node_index, node_spans)] if len(ids) and nodes else ids


def _named(ids, nodes, node_index, node_spans):
    """Whether one of ``nodes`` names each of ``ids`` in ``node_index`` (node -> identifiers).

    It costs the identifiers asked about, not those the nodes name: a node is compared only with the identifiers
    within its span (a binary search of the sorted ``ids`` for its ends, from ``node_spans``: node -> `_id_facts`,
    filled here for a node it lacks), and a node whose identifiers ascend by a binary search of each of those in
    them; other nodes by a hash of theirs."""
    ids = np.asarray(ids)
    named = np.zeros(len(ids), bool)
    if not len(ids) or not nodes:
        return named
    if ids.dtype.kind not in "iu" or (ids.dtype.kind == "u" and int(ids.max()) > _ANY[1]):
        held = [np.asarray(v) for v in (node_index.get(n) for n in nodes) if v is not None and len(v)]
        return np.isin(ids, np.concatenate(held)) if held else named
    order = None if strictly_ascending(ids) else np.argsort(ids, kind="stable")
    keys = (ids if order is None else ids[order]).astype(np.int64, copy=False)  # searched as the spans are
    facts = []
    for n in nodes:
        fact = node_spans.get(n)
        if fact is None and n in node_index:  # after a load: found once
            fact = node_spans[n] = _id_facts(node_index[n])
        facts.append(fact or _ANY + (False,))
    spans = np.array([f[:2] for f in facts], dtype=np.int64).reshape(-1, 2)
    start = np.searchsorted(keys, spans[:, 0], side="left")
    stop = np.searchsorted(keys, spans[:, 1], side="right")
    for k in np.flatnonzero(stop > start):
        held = node_index.get(nodes[k])
        if held is None or not len(held):
            continue
        a, b = start[k], stop[k]
        part = keys[a:b]
        held = np.asarray(held)
        named[a:b] |= in_sorted(part, held) if facts[k][2] else np.isin(part, held)
    if order is not None:
        named[order] = named.copy()
    return named
