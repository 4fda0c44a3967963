"""A logistic-regression tree service on a table with text columns, against scikit-learn's encoder and a full fit.

The table: ``ROWS`` generated rows (seeded) of ``D`` numeric columns with missing cells (``MISSING`` of each),
two text columns of 200 values and one of 5,000 (Zipf-like frequencies, as names of places or products have) and a
0/1 target that depends on the numbers and on the text. The reference encodes the same columns with scikit-learn:
`OneHotEncoder` with its infrequent-category cap (the same cap as the service's automatic one) for the text, a mean
`SimpleImputer` for the numbers.

Targets (ours / reference, one BLAS thread for both sides):
- encoding all rows: the service's encoding of the whole table with the encoders of its fit <= 1.0 x the
  reference's fit_transform;
- predict: the service's predict of ``PREDICT_ROWS`` rows in the user's form <= 1.5 x the reference's transform
  plus the predict of a `LogisticRegression` on its encoded rows;
- build + fit: `build_from_df` and `fit` <= 0.5 x the reference's fit_transform plus a `LogisticRegression` fit on
  every encoded row;
- memory: what a built service keeps (the rise of the process's anonymous resident memory over its size before
  the table was made, with the caller's frame deleted and the free memory of the C allocator and of pyarrow's pool
  handed back; pages of the libraries' files that the build reads in are not the service's) <= 1.2 x the arrays the
  tree holds (its rows and node arrays, the values of object arrays included) and the coreset's, each array and
  each value counted once (the coreset's arrays are largely the tree's own). Measured in ``MEMORY_RUNS`` fresh
  processes, the least taken: what is left beside the service (the allocators' free memory that they keep in
  partly used pages) varies by a few MB from run to run.

Sizes: ``VELTRANE_BENCH_ROWS`` (default 2,000,000).
"""

import ctypes
import gc
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from _timing import best_of_pair, pinned_blas, report, setting

ROWS = setting("ROWS", 2_000_000)
PREDICT_ROWS = min(300_000, ROWS)
D = 6
MISSING = 0.02
TEXT = {"region": 200, "channel": 200, "product": 5_000}
CHUNK = 200_000
REPEAT = setting("REPEAT", 2)
MEMORY_RUNS = 3


def make_frame(n, seed):
    import pandas as pd

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, D))
    score = X @ np.linspace(-1.0, 1.0, D)
    X[rng.random(size=X.shape) < MISSING] = np.nan
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(D)])
    for name, k in TEXT.items():
        p = 1.0 / np.arange(1, k + 1)
        codes = rng.choice(k, size=n, p=p / p.sum())
        score = score + 0.7 * (codes % 3 == 0) - 0.3 * (codes == 0)
        frame[name] = np.char.add(f"{name}_", codes.astype(str)).astype(object)
    frame["y"] = (score + 0.5 * rng.normal(size=n) > 0.3).astype(np.int64)
    return frame


def features(frame):
    return frame.drop(columns="y")


def reference_encoder():
    from sklearn.compose import ColumnTransformer
    from sklearn.impute import SimpleImputer
    from sklearn.preprocessing import OneHotEncoder

    from veltrane.data.prep_engine import OHE_AUTO_MAX_CATEGORIES

    ohe = OneHotEncoder(handle_unknown="infrequent_if_exist", max_categories=OHE_AUTO_MAX_CATEGORIES)
    return ColumnTransformer([("text", ohe, list(TEXT)), ("numbers", SimpleImputer(), [f"x{i}" for i in range(D)])])


def new_service(wd):
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=CHUNK,
        working_directory=wd,
        data_params={"target": {"name": "y"}},
        n_instances=ROWS,
    )
    svc.random_state = 0
    return svc


def resident_bytes():
    """The process's anonymous resident memory (Linux: RssAnon), else its whole resident set."""
    try:
        with open("/proc/self/status", encoding="ascii") as fh:
            return next(int(line.split()[1]) * 1024 for line in fh if line.startswith("RssAnon:"))
    except (OSError, StopIteration):
        with open("/proc/self/statm", encoding="ascii") as fh:
            return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def array_bytes(obj, seen):
    """Bytes of the numpy arrays reachable from ``obj`` through dicts, lists, tuples and attributes; an array or a
    value of object arrays whose id is in ``seen`` is not counted again."""
    if id(obj) in seen:
        return 0
    seen.add(id(obj))
    if isinstance(obj, np.ndarray):
        if obj.base is not None:
            return 0
        if obj.dtype != object:
            return obj.nbytes
        cells = {id(v): v for v in obj.ravel() if id(v) not in seen}  # values of several arrays count once
        seen.update(cells)
        return obj.nbytes + sum(sys.getsizeof(v) for v in cells.values())
    if isinstance(obj, dict):
        return sum(array_bytes(v, seen) for v in obj.values())
    if isinstance(obj, (list, tuple, set)):
        return sum(array_bytes(v, seen) for v in obj)
    if hasattr(obj, "__dict__") and type(obj).__module__.startswith("veltrane.core.tree"):
        return sum(array_bytes(v, seen) for v in vars(obj).values())
    return 0


def release_arrow_pool():
    """Hand back the free memory that pyarrow's allocator keeps: pandas holds the frame's text columns in Arrow
    arrays, and once the caller's frame is deleted their memory (some 120 MB at 2M rows) stays in that allocator's
    pool, counted in the resident set though nothing holds it."""
    if "pyarrow" in sys.modules:
        sys.modules["pyarrow"].default_memory_pool().release_unused()


def memory_run():
    """In a fresh process: (bytes the built service keeps, bytes of its coreset and tree arrays), as JSON."""
    with tempfile.TemporaryDirectory() as wd, pinned_blas():
        warm = new_service(wd)  # a small build and fit first: the modules they load are loaded before the baseline
        warm.build_from_df(make_frame(5_000, 3), n_jobs=1)
        warm.fit()
        del warm
        svc = new_service(wd)
        gc.collect()
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        base = resident_bytes()
        frame = make_frame(ROWS, 1)
        svc.build_from_df(frame, n_jobs=1)
        svc.fit()
        del frame
        gc.collect()
        ctypes.CDLL("libc.so.6").malloc_trim(0)  # hand memory freed but kept by the allocator back to the system
        release_arrow_pool()
        held = resident_bytes() - base
        seen = set()
        own = array_bytes(svc.trees, seen) + array_bytes(svc.get_coreset(), seen)
    print(json.dumps({"held": held, "own": own}))


def main():
    if sys.argv[1:] == ["--memory"]:
        memory_run()
        return
    from sklearn.linear_model import LogisticRegression

    frame = make_frame(ROWS, 1)
    test = make_frame(PREDICT_ROWS, 2)
    X_all, y_all, X_test = features(frame), frame["y"].to_numpy(), features(test)
    sizes = f"{ROWS:.0e} x {D + len(TEXT)}, text {'/'.join(str(k) for k in TEXT.values())}"
    kept = {}
    with tempfile.TemporaryDirectory() as wd, pinned_blas():

        def ours_build():
            svc = new_service(wd)
            svc.build_from_df(frame, n_jobs=1)
            svc.fit()
            kept["svc"] = svc

        def reference_build():
            enc = reference_encoder()
            encoded = enc.fit_transform(X_all)
            kept["enc"], kept["model"] = enc, LogisticRegression().fit(encoded, y_all)

        t_ours, t_ref = best_of_pair(ours_build, reference_build, REPEAT)
        report("lg: build + fit", sizes, t_ours, t_ref, target=0.5)
        svc, enc, model = kept["svc"], kept["enc"], kept["model"]
        t_ours, t_ref = best_of_pair(
            lambda: svc.auto_preprocessing(X_all), lambda: reference_encoder().fit_transform(X_all), REPEAT
        )
        report("encode all rows", sizes, t_ours, t_ref, target=1.0)
        t_ours, t_ref = best_of_pair(lambda: svc.predict(X_test), lambda: model.predict(enc.transform(X_test)), REPEAT)
        report(f"predict {PREDICT_ROWS:.0e} rows", sizes, t_ours, t_ref, target=1.5)
        agree = float((np.asarray(svc.predict(X_test)) == test["y"].to_numpy()).mean())
        ref_agree = float((model.predict(enc.transform(X_test)) == test["y"].to_numpy()).mean())
        report("held-out accuracy (information)", sizes, agree, ref_agree, unit="")
    kept = frame = None  # frees them (the timed functions above name them)
    gc.collect()
    runs = []
    for _ in range(MEMORY_RUNS):
        out = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--memory"], check=True, capture_output=True, text=True
        ).stdout
        runs.append(json.loads(out.strip().splitlines()[-1]))
    mem = min(runs, key=lambda r: r["held"])
    print("memory kept, each fresh process (MB):", ", ".join(f"{r['held'] / 1e6:.1f}" for r in runs))
    report("memory kept by the built service", sizes, mem["held"] / 1e6, mem["own"] / 1e6, target=1.2, unit="MB")


if __name__ == "__main__":
    main()
