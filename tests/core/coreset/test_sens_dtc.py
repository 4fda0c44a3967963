import numpy as np
import pytest

from veltrane.core.coreset import CoresetDTC as Exported
from veltrane.core.coreset.sens_dtc import CoresetDTC
from veltrane.core.coreset.sens_lg import sensitivity_unified


@pytest.fixture
def chunk(rng):
    y = rng.integers(0, 3, size=90)
    X = rng.normal(size=(90, 3)) + y[:, None]
    return X, y, rng.uniform(0.5, 2.0, size=90)


def test_classification_coreset():
    c = CoresetDTC()
    assert Exported is CoresetDTC
    assert c.is_classification is True
    assert c._possible_sensitivities == ["unified", "lightweight", "lightweight_per_feature"]


def test_dtype_keyword_reaches_unified(chunk):
    """How the regression coreset calls it: a dtype keyword, estimation off, the plain array back."""
    X, y, w = chunk
    s = CoresetDTC(random_state=0, dtype="float32").sensitivity(X=X, y=y, w=w)
    assert isinstance(s, np.ndarray)
    np.testing.assert_array_equal(s, sensitivity_unified(X, y, w, dtype="float32"))


def test_qda_refused_after_construction(chunk):
    X, y, w = chunk
    c = CoresetDTC()
    c._algorithm = "qda"
    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['unified', 'lightweight', 'lightweight_per_feature'\]$"):
        c.sensitivity(X, y, w)


def test_repeated_input_keyword(chunk):
    X, y, w = chunk
    with pytest.raises(TypeError, match="multiple values for keyword argument 'w'"):
        CoresetDTC(w=w).sensitivity(X, y, w)
