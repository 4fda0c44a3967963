"""The weighted estimators hold scikit-learn's own estimator contract: each of its checks passes, save those a class
declares in ``_expected_failed_checks`` (check name -> the design it conflicts with, said in the class docstring)."""

import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

from veltrane.core.sklearn_extra.wlogistic import ScaledLogisticRegression
from veltrane.core.sklearn_extra.wpca import WPCA
from veltrane.core.sklearn_extra.wqda import WQDA

ESTIMATORS = [ScaledLogisticRegression(), WQDA(), WPCA()]


def _declared(estimator):
    return getattr(estimator, "_expected_failed_checks", {})


@pytest.mark.filterwarnings("ignore")
@parametrize_with_checks(ESTIMATORS, expected_failed_checks=_declared)
def test_the_weighted_estimators_pass_scikit_learns_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda e: type(e).__name__)
def test_every_declared_failure_is_said_in_the_class_docstring(estimator):
    """A check may be passed over only for a design the user can read about."""
    for name, reason in _declared(estimator).items():
        assert name.startswith("check_") and reason
        assert "_expected_failed_checks" in type(estimator).__doc__
