"""Sensitivity estimators: predict the sensitivity of unseen rows from a built coreset."""
