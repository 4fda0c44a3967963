"""Analytics export: a coreset of the frequent rows of a table, exported as files for an outside sampler.

The analytics coreset keeps each distinct row once with the weight of its duplicates; the export writes, for
each frequent row, a row key and its sampling bucket, and the probability table of the buckets, as CSV files in
a temporary folder that goes when the script ends.

Run ``python examples/analytics_export.py [rows]`` (or set VELTRANE_EXAMPLE_ROWS).
"""

import contextlib
import io
import os
import tempfile

import numpy as np
import pandas as pd
from _data import rows_to_use

from veltrane.services.coreset_tree.analytics import CoresetTreeServiceAnalytics

ROWS = rows_to_use(200_000)


def main():
    rng = np.random.default_rng(5)
    events = pd.DataFrame(
        {
            "country": rng.zipf(1.6, ROWS) % 40,
            "device": rng.choice([0, 1, 2], ROWS, p=[0.6, 0.3, 0.1]),
            "hour": rng.integers(0, 24, ROWS),
        }
    )
    print(f"{ROWS:,} events, {len(events.drop_duplicates()):,} distinct rows")

    service = CoresetTreeServiceAnalytics(n_instances=ROWS)
    service.build_from_df(events)
    coreset = service.get_coreset()
    print(f"coreset: {len(coreset['w']):,} rows, total weight {np.sum(coreset['w']):,.0f}")

    with tempfile.TemporaryDirectory() as out:
        estimator, table = os.path.join(out, "estimator.csv"), os.path.join(out, "probabilities.csv")
        with contextlib.redirect_stdout(io.StringIO()):  # its "saved to" line names a folder that goes
            service.save_estimator(estimator_path=estimator, preprocessing_data_path=table, gzip=False)
        keys = pd.read_csv(estimator, header=None, names=["row key", "bucket code"], dtype=str)
        print(f"estimator: {len(keys):,} frequent rows; first lines:")
        print(keys.head(3).to_string(index=False))
        print(f"probability table: {len(pd.read_csv(table, header=None))} buckets")
    print("(both files were written to a temporary folder, removed now: pass paths of your own to keep them)")


if __name__ == "__main__":
    main()
