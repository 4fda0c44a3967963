"""What text columns cost a logistic-regression tree build: the build of a table with two text columns against the
build of the same rows' numbers alone.

The table: ``ROWS`` generated rows (seeded) of ``D`` numeric columns and two text columns of ``VALUES`` values each
(Zipf-like frequencies, as names of places or products have), with a 0/1 target that depends on the numbers and on the
text. Both sides build a `CoresetTreeServiceLG` from a data frame at the default chunk size on one worker, BLAS pinned
to one thread, best of ``REPEAT``, in CPU time of every thread of the process (the wall beside it). The first line keeps
every value of both columns as a one-hot column (``ohe_max_categories`` above the values), so the rows the sensitivities
read are some 460 columns wide; the second builds with the defaults, whose automatic cap keeps every value too for the
sensitivities (up to 256 a column) and 30
columns a text column for the model.

Target: the build with the text columns <= 3 x the build of the numbers alone, on both lines.

Below each line, where the CPU time of the text build goes (one more build, timed by parts): encoding the rows
(pre-processing, text codes and the joined one-hot rows), scoring them (the sensitivities: on the capped rows and, with
the automatic cap, on the wide rows mixed in), and the rest (draws, storage, the tree), each also as a multiple of the
whole numbers-only build: a part above 3 x alone says the target needs that part cheaper.

Sizes: ``VELTRANE_BENCH_ROWS`` (default 1,000,000).
"""

import tempfile
import time
from contextlib import contextmanager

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
    svc = CoresetTreeServiceLG(
        optimized_for="training", working_directory=wd, data_params=data_params, n_instances=frame.shape[0]
    )
    svc.random_state = 0
    svc.build_from_df(frame, n_jobs=1)
    return svc


@contextmanager
def timed_parts(parts):
    """Add to ``parts`` the CPU seconds spent encoding rows ("encoding"), scoring them ("scoring") and scoring the
    wide rows of the automatic cap ("wide scoring", part of both) while the block runs."""
    from veltrane.core.coreset import CoresetLG
    from veltrane.core.tree.leaf_layer import ChunkNode
    from veltrane.data.prep_engine import DataAutoProcessor

    def timing(owner, name, part):
        inner = getattr(owner, name)

        def run(*args, **kwargs):
            t0 = time.process_time()
            try:
                return inner(*args, **kwargs)
            finally:
                parts[part] = parts.get(part, 0.0) + time.process_time() - t0

        return inner, run

    patched = [
        (DataAutoProcessor, "handle_missing_and_feature_encoding", "encoding"),
        (CoresetLG, "compute_sensitivities", "scoring"),
        (ChunkNode, "_mix_wide_scores", "wide"),
    ]
    saved = []
    for owner, name, part in patched:
        inner, run = timing(owner, name, part)
        saved.append((owner, name, inner))
        setattr(owner, name, run)
    try:
        yield parts
    finally:
        for owner, name, inner in saved:
            setattr(owner, name, inner)


def cause(frame, wd, t_num, **kwargs):
    """One more text build, timed by parts: a line of where its CPU time goes, in seconds and in numbers-only
    builds."""
    parts = {}
    t0 = time.process_time()
    with timed_parts(parts):
        build(frame, wd, **kwargs)
    total = time.process_time() - t0
    encoding, scoring, wide = (parts.get(k, 0.0) for k in ("encoding", "scoring", "wide"))
    rest = total - encoding - scoring
    print(
        f"    where it goes: {total:.3f} s = encoding {encoding:.3f} s ({encoding / t_num:.1f} x numbers only)"
        f" + scoring {scoring:.3f} s ({scoring / t_num:.1f} x; wide rows, encoding included, {wide:.3f} s)"
        f" + the rest {rest:.3f} s ({rest / t_num:.1f} x)",
        flush=True,
    )


def main():
    frame = make_frame(ROWS, 1)
    numbers = frame.drop(columns=["region", "channel"])
    sizes = f"{ROWS:.0e} x {D} numbers + 2 text of {VALUES} values"
    with tempfile.TemporaryDirectory() as wd, pinned_blas():
        t_text, t_num = best_of_pair(
            lambda: build(frame, wd, ohe_max_categories=VALUES + 28), lambda: build(numbers, wd), REPEAT, cpu=True
        )
        report("lg: build with text columns / numbers only", sizes, t_text, t_num, target=3.0)
        cause(frame, wd, t_num, ohe_max_categories=VALUES + 28)
        t_capped, t_num = best_of_pair(lambda: build(frame, wd), lambda: build(numbers, wd), REPEAT, cpu=True)
        report("lg: the same, automatic one-hot cap", sizes, t_capped, t_num, target=3.0)
        cause(frame, wd, t_num)


if __name__ == "__main__":
    main()
