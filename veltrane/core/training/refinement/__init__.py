"""Leaf refinement of tree models trained on coresets.

The modules are imported by name when a fit asks for refinement, so importing this package loads neither
XGBoost nor LightGBM:

- ``veltrane.core.training.refinement.xgb``: ``RefinementCallbackXGB``, ``refine_iteration``, ``refine_iteration_clf``
- ``veltrane.core.training.refinement.lgb``: ``RefinementCallbackLGB``, ``refine_iteration``, ``refine_iteration_clf``
- ``veltrane.core.training.refinement.sklearn``: ``refine_tree``
"""
