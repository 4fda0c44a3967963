import io
import os
import pathlib

import pytest

from veltrane.data.storage.local_store import StorageLocal
from veltrane.data.storage.storage import Storage


@pytest.fixture
def st():
    return StorageLocal()


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_is_a_storage_without_state(st):
    assert isinstance(st, Storage)
    assert vars(st) == {}


def test_read_bytes_copy_dir_none_or_empty(st, tmp_path):
    src = tmp_path / "x.bin"
    src.write_bytes(b"abc")
    for copy_dir in (None, ""):
        stream = st.read_bytes(str(src), copy_dir)
        assert isinstance(stream, io.BytesIO)
        assert stream.read() == b"abc"
    assert sorted(os.listdir(tmp_path)) == ["x.bin"]


def test_read_bytes_mirror_is_kept_and_not_refreshed(st, tmp_path):
    src = tmp_path / "data" / "x.bin"
    src.parent.mkdir()
    src.write_bytes(b"v1")
    copies = tmp_path / "copies"
    assert st.read_bytes(str(src), str(copies)).read() == b"v1"
    mirror = copies / str(src).lstrip("/")
    assert mirror.read_bytes() == b"v1"
    src.write_bytes(b"v2")
    assert st.read_bytes(str(src), str(copies)).read() == b"v1"
    src.unlink()
    assert st.read_bytes(str(src), str(copies)).read() == b"v1"


def test_read_bytes_relative_path_mirrors_its_absolute_path(st, in_tmp):
    (in_tmp / "r.bin").write_bytes(b"r")
    assert st.read_bytes("r.bin", "c").read() == b"r"
    assert (in_tmp / "c" / str(in_tmp).lstrip("/") / "r.bin").read_bytes() == b"r"


def test_read_bytes_directory_with_copy_dir_raises(st, tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    with pytest.raises(FileNotFoundError) as e:
        st.read_bytes(str(d), str(tmp_path / "c"))
    assert str(e.value) == "Path " + str(d) + " doesn't exist or is a directory."


@pytest.mark.parametrize(
    "path, cwd, expected",
    [("/a/../b/./c", "/", "b/c"), ("x", "/home/u", "home/u/x"), ("/", "/", "."), ("//a//b/", "/", "a/b")],
)
def test_get_abs_path_no_root(st, monkeypatch, path, cwd, expected):
    monkeypatch.setattr(os, "getcwd", lambda: cwd)
    assert st._get_abs_path_no_root(path) == expected


def test_dump_bytes(st, tmp_path):
    p = str(tmp_path / "f")
    assert st.dump_bytes(b"", p) is p
    assert pathlib.Path(p).read_bytes() == b""
    os.chmod(p, 0o640)
    st.dump_bytes(b"new", p)
    assert pathlib.Path(p).read_bytes() == b"new"
    assert os.stat(p).st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["f"]
    with pytest.raises(FileNotFoundError):
        st.dump_bytes(b"x", str(tmp_path / "missing" / "f"))
    with pytest.raises(TypeError, match=r"Argument 'data' has incorrect type \(expected bytes, got bytearray\)"):
        st.dump_bytes(bytearray(b"x"), p)


def test_dump_bytes_failure_leaves_old_content(st, tmp_path, monkeypatch):
    p = tmp_path / "f"
    p.write_bytes(b"old")

    def broken_replace(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", broken_replace)
    with pytest.raises(OSError, match="disk full"):
        st.dump_bytes(b"new", str(p))
    assert p.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["f"]


def test_storage_to_local(st, tmp_path):
    src = tmp_path / "in.bin"
    src.write_bytes(b"payload")
    os.chmod(src, 0o750)
    out = st.storage_to_local(str(src), str(tmp_path / "out//sub/./f.bin"))
    assert out == str(tmp_path / "out/sub/f.bin")
    assert pathlib.Path(out).read_bytes() == b"payload"
    assert os.stat(out).st_mode & 0o777 == 0o750
    assert os.listdir(tmp_path / "out/sub") == ["f.bin"]
    # an existing local path (file or directory) is left alone
    src.write_bytes(b"changed")
    assert st.storage_to_local(str(src), pathlib.Path(out)) == out
    assert pathlib.Path(out).read_bytes() == b"payload"
    assert st.storage_to_local(str(src), str(tmp_path / "out") + "/") == str(tmp_path / "out")


@pytest.mark.parametrize("make", [lambda p: None, lambda p: p.mkdir()])
def test_storage_to_local_source_not_a_file(st, tmp_path, make):
    src = tmp_path / "src"
    make(src)
    local = tmp_path / "exists"
    local.write_bytes(b"x")
    with pytest.raises(FileNotFoundError) as e:
        st.storage_to_local(str(src), str(local))
    assert str(e.value) == "Path " + str(src) + " doesn't exist or is a directory."


def test_storage_to_local_interrupted_copy_leaves_nothing(st, tmp_path, monkeypatch):
    src = tmp_path / "in.bin"
    src.write_bytes(b"payload" * 1000)
    import shutil

    def half_copy(a, b, **kw):
        with open(b, "wb") as f:
            f.write(b"pay")
        raise OSError("interrupted")

    monkeypatch.setattr(shutil, "copy", half_copy)
    with pytest.raises(OSError, match="interrupted"):
        st.storage_to_local(str(src), str(tmp_path / "c" / "out.bin"))
    assert os.listdir(tmp_path / "c") == []
    monkeypatch.undo()
    assert pathlib.Path(st.storage_to_local(str(src), str(tmp_path / "c" / "out.bin"))).read_bytes() == src.read_bytes()


@pytest.fixture
def nudges(monkeypatch):
    """The writeback requests of large writes, recorded as (file size then, flags) instead of sent."""
    from veltrane import _files

    seen = []

    def record(fd, offset, nbytes, flags):
        seen.append((os.fstat(fd).st_size, flags))
        return 0

    monkeypatch.setattr(_files, "_sync_file_range", lambda: record)
    monkeypatch.setattr(_files, "WRITEBACK_EVERY", 0.01)
    return seen


def until(done, seconds=60):
    """Wait until ``done()`` holds (a minute at most): for a helper thread, however busy the machine is."""
    import time

    deadline = time.monotonic() + seconds
    while not done() and time.monotonic() < deadline:
        time.sleep(0.001)


def _writeback_threads():
    import threading

    return [t for t in threading.enumerate() if t.name == "veltrane-writeback"]


@pytest.mark.parametrize("fails", [False, True])
def test_large_writes_go_to_disk_while_they_are_filled(st, tmp_path, nudges, fails):
    """A copy's pages are handed to the disk while it arrives, so the flush before the rename waits for little; the
    helper stops when the write ends, whole or failed."""
    import time

    from veltrane.data.storage.storage import write_aside

    def slow_fill(path):
        with open(path, "wb") as f:
            for k in range(4):
                f.write(b"x" * 1000)
                f.flush()
                if k == 1:
                    until(lambda: nudges)  # the helper nudges the file while it is filled
        if fails:
            raise ConnectionError("connection reset")

    target = tmp_path / "f.bin"
    if fails:
        with pytest.raises(ConnectionError):
            write_aside(target, slow_fill, large=True)
        assert os.listdir(tmp_path) == []
    else:
        write_aside(target, slow_fill, large=True)
        assert target.read_bytes() == b"x" * 4000
    assert nudges and {flags for _, flags in nudges} == {2} and nudges[-1][0] > 0
    assert _writeback_threads() == []
    count = len(nudges)
    time.sleep(0.05)
    assert len(nudges) == count


def test_copies_are_large_writes(st, tmp_path, nudges, monkeypatch):
    import shutil

    copy = shutil.copy

    def slow_copy(a, b, **kw):
        until(lambda: nudges)  # the helper nudges the copy while it is made
        return copy(a, b, **kw)

    src = tmp_path / "in.bin"
    src.write_bytes(b"payload")
    monkeypatch.setattr(shutil, "copy", slow_copy)
    st.storage_to_local(str(src), str(tmp_path / "out.bin"))
    assert nudges and (tmp_path / "out.bin").read_bytes() == b"payload"


def test_local_to_storage(st, tmp_path):
    a = tmp_path / "a.bin"
    a.write_bytes(b"A")
    d = tmp_path / "d"
    d.mkdir()
    assert st.local_to_storage(a, str(d)) == str(d / "a.bin")
    assert (d / "a.bin").read_bytes() == b"A"
    a.write_bytes(b"B")
    assert st.local_to_storage(str(a), str(d / "a.bin")) == str(d / "a.bin")
    assert (d / "a.bin").read_bytes() == b"B"
    with pytest.raises(FileNotFoundError) as e:
        st.local_to_storage(str(tmp_path / "nope"), str(d))
    assert str(e.value) == "Path " + str(tmp_path / "nope") + " could not be found"
    with pytest.raises(FileNotFoundError):
        st.local_to_storage(str(a), str(tmp_path / "missing" / "x"))


def test_local_to_storage_same_file_is_refused(st, tmp_path):
    import shutil

    a = tmp_path / "a.bin"
    a.write_bytes(b"A")
    with pytest.raises(shutil.SameFileError):
        st.local_to_storage(str(a), str(tmp_path))
    assert a.read_bytes() == b"A"


def test_iterdir(st, in_tmp):
    (in_tmp / "data").mkdir()
    (in_tmp / "data" / "f").write_bytes(b"")
    (in_tmp / "data" / "sub").mkdir()
    os.symlink(in_tmp / "data" / "sub", in_tmp / "data" / "link_dir")
    os.symlink(in_tmp / "gone", in_tmp / "data" / "broken")
    assert sorted(st.iterdir("data/")) == ["data/broken", "data/f"]
    assert sorted(st.iterdir("data", include_dirs=True)) == ["data/broken", "data/f", "data/link_dir", "data/sub"]
    assert st.iterdir("data/sub") == []
    assert st.iterdir("data//f") == ["data//f"]
    assert sorted(st.iterdir(".")) == []
    assert sorted(st.iterdir(".", include_dirs=True)) == ["data"]
    with pytest.raises(FileNotFoundError) as e:
        st.iterdir("nope")
    assert str(e.value) == "Path nope could not be found"


def test_exists_kinds(st, tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"")
    os.symlink(tmp_path / "gone", tmp_path / "broken")
    assert (st.exists(str(f)), st.is_file(str(f)), st.is_dir(str(f))) == (True, True, False)
    assert (st.exists(str(tmp_path)), st.is_file(str(tmp_path)), st.is_dir(str(tmp_path))) == (True, False, True)
    assert not st.exists(str(tmp_path / "broken"))
    assert not st.is_file(str(tmp_path / "nope"))
    assert st.is_absolute("/x") and not st.is_absolute("x")


def test_mkdir(st, tmp_path):
    xy = str(tmp_path / "x" / "y")
    with pytest.raises(FileNotFoundError):
        st.mkdir(xy)
    assert st.mkdir(xy, parents=True) is None
    assert os.path.isdir(xy)
    with pytest.raises(FileExistsError):
        st.mkdir(xy)
    st.mkdir(xy, True, True)
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(FileExistsError):
        st.mkdir(str(tmp_path / "file"), exist_ok=True)


def test_remove_dir(st, tmp_path):
    d = tmp_path / "d"
    (d / "sub").mkdir(parents=True)
    (d / "sub" / "f").write_bytes(b"")
    assert st.remove_dir(str(d)) is None
    assert not d.exists()
    assert st.remove_dir(str(d)) is None
    (tmp_path / "f").write_bytes(b"")
    with pytest.raises(NotADirectoryError):
        st.remove_dir(str(tmp_path / "f"))


@pytest.mark.parametrize("which", ["/", "", ".", "cwd", "parent", "cwd_slash"])
def test_remove_dir_refuses_root_and_working_directory(st, tmp_path, monkeypatch, which):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    path = {"cwd": str(work), "parent": str(tmp_path), "cwd_slash": str(work) + "/"}.get(which, which)
    with pytest.raises(ValueError, match="Refusing to remove"):
        st.remove_dir(path)
    assert work.is_dir()


def _link_kinds(tmp_path):
    """(name, make) pairs: each makes ``tmp_path/target`` something other than a plain file and returns a check of
    where the written bytes went."""
    import threading

    def symlink():
        real = tmp_path / "real"
        real.write_bytes(b"old")
        os.symlink(real, tmp_path / "target")
        return lambda data: (tmp_path / "target").is_symlink() and real.read_bytes() == data

    def dangling_symlink():
        os.symlink(tmp_path / "later", tmp_path / "target")
        return lambda data: (tmp_path / "target").is_symlink() and (tmp_path / "later").read_bytes() == data

    def hard_link():
        (tmp_path / "other").write_bytes(b"old")
        os.link(tmp_path / "other", tmp_path / "target")
        return lambda data: (tmp_path / "other").read_bytes() == data and os.stat(tmp_path / "target").st_nlink == 2

    def fifo():
        os.mkfifo(tmp_path / "target")
        got = []
        reader = threading.Thread(target=lambda: got.append((tmp_path / "target").read_bytes()))
        reader.start()

        def check(data):
            reader.join(10)
            return (tmp_path / "target").is_fifo() and got == [data]

        return check

    return {"symlink": symlink, "dangling symlink": dangling_symlink, "hard link": hard_link, "fifo": fifo}


@pytest.mark.parametrize("kind", ["symlink", "dangling symlink", "hard link", "fifo"])
@pytest.mark.parametrize("op", ["dump_bytes", "local_to_storage"])
def test_writes_go_through_links_and_special_files(st, tmp_path, kind, op):
    check = _link_kinds(tmp_path)[kind]()
    target = str(tmp_path / "target")
    if op == "dump_bytes":
        st.dump_bytes(b"new", target)
    else:
        source = tmp_path / "source"
        source.write_bytes(b"new")
        st.local_to_storage(str(source), target)
    assert check(b"new")
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".part")]
