"""The modules that held the saves before they were one package still offer what callers import from them."""

import importlib

import pytest

from veltrane._saves import checks, commit, files, trust


@pytest.mark.parametrize(
    "old, new",
    [
        ("veltrane.data.storage.saves", commit),
        ("veltrane.data._save_checks", checks),
    ],
)
def test_an_old_home_offers_every_name_of_its_list_from_the_package(old, new):
    module = importlib.import_module(old)
    assert len(module.__all__) > 2
    assert [n for n in module.__all__ if getattr(module, n) is not getattr(new, n)] == []


@pytest.mark.parametrize(
    "old, name, new",
    [
        ("veltrane.data.utils", "serialize_function", trust),
        ("veltrane.data.utils", "deserialize_function", trust),
        ("veltrane.services.helpers", "JSONEncoderExtra", files),
    ],
)
def test_a_public_module_offers_the_save_helpers_it_listed(old, name, new):
    module = importlib.import_module(old)
    assert name in module.__all__ and getattr(module, name) is getattr(new, name)
