"""Type stub of the compiled module ``veltrane.data.prep_engine``: its public names and signatures."""

from numpy.typing import ArrayLike
from typing import Any
from typing import Optional
from typing import Tuple
from veltrane.data._prep.missing import MissingValues

CAT_T: Any

class DataAutoProcessor(MissingValues):
    array_encoding_config: Any
    array_features: Any
    calc_replacements: Any
    capped_columns: Any
    cat_encoding_config: Any
    cat_features_idxs_ohe: Any
    cat_features_idxs_te: Any
    categorical_features: Any
    categorical_threshold: Any
    class_weights: Any
    drop_cols_above: Any
    drop_rows_below: Any
    feature_names: Any
    feature_names_original: Any
    feature_types: Any
    feature_types_original: Any
    finite_unread: Any
    has_missing_values_params: Any
    ind: Any
    is_classification: Any
    missing_replacement: Any
    missing_values_params: Any
    n_features: Any
    n_represents_diff: Any
    n_samples: Any
    ohe_auto_max_categories: Any
    preprocessor: Any
    props: Any
    removed_features: Any
    removed_rows: Any
    weight: Any
    y: Any
    @property
    def X(self) -> Any: ...
    @X.setter
    def X(self, value: Any) -> None: ...
    @property
    def X_processed(self) -> Any: ...
    @X_processed.setter
    def X_processed(self, value: Any) -> None: ...
    def __init__(self, X: ArrayLike, y: Optional[ArrayLike] = None, weight: Any = None, ind: Any = None, props: Any = None, feature_names: Optional[list] = None, feature_types: Optional[list] = None, categorical_features: Optional[list] = None, array_features: Optional[list] = None, categorical_threshold: Any = None, cat_encoding_config: Optional[dict] = None, array_encoding_config: Optional[dict] = None, drop_rows_below: Any = 0.0, drop_cols_above: Any = 1.0, missing_replacement: Optional[list] = None, is_classification: Any = True, missing_values_params: Optional[dict] = None, calc_replacements: Any = False, lazy: Any = False, class_weights: Optional[dict] = None) -> None: ...  # Any: weight, ind, props, categorical_threshold, drop_rows_below, drop_cols_above, is_classification, calc_replacements, lazy (no annotation, documented type or usual type)
    @staticmethod
    def adjust_array_features_mask(x_mask: Any, array_features: list, X: Optional[ArrayLike] = None) -> Any: ...  # Any: x_mask (no annotation, documented type or usual type)
    @property
    def category_codes(self) -> Any: ...
    def clone(self) -> None: ...
    def drop_indices(self, indices: Optional[ArrayLike] = None) -> None: ...
    def frame_unread(self) -> Any: ...
    def get_auto_preprocessing_params_values(self) -> Any: ...
    def get_fitted_encoding_configs(self) -> Tuple[dict, dict, list]: ...
    def get_generated_array_feature_names(self) -> Any: ...
    def get_generated_feature_names(self, non_existing_encoded_value: float, used_categories_names: dict) -> list: ...
    def get_processed_arrays(self) -> Tuple[Any, Any, Any]: ...
    def handle_feature_encoding(self, sparse_threshold: float = 0.01, predict_context: bool = False) -> Any: ...
    def handle_missing_and_feature_encoding(self, sparse_threshold: float = 0.01) -> Any: ...
    def handle_missing_values(self) -> None: ...
    def place_category_codes(self, placed: list) -> None: ...
    def share_reads(self, other: DataAutoProcessor) -> None: ...
    def text_codes(self, j: int) -> Optional[tuple]: ...

def encode_frame_with_fit(frame: Any, feature_names: Any, cat_encoding_config: Any, categorical_features: Any, missing_values_params: Any, missing_replacement: Any = None, sparse_threshold: Any = 0.01) -> Any: ...  # Any: frame, feature_names, cat_encoding_config, categorical_features, missing_values_params, missing_replacement, sparse_threshold (no annotation, documented type or usual type)

def preprocess_data_ohe(X: ArrayLike, *, ohe_used_categories: dict, te_used_categories: dict, missing_values: dict, removed_columns: list, categories_as_str: Any = True, columns_given_as_index: Any = False, copy: Any = False) -> Any: ...  # Any: categories_as_str, columns_given_as_index, copy (no annotation, documented type or usual type)
