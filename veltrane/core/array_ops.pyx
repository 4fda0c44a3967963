"""Array and index primitives used throughout the package.

Distinct values with first positions, codes and counts; argument checks; numpy joins with a ``dtype`` keyword;
selection of rows by identifier; shifting of identifiers after deletions; grouping by label; repair
of probability vectors; sampling rows by their scores (with replacement, and without: inclusion probabilities and
systematic sampling); conversion of numpy values to plain Python objects.

The functions live in private modules beside this one, one concern each, and are re-exported here:

- ``_factorize``: distinct values, codes and groups (``unique``, ``group_rows``, ``group_by_label``,
  ``counting_groups`` ...);
- ``_index_sets``: index arrays as sets (``argisin``, ``setdiff1d``, ``expand_and_select``, ``shift_indexes`` ...);
- ``_sampling``: draws by score, inclusion probabilities and the calibration of the drawn rows' weights
  (``multinomial_draws``, ``systematic_sample``, ``draw_groups`` ...);
- ``_cells``: the cells of object and float arrays (``floats_of_objects``, ``largest_size`` ...); the cells that
  hold pandas' missing markers (``pandas_na_cells``) come from ``veltrane._pandas_cells``, below the packages;
- ``_arguments``: random states, parallel lengths and numpy joins (``check_random_state``, ``np_hstack`` ...).

Names outside ``__all__`` are re-exported for the callers that import them from here.
"""

from veltrane.core._arguments import (check_random_state, check_same_length, legacy_random_state_to_rng, np_concatenate,
                                      np_hstack, rng_to_legacy_random_state, sklearn_random_state)
from veltrane._pandas_cells import pandas_na_cells
from veltrane.core._cells import empty_on_small_pages, filter_missing_and_inf
from veltrane.core._cells import (_to_python_obj, floats_of_object_columns, floats_of_objects,  # no-cython-lint
                                  holds_numpy_scalars, largest_float_cells, largest_size)  # no-cython-lint
from veltrane.core._factorize import (counting_groups, group_by_label, group_rows, pd_factorize, unique, unique_1d_pd,
                                      unique_2d_hash)
from veltrane.core._factorize import (_group_rows, _small_range_codes, arrow_text_codes, group_sums,  # no-cython-lint
                                      identity_codes)  # no-cython-lint
from veltrane.core._index_sets import (argisin, delete_and_shift, expand_and_select, intersect1d, isin_select,
                                       reindex_after_delete, setdiff1d, shift_indexes)
from veltrane.core._index_sets import ascending_positions, ascending_runs, in_sorted, sorted_by_key  # no-cython-lint
from veltrane.core._sampling import inclusion_probabilities, multinomial_draws, normalize_probs, systematic_sample
from veltrane.core._sampling import (below_one, calibration_factor, calibration_terms, draw_distinct,  # no-cython-lint
                                     draw_groups, finite_nonnegative, unit_uniform_share,  # no-cython-lint
                                     weighted_uniform_share)  # no-cython-lint

__all__ = [
    "unique",
    "pandas_na_cells",
    "pd_factorize",
    "unique_1d_pd",
    "unique_2d_hash",
    "group_rows",
    "check_random_state",
    "legacy_random_state_to_rng",
    "rng_to_legacy_random_state",
    "sklearn_random_state",
    "check_same_length",
    "np_hstack",
    "np_concatenate",
    "argisin",
    "isin_select",
    "expand_and_select",
    "setdiff1d",
    "counting_groups",
    "intersect1d",
    "reindex_after_delete",
    "delete_and_shift",
    "shift_indexes",
    "group_by_label",
    "normalize_probs",
    "multinomial_draws",
    "inclusion_probabilities",
    "systematic_sample",
    "filter_missing_and_inf",
    "empty_on_small_pages",
]
