"""Type stub of the compiled module ``veltrane.core.array_ops``: its public names and signatures."""

import numpy as np
from numpy.random._generator import Generator
from numpy.random.mtrand import RandomState
from numpy.typing import ArrayLike
from typing import Any
from typing import Dict
from typing import Iterable
from typing import Optional
from typing import Tuple
from typing import Union

def argisin(element: Any, test_elements: Any, assume_unique: bool = True, invert: bool = False) -> np.ndarray: ...  # Any: element, test_elements (no annotation, documented type or usual type)

def check_random_state(random_state: Union[int, Generator, None] = None) -> Generator: ...

def check_same_length(*arrays: Any, allow_None: bool = True) -> None: ...

def counting_groups(codes: Any, n_codes: Any, counts: Any = None) -> Any: ...  # Any: codes, n_codes, counts (no annotation, documented type or usual type)

def delete_and_shift(idxs: Any, deleted: Any) -> np.ndarray: ...  # Any: idxs, deleted (no annotation, documented type or usual type)

def empty_on_small_pages(shape: Any, dtype: Optional[str] = ...) -> Any: ...  # Any: shape (no annotation, documented type or usual type)

def expand_and_select(*arrays: Any, sel_idxs: Any, orig_idxs: Any = None, sel_in_orig: bool = False) -> Any: ...  # Any: sel_idxs, orig_idxs (no annotation, documented type or usual type)

def filter_missing_and_inf(a: Any) -> Any: ...  # Any: a (no annotation, documented type or usual type)

def group_by_label(a: np.ndarray, labels: np.ndarray, return_idxs: bool = False) -> Union[Dict, Tuple[Dict, Dict]]: ...

def group_rows(a: np.ndarray) -> Any: ...

def inclusion_probabilities(s: Any, m: Any) -> Any: ...  # Any: s, m (no annotation, documented type or usual type)

def intersect1d(a: Any, b: Any, assume_unique: bool = False, keep_duplicates: bool = False) -> Any: ...  # Any: a, b (no annotation, documented type or usual type)

def isin_select(*arrays: Any, idxs: Any, test_idxs: Any, return_index: bool = True, **isin_kwargs: Any) -> Any: ...  # Any: idxs, test_idxs (no annotation, documented type or usual type)

def legacy_random_state_to_rng(legacy_random_state: Any) -> Union[Generator, None]: ...  # Any: legacy_random_state (no annotation, documented type or usual type)

def multinomial_draws(s: Any, m: Any, rng: Any, pos: Any = None, w: Optional[ArrayLike] = None) -> Any: ...  # Any: s, m, rng, pos (no annotation, documented type or usual type)

def normalize_probs(p: Iterable) -> np.ndarray: ...

def np_concatenate(arrays: Any, axis: Any = None, out: Any = None, *, dtype: Optional[str] = None, casting: Any = 'same_kind') -> Any: ...  # Any: arrays, axis, out, casting (no annotation, documented type or usual type)

def np_hstack(tup: Any, *, dtype: Optional[str] = None) -> Any: ...  # Any: tup (no annotation, documented type or usual type)

def pandas_na_cells(X: ArrayLike) -> Any: ...

def pd_factorize(a: Any) -> Any: ...  # Any: a (no annotation, documented type or usual type)

def reindex_after_delete(idxs: np.ndarray, idxs_deleted: np.ndarray) -> np.ndarray: ...

def rng_to_legacy_random_state(rng: Any) -> Union[RandomState, None]: ...  # Any: rng (no annotation, documented type or usual type)

def setdiff1d(a: Any, b: Any, assume_unique: bool = False, keep_duplicates: bool = False) -> np.ndarray: ...  # Any: a, b (no annotation, documented type or usual type)

def shift_indexes(a: Any, b: Any, down: bool = True) -> np.ndarray: ...  # Any: a, b (no annotation, documented type or usual type)

def sklearn_random_state(random_state: Union[int, np.random.Generator, None]) -> Any: ...

def systematic_sample(s: Any, m: Any, rng: Any, pi: Any = None) -> Any: ...  # Any: s, m, rng, pi (no annotation, documented type or usual type)

def unique(X: ArrayLike, return_counts: Any = False, return_index: Any = False, return_inverse: Any = False) -> Tuple[Any, tuple, Any]: ...  # Any: return_counts, return_index, return_inverse (no annotation, documented type or usual type)

def unique_1d_pd(a: Any, return_inverse: Any = False, return_index: Any = False, return_counts: Any = False) -> Any: ...  # Any: a, return_inverse, return_index, return_counts (no annotation, documented type or usual type)

def unique_2d_hash(a: Any, return_inverse: Any = False, return_index: Any = False, return_counts: Any = False) -> Any: ...  # Any: a, return_inverse, return_index, return_counts (no annotation, documented type or usual type)
