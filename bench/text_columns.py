"""What text columns cost a logistic-regression tree build: the build of a table with two text columns against the
build of the same rows' numbers alone.

The table: ``ROWS`` generated rows (seeded) of ``D`` numeric columns and two text columns of ``VALUES`` values each
(Zipf-like frequencies, as names of places or products have), with a 0/1 target that depends on the numbers and on
the text. Both sides build a `CoresetTreeServiceLG` from a data frame at the default chunk size on one worker, BLAS
pinned to one thread, best of ``REPEAT``, in CPU time of every thread of the process (the wall beside it). The first line keeps every value of both columns as a one-hot column
(``ohe_max_categories`` above the values), so the rows the sensitivities read are some 460 columns wide; the second
builds with the defaults, whose automatic cap keeps every value too for the sensitivities (up to 256 a column) and 30
columns a text column for the model.

Target: the build with the text columns <= 3 x the build of the numbers alone, on both lines.

Sizes: ``VELTRANE_BENCH_ROWS`` (default 1,000,000).
"""

import tempfile

import numpy as np

from _timing import best_of_pair, pinned_blas, report, setting

ROWS = setting("ROWS", 1_000_000)
D = 10
VALUES = 228
REPEAT = setting("REPEAT", 2)


def make_frame(n, seed):
    import pandas as pd

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, D))
    score = X @ np.linspace(-1.0, 1.0, D)
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(D)])
    p = 1.0 / np.arange(1, VALUES + 1)
    for name in ("region", "channel"):
        codes = rng.choice(VALUES, size=n, p=p / p.sum())
        score = score + 0.7 * (codes % 3 == 0) - 0.3 * (codes == 0)
        frame[name] = np.char.add(f"{name}_", codes.astype(str)).astype(object)
    frame["y"] = (score + 0.5 * rng.normal(size=n) > 0.3).astype(np.int64)
    return frame


def build(frame, wd, ohe_max_categories=None):
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    data_params = {"target": {"name": "y"}}
    if ohe_max_categories is not None:
        data_params["ohe_max_categories"] = ohe_max_categories
    svc = CoresetTreeServiceLG(optimized_for="training", working_directory=wd, data_params=data_params,
                               n_instances=frame.shape[0])
    svc.random_state = 0
    svc.build_from_df(frame, n_jobs=1)
    return svc


def main():
    frame = make_frame(ROWS, 1)
    numbers = frame.drop(columns=["region", "channel"])
    sizes = f"{ROWS:.0e} x {D} numbers + 2 text of {VALUES} values"
    with tempfile.TemporaryDirectory() as wd, pinned_blas():
        t_text, t_num = best_of_pair(lambda: build(frame, wd, ohe_max_categories=VALUES + 28),
                                     lambda: build(numbers, wd), REPEAT, cpu=True)
        report("lg: build with text columns / numbers only", sizes, t_text, t_num, target=3.0)
        t_capped, t_num = best_of_pair(lambda: build(frame, wd), lambda: build(numbers, wd), REPEAT, cpu=True)
        report("lg: the same, automatic one-hot cap", sizes, t_capped, t_num, target=3.0)


if __name__ == "__main__":
    main()
