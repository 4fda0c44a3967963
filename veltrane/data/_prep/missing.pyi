"""Type stub of the compiled module ``veltrane.data._prep.missing``: its public names and signatures."""

from typing import Any

class MissingValues:
    X: Any
    X_processed: Any
    ind: Any
    n_represents_diff: Any
    props: Any
    removed_features: Any
    removed_rows: Any
    weight: Any
    y: Any
