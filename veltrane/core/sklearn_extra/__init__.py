"""Weighted, scikit-learn style estimators and encoders."""
