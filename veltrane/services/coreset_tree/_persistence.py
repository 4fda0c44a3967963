"""Saving and loading a tree service: its trees, sample parameters and the fit's pre-processing as JSON (with
the trees' arrays in a binary file), and their restoration after a load.
"""

import numpy as np

from veltrane._params import record_dict
from veltrane._saves.files import SAVED_TREES_KEY
from veltrane._saves.service import save_tree_service
from veltrane.services._docblocks import fill_doc
from veltrane.services._guard import reads_service
from veltrane.services._loading import LoadMixin
from veltrane.services.common import CategoricalEncoding
from veltrane.services.helpers import object_array


class _PersistenceMixin(LoadMixin):
    """Save and load of a tree service."""

    @reads_service
    @fill_doc
    def save(self, dir_path=None, name: str = None, override: bool = False):
        """Save the service (data, trees, parameters and model) into a new directory of its own.

        Parameters
        ----------
        {save}
        """
        return save_tree_service(self, dir_path, name, override, self._described)

    def _described(self, arrays):
        """The description of the trees, their sample parameters and the fit's pre-processing, the trees' long
        arrays put into ``arrays`` (a `SavedArrays`)."""
        return {
            "tree_params": [
                {"sample_params": sp.to_json() if hasattr(sp, "to_json") else _json_ready(record_dict(sp))}
                for sp in self._sample_records
            ],
            SAVED_TREES_KEY: [t.to_dict(arrays) for t in self.trees],
            "preprocessing_info": _json_ready(self.preprocessing_info),
            "random_state": self.random_state,
        }

    def _post_load(self, load_dir):
        """Restore the trees and the fit's pre-processing from the saved parameters."""
        sp = self.service_params or {}
        if sp.get("random_state") is not None:
            self.random_state = sp["random_state"]
        if sp.get("preprocessing_info") is not None:
            self.preprocessing_info = _restored_preprocessing_info(sp["preprocessing_info"])
        # the trees take their records over: the description keeps no second copy of their arrays
        states = sp.pop(SAVED_TREES_KEY, None) or []
        samples = sp.get("tree_params") or None
        self._new_trees(samples)
        for tree, state in zip(self.trees, states):
            tree.set_state(state)
        self._size_whole_data_trees()


def _int_keys(mapping):
    return {int(k) if isinstance(k, str) and k.isdigit() else k: v for k, v in mapping.items()}


def _restored_preprocessing_info(preprocessing_info):
    """The fit's pre-processing as saved, made whole again after JSON: the column positions that key the
    missing-value replacements and the array classes back to integers (else nothing is found after a load), and
    the fitted categories back to object arrays (a list of texts and numbers would turn every number into text)."""
    info = preprocessing_info
    mv = info.get("missing_values_params")
    if isinstance(mv, dict) and isinstance(mv.get("features"), dict):
        mv["features"] = _int_keys(mv["features"])
    arrays = info.get("array_encoding_config")
    if isinstance(arrays, dict) and isinstance(arrays.get("feature_classes"), dict):
        arrays["feature_classes"] = _int_keys(arrays["feature_classes"])
    cats = info.get("cat_encoding_config")
    for key in (CategoricalEncoding.OHE, CategoricalEncoding.TE):
        sub = cats.get(key) if isinstance(cats, dict) else None
        if isinstance(sub, dict) and sub.get("categories") is not None:
            sub["categories"] = [object_array(c) for c in sub["categories"]]
    return info


def _json_ready(value):
    """A JSON-ready copy of nested values (arrays to lists, numpy scalars to Python values)."""
    if isinstance(value, dict):
        return {(k.item() if isinstance(k, np.generic) else k): _json_ready(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_ready(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, type):
        return None
    return value
