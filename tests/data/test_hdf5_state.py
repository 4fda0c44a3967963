"""Random operation sequences on the HDF5 data manager against a small in-memory model of the tree's rows.

After every step the file's invariants are checked (hdf5_layout.check_layout) and the rows the file indexes
are compared with the model.
"""

import importlib.util
import pathlib
import shutil
import tempfile

import numpy as np
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

from veltrane.data.common import DataParams, Dataset
from veltrane.data.hdf5 import DataManagerHDF5

_spec = importlib.util.spec_from_file_location("hdf5_layout", pathlib.Path(__file__).with_name("hdf5_layout.py"))
hdf5_layout = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hdf5_layout)

NODES = ["1", "2", "3", "buffer"]
D = 2


def _manager(path, arrays):
    dm = DataManagerHDF5(working_directory=path)
    features = ["a", "b"] + (["arr"] if arrays else [])
    dm.data_params = DataParams(features=features, target={"name": "y", "dtype": "float64"})
    if arrays:
        dm.data_params_internal.array_features_ = [D]
    return dm


def _plain(value):
    return value.item() if isinstance(value, np.generic) else value


class HDF5Model(RuleBasedStateMachine):
    """Integer identifiers."""

    unknown = [10**6, 10**6 + 1]
    arrays = False  # whether rows carry an array-valued column after the D numeric ones

    @staticmethod
    def make_ids(numbers):
        return numbers

    @staticmethod
    def array_cell(i):
        return [len(str(i)) % 4] * (len(str(i)) % 3)

    def rows_written(self, ids, X):
        """The feature matrix a write hands over: X, with the array-valued column when the model has one."""
        if not self.arrays:
            return X
        out = np.empty((len(ids), D + 1), dtype=object)
        out[:, :D] = X
        for r, i in enumerate(ids):
            out[r, D] = self.array_cell(i)
        return out

    def __init__(self):
        super().__init__()
        self.dir = pathlib.Path(tempfile.mkdtemp())
        self.generation = 0
        self.dm = _manager(self.dir / "w0", self.arrays)
        self.next_id = 0
        self.nodes = {}  # node id -> identifiers, stored order
        self.values = {}  # identifier -> (X row, y)
        self.removed = []
        self.cleared = set()  # nodes whose rows are gone but whose id array is kept (a cleared buffer)

    def teardown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def _known(self):
        return [_plain(i) for ids in self.nodes.values() for i in ids]

    @rule(node=st.sampled_from(NODES), n=st.integers(0, 4), keep_all=st.booleans())
    def add_node(self, node, n, keep_all, async_mode=False):
        ids = self.make_ids(np.arange(self.next_id, self.next_id + n))
        self.next_id += n
        X = np.random.default_rng(self.next_id).random((n, D))
        y = X[:, 0] * 10
        keep = None if keep_all else ids[::2]
        self.dm._save_selected_samples(
            Dataset(ind=ids, X=self.rows_written(ids, X), y=y),
            keep,
            node_id=node,
            is_buffer=node == "buffer",
            async_mode=async_mode,
        )
        kept = ids if keep is None else keep
        if len(kept):
            self.nodes[node] = [_plain(i) for i in kept]
            self.cleared.discard(node)
            for i in kept:
                r = int(np.where(ids == i)[0][0])
                self.values[_plain(i)] = (X[r], y[r])

    @rule(node=st.sampled_from(NODES), n=st.integers(1, 3))
    def refused_write(self, node, n):
        """A write with one cell that cannot be stored (text) is refused and leaves the file as it was."""
        ids = self.make_ids(np.arange(self.next_id, self.next_id + n))
        self.next_id += n
        X = self.rows_written(ids, np.zeros((n, D))).astype(object)
        X[-1, -1] = "text"  # a numeric feature, or a cell of the array-valued column
        with pytest.raises(ValueError):
            self.dm._save_selected_samples(
                Dataset(ind=ids, X=X, y=np.zeros(n)), None, node_id=node, is_buffer=node == "buffer"
            )

    @rule(
        nodes=st.lists(st.sampled_from(NODES), min_size=1, max_size=4),
        n=st.integers(0, 4),
        data=st.data(),
        read=st.booleans(),
    )
    def add_nodes_queued(self, nodes, n, data, read):
        """Several nodes written with their index rows queued; a read right after them sees them all."""
        for node in nodes:
            self.add_node(node, n, keep_all=True, async_mode=True)
        if read:
            self.read_by_id(data, as_df=False)

    @precondition(lambda self: self.nodes)
    @rule(data=st.data())
    def replace(self, data):
        known = self._known()
        chosen = data.draw(st.lists(st.sampled_from(known), min_size=1, max_size=3, unique=True))
        request = chosen + [self.unknown[0]]
        X = np.full((len(request), D), float(len(self.removed) + 100))
        y = np.arange(len(request), dtype=float)
        self.dm._replace(request, X, y)
        for k, i in enumerate(chosen):
            self.values[i] = (X[k], y[k])

    @precondition(lambda self: self.nodes)
    @rule(data=st.data())
    def remove_rows(self, data):
        chosen = data.draw(st.lists(st.sampled_from(self._known()), min_size=1, max_size=2))
        self.dm._remove(chosen)
        self.removed += chosen

    @rule(node=st.sampled_from(NODES))
    def delete_node(self, node):
        self.dm._remove_nodes([node])
        self.nodes.pop(node, None)
        self.cleared.discard(node)

    @rule()
    def clear_buffer(self):
        self.dm._clear_buffer()
        if self.nodes.pop("buffer", None) is not None:
            self.cleared.add("buffer")

    @rule()
    def save_and_load(self):
        self.generation += 1
        out = self.dir / ("saved%d" % self.generation)
        out.mkdir()
        results = self.dm.save(out)
        self.dm = DataManagerHDF5.load(
            results, working_directory=str(self.dir / ("w%d" % self.generation)), load_dir=str(out)
        )

    @precondition(lambda self: self.nodes)
    @rule(data=st.data(), with_removed=st.booleans())
    def read_by_node(self, data, with_removed):
        node = data.draw(st.sampled_from(sorted(self.nodes)))
        got = self.dm._get_by_nodes([node], with_removed=with_removed)
        expected = [i for i in self.nodes[node] if with_removed or i not in self.removed]
        assert list(got.ind) == expected
        self._compare(got, expected)

    @rule(data=st.data(), as_df=st.booleans())
    def read_by_id(self, data, as_df):
        pool = self._known() + self.unknown
        request = data.draw(st.lists(st.sampled_from(pool), max_size=6))
        got = self.dm._get_by_index(request)
        expected = {
            i
            for i in request
            if i in self.values and i not in self.removed and any(i in ids for ids in self.nodes.values())
        }
        assert sorted(got.ind) == sorted(expected) and len(got.ind) == len(expected)
        self._compare(got, list(got.ind))
        if as_df:
            frame = self.dm._get_by_index(request, as_df=True)
            assert sorted(frame.index) == sorted(expected)

    def _compare(self, got, ids):
        for r, i in enumerate(ids):
            x, y = self.values[_plain(i)]
            np.testing.assert_array_equal(np.asarray(got.X[r][:D], dtype=float), x)
            if self.arrays:
                assert got.X[r][D].tolist() == self.array_cell(_plain(i))
            assert got.y[r] == y

    @invariant()
    def layout_holds(self):
        self.dm.commit()  # queued index rows are written by a commit
        seen = hdf5_layout.check_layout(self.dm)
        assert [_plain(i) for i in seen.pop(None)] == self.removed
        expected = {"table_" + node: ids for node, ids in self.nodes.items()}
        assert {name: [_plain(i) for i in ids] for name, ids in seen.items()} == expected


class HDF5TextModel(HDF5Model):
    """Text identifiers whose length grows, so the index table's text column must widen."""

    unknown = ["nowhere", "é"]

    @staticmethod
    def make_ids(numbers):
        return np.array(["é" * (int(k) % 9) + str(k) for k in numbers], dtype=object)


class HDF5ArrayModel(HDF5Model):
    """Rows with an array-valued column, which the file keeps apart from the numeric features."""

    arrays = True


_settings = settings(
    max_examples=10, stateful_step_count=12, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
HDF5Model.TestCase.settings = _settings
HDF5TextModel.TestCase.settings = _settings
HDF5ArrayModel.TestCase.settings = _settings
TestHDF5Model = HDF5Model.TestCase
TestHDF5TextModel = HDF5TextModel.TestCase
TestHDF5ArrayModel = HDF5ArrayModel.TestCase
