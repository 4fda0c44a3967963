import pytest

from veltrane.core.common import default_coreset_size


@pytest.mark.parametrize(
    "n_classes, n_features, n_instances, expected",
    [(2, 1, 100_000, 10_000), (2, 1, 1_000, 400), (2, 1, 50, 50), (3, 9, 20_000, 3_000), (2, 1, 0, 0)],
)
def test_default_coreset_size(n_classes, n_features, n_instances, expected):
    size = default_coreset_size(n_classes=n_classes, n_features=n_features, n_instances=n_instances)["coreset_size"]
    assert type(size) is int and size == expected
