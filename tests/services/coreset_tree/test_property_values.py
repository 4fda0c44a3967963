"""Values come back as given on drawn roads: every label kind (ints, flags, text, ints with a missing target) on
both stores, tables with flag columns, updates of labels (new and longer ones too) between save and load cycles.

After every step the stored labels, the coreset's labels, the counts and the predictions are of the labels' type
and hold the values given; a loaded save predicts what the saved service predicted and re-samples what it would.
The draws are derandomised; ``VELTRANE_PROPERTY_EXAMPLES`` sets the number of examples (default 20).
"""

import os
import tempfile
import warnings

import numpy as np
import pandas as pd
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

EXAMPLES = int(os.environ.get("VELTRANE_PROPERTY_EXAMPLES", "20"))
MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5}
SERVICES = {"lg": (CoresetTreeServiceLG, {}), "dtc": (CoresetTreeServiceDTC, {"n_estimators": 3})}
# label kind -> (the labels of a build, labels an update may bring, the Python type of every label)
LABELS = {
    "int": ([0, 1, 2], [0, 1, 2, 40000], int),
    "bool": ([False, True], [False, True], bool),
    "text": (["no", "up"], ["no", "up", "yes", "maybe-later"], str),
    "int with a missing target": ([3, 7], [3, 7, 11], int),
}


@st.composite
def roads(draw):
    n = draw(st.integers(20, 70))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(list(LABELS)))
    built, _, _ = LABELS[kind]
    df = pd.DataFrame({"x": rng.normal(size=n)})
    if draw(st.booleans()):
        df["flag"] = rng.random(n) < 0.5
    if draw(st.booleans()):
        df["z"] = rng.normal(size=n)
    y = np.array(built, dtype=object)[rng.integers(0, len(built), n)]
    y[: len(built)] = built  # every class present
    if kind == "int with a missing target":
        y[rng.integers(len(built), n)] = None
    steps = draw(st.lists(st.sampled_from(["update", "update", "save-load", "fit"]), min_size=2, max_size=6))
    return (
        draw(st.sampled_from(list(SERVICES))),
        draw(st.sampled_from(list(MANAGERS))),
        kind,
        df,
        y,
        steps,
        draw(st.sampled_from([10, 25, 100])),
        int(rng.integers(0, 2**31)),
    )


def given_labels(kind, y):
    """The labels of a build as a caller holds them: a typed array where the kind allows one."""
    if kind == "int":
        return y.astype(np.int64)
    if kind == "bool":
        return y.astype(bool)
    return y


def check_labels(values, allowed, typ, what):
    values = np.asarray(values, dtype=object).tolist()
    bad = [v for v in values if type(v) is not typ or v not in allowed]
    assert not bad, f"{what}: {bad[:5]} (expected {typ.__name__} labels of {sorted(allowed, key=str)})"


def run_road(name, manager, kind, df, y, steps, chunk_size, seed):
    cls, fit_params = SERVICES[name]
    _, updates, typ = LABELS[kind]
    rng = np.random.default_rng(seed)
    present = np.flatnonzero(pd.notna(y))
    truth = {int(i): y[i] for i in present}  # row id -> its label now
    with tempfile.TemporaryDirectory() as wd:
        svc = cls(
            optimized_for="training", chunk_size=chunk_size, working_directory=wd, data_manager=MANAGERS[manager]()
        )
        svc.random_state = 0
        svc.build_from_df(df, pd.Series(given_labels(kind, y), name="label"))
        try:
            for i, step in enumerate(steps):
                if step == "update":
                    ids = rng.choice(present, size=min(len(present), int(rng.integers(1, 4))), replace=False)
                    new = np.array(updates, dtype=object)[rng.integers(0, len(updates), len(ids))]
                    if kind == "bool":
                        new = new.astype(bool)
                    svc.update_targets(ids, new)
                    truth.update(zip(ids.tolist(), new.tolist()))
                elif step == "save-load":
                    before = svc.get_coreset()
                    svc.fit(**fit_params)
                    expected = svc.predict(df)
                    svc.save(os.path.join(wd, f"save{i}"))
                    loaded = cls.load(os.path.join(wd, f"save{i}"), working_directory=wd)
                    svc._cleanup()
                    svc = loaded
                    svc.random_state = 0
                    np.testing.assert_array_equal(svc.predict(df), expected)
                    after = svc.get_coreset()
                    np.testing.assert_array_equal(after["ind"], before["ind"])
                    check_labels(after["y"], set(truth.values()), typ, "coreset labels after a load")
                else:
                    svc.fit(**fit_params)
                    check_labels(svc.predict(df), set(truth.values()), typ, "predictions")
                ids = np.array(sorted(truth))
                stored = svc.data_manager.get_by_index(ids)
                order = np.argsort(stored.ind)
                assert np.asarray(stored.y, dtype=object)[order].tolist() == [truth[i] for i in ids.tolist()]
                check_labels(stored.y, set(truth.values()), typ, "stored labels")
                counts = svc.trees[0].n_represents()
                expected_counts = pd.Series(list(truth.values()), dtype=object).value_counts().to_dict()
                assert {k: v for k, v in counts.items() if v} == expected_counts
                assert all(type(k) is typ for k in counts), counts
                if "flag" in df:
                    flags = np.asarray(stored.X)[:, list(df.columns).index("flag")]
                    assert not any(isinstance(v, str) for v in flags.tolist())
        finally:
            svc._cleanup()


def test_values_come_back_as_given_on_drawn_roads():
    @settings(
        max_examples=EXAMPLES,
        derandomize=True,
        deadline=None,
        database=None,
        print_blob=True,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )
    @given(roads())
    def run(drawn):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            run_road(*drawn)

    run()
