import numpy as np
import pytest


@pytest.fixture
def rng():
    """A seeded generator: tests never touch numpy's global state."""
    return np.random.default_rng(12345)


@pytest.fixture
def isolated_config(tmp_path, monkeypatch):
    """A clean configuration: temporary home and working folders, no VELTRANE_* variables, a fresh singleton.

    Yields ``(home, work)``; the configuration object is forgotten again afterwards.
    """
    import os

    from veltrane.configuration import VeltraneConfiguration

    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    for key in list(os.environ):
        if key.upper().startswith("VELTRANE"):
            monkeypatch.delenv(key)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    VeltraneConfiguration.clear_instance()
    yield home, work
    VeltraneConfiguration.clear_instance()
