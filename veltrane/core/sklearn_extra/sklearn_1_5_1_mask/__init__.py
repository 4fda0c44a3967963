"""Scikit-learn estimator bases the weighted encoders derive from."""
