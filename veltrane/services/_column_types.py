"""Column types of processed data: the processed rows of a data manager (an object matrix, where the columns lost
their types) as a data frame whose columns take the types the data manager's schema recorded."""

import pandas as pd

__all__ = ["typed_frame", "feature_type"]


def typed_frame(dm, X, cat_columns=None, features_out=None):
    """``X`` as a data frame with the columns ``features_out`` (default: the features of ``dm``'s data parameters):
    a column of objects takes the type the data manager ``dm`` recorded for it (integers, floats; floats when it
    recorded none) where its values allow, flags are left as they are, and the columns ``cat_columns`` become
    categorical."""
    if features_out is None:
        features_out = [f.name for f in dm.data_params.features]
    df = pd.DataFrame(X, columns=features_out)
    bool_positions = dm.data_params_internal.bool_features_
    bool_names = (
        [] if bool_positions is None else [f.name for i, f in enumerate(dm.data_params.features) if i in bool_positions]
    )
    # text cells make an object column, or under pandas 3 (and 2.x with string inference) a str column
    object_cols = [
        c
        for c in df.columns
        if (df[c].dtype == object or isinstance(df[c].dtype, pd.StringDtype)) and c not in bool_names
    ]
    for col in object_cols:
        ftype = feature_type(dm.schema, col)
        try:
            if ftype is None:
                df[col] = df[col].astype(float)
            elif "int" in ftype:
                df[col] = df[col].astype(int)
            elif "float" in ftype:
                df[col] = df[col].astype(float)
        except (TypeError, ValueError):
            pass
    if cat_columns:
        for col in cat_columns:
            df[col] = df[col].astype("category")
    return df


def feature_type(schema, feature_name):
    """The type (as text) the data manager's ``schema`` recorded for the feature ``feature_name``: that of the
    original data first, then that of the dataset; None when neither records it."""
    for table in (schema.data_schema, schema.dataset_schema):
        columns = table.columns if table is not None else None
        if columns is None:
            continue
        for col in columns:
            if col.name == feature_name:
                return col.dtype if isinstance(col.dtype, str) else str(col.dtype)
    return None
