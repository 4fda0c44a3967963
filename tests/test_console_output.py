"""What a user reads on the console: storage set-up told once, colours and progress bars only where they render."""

import io
import re

import numpy as np
import pytest

from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.utils import colored, is_interactive

pytestmark = pytest.mark.usefixtures("isolated_config")


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.fixture
def rows():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(3000, 3))
    return X, (X[:, 0] > 0).astype(int)


def test_save_and_load_tell_the_storage_set_up_once(rows, tmp_path, monkeypatch, capsys):
    import veltrane.data.storage.store_router as store_router

    monkeypatch.setattr(store_router, "_ANNOUNCED", set())  # as in a fresh process
    X, y = rows
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=1000)
    svc.build(X, y)
    for _ in range(2):
        svc.save(tmp_path / "saves", name="a", override=True)
        CoresetTreeServiceLG.load(tmp_path / "saves", name="a")
    assert capsys.readouterr().out.splitlines() == [
        "Detected storage: local. Initializing storage...",
        "Storage local initialized.",
    ]


@pytest.mark.parametrize("stream, interactive", [(io.StringIO(), False), (Terminal(), True)])
def test_colour_codes_only_on_a_terminal(stream, interactive, monkeypatch):
    monkeypatch.setattr("sys.stdout", stream)
    assert is_interactive(stream) is interactive
    assert colored("done", "yellow") == ("\x1b[33mdone\x1b[0m" if interactive else "done")
    assert colored("done", "no-such-colour") == "done"


def visible_lines(text):
    """The lines a terminal shows: each carriage return starts its line over."""
    return [line.rsplit("\r", 1)[-1] for line in text.split("\n")]


@pytest.mark.parametrize("terminal", [False, True])
def test_build_progress_bar_is_drawn_once_and_only_on_a_terminal(rows, terminal, monkeypatch):
    # standard output and standard error share one screen, as in a terminal or a log file
    screen = Terminal() if terminal else io.StringIO()
    monkeypatch.setattr("sys.stdout", screen)
    monkeypatch.setattr("sys.stderr", screen)
    X, y = rows
    CoresetTreeServiceLG(optimized_for="training", chunk_size=1000, n_instances=len(X)).build(X, y, verbose=1)
    lines = visible_lines(screen.getvalue())
    bars = [line for line in lines if re.search(r"Building coreset tree: +100%", line)]
    assert len(bars) == (1 if terminal else 0)
    assert sum("Completed chunk #" in line for line in lines) == 3
    assert terminal or "\x1b[" not in screen.getvalue()
