"""A saved HDF5 data file that links to another file is refused at load, even where following the link would read
exactly the rows the save held: a load reads the save's own file and nothing else. So in both forms a save's data
file comes in: the form a save writes, and the working file that older saves hold."""

import shutil

import h5py
import numpy as np
import pytest

from veltrane.data.common import Dataset
from veltrane.data.hdf5 import DataManagerHDF5


def saved(path, form):
    """The folder and description of a save of an HDF5 manager holding 20 rows of two nodes, its data file in the
    ``form`` given ("saved" or "working")."""
    dm = DataManagerHDF5(working_directory=path / "work")
    ids = np.arange(20)
    X = np.column_stack([ids * 1.5, ids - 3.0])
    rows = Dataset(ind=ids, X=X, y=(ids % 2).astype(np.int64))
    dm.init_from_dataset(rows.ind, rows.X, rows.y)
    dm.save_selected_samples(rows, ids[:12], node_id=1)
    dm.save_selected_samples(rows, ids[12:], node_id=2)
    dm.commit()
    (path / "out").mkdir()
    params = dm.save(path / "out")
    dm.close()
    if form == "working":
        shutil.copyfile(dm.db_file, path / "out" / "data.h5")
    return path / "out", params


@pytest.fixture(params=["saved", "working"], ids=["saved form", "working file of an older save"])
def form(request):
    return request.param


def load(folder, params, path):
    return DataManagerHDF5.load(params, working_directory=str(path), load_dir=folder)


def datasets(f):
    found = []
    f.visititems(lambda name, obj: found.append(name) if isinstance(obj, h5py.Dataset) and obj.size else None)
    return found


def groups(f):
    found = []
    f.visititems(lambda name, obj: found.append(name) if isinstance(obj, h5py.Group) else None)
    return found


def move_out(data, other, name):
    """Copy the object ``name`` of the file ``data`` into the file ``other`` (the same path) and put in its place
    a link to that copy: read through the link, the file holds what it held."""
    with h5py.File(data, "a") as f, h5py.File(other, "a") as o:
        o.require_group(f[name].parent.name)
        f.copy(f[name], o[f[name].parent.name])
        del f[name]
        f[name] = h5py.ExternalLink(str(other), "/" + name)


# which object of the data file goes to the other file: picked from the saved file's own objects
WHERE = {
    "the first dataset": lambda f: datasets(f)[0],
    "the last dataset": lambda f: datasets(f)[-1],
    "a group": lambda f: groups(f)[-1],
}


@pytest.mark.parametrize("where", list(WHERE))
def test_a_data_file_that_links_an_object_to_another_file_is_refused(tmp_path, form, where):
    folder, params = saved(tmp_path, form)
    data = folder / "data.h5"
    with h5py.File(data, "r") as f:
        name = WHERE[where](f)
    move_out(data, tmp_path / "other.h5", name)
    with pytest.raises(
        OSError, match=r"The data file data\.h5 is damaged: /%s is a link to another file" % name.replace(".", r"\.")
    ):
        load(folder, params, tmp_path / "new")


def test_a_link_to_another_file_that_the_load_never_reads_is_refused(tmp_path, form):
    folder, params = saved(tmp_path, form)
    with h5py.File(tmp_path / "other.h5", "w") as o:
        o["x"] = np.arange(3.0)
    with h5py.File(folder / "data.h5", "a") as f:
        f["extra"] = h5py.ExternalLink(str(tmp_path / "other.h5"), "/x")
    with pytest.raises(OSError, match=r"The data file data\.h5 is damaged: /extra is a link to another file"):
        load(folder, params, tmp_path / "new")


def test_the_unchanged_save_loads_its_rows(tmp_path, form):
    """The save the tests above change loads as it is, rows and nodes."""
    folder, params = saved(tmp_path, form)
    m = load(folder, params, tmp_path / "new")
    got = m.get_by_nodes([2])
    assert sorted(got.ind) == list(range(12, 20))
    m.close()
