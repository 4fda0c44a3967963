"""Timing and reporting shared by the benchmarks (run as scripts: ``python bench/<area>.py``).

Every bench times our code and a reference in the same run, with BLAS threads pinned for both sides
(``pinned_blas``), keeps the best of several repeats (``best_of``) and prints each comparison through
``report``: sizes, both figures, the ratio ours / reference and, where a target is set, whether it is met.
When ``VELTRANE_BENCH_RESULTS`` names a file, ``report`` also appends the line there as JSON, and
``bench/_summary.py`` renders those lines as the table in bench/RESULTS.md (``make bench``).
"""

import json
import os
import sys
import time
from contextlib import contextmanager

__all__ = ["best_of", "best_of_pair", "pinned_blas", "report", "load_note", "setting", "each_family", "BLAS_THREADS"]


def setting(name, default):
    """A bench's size or count: the integer in VELTRANE_BENCH_<name> when it is set, else ``default``."""
    return int(os.environ.get(f"VELTRANE_BENCH_{name}", default))


def each_family(run, default, header):
    """Print ``header``, then ``run(family)`` for every family the command line names (``default`` when it names
    none), each followed by the seconds it took."""
    print(header, flush=True)
    for family in sys.argv[1:] or default:
        t0 = time.perf_counter()
        run(family)
        print(f"  ({family}: {time.perf_counter() - t0:.0f} s in all)", flush=True)


# One BLAS thread count for both sides of every comparison.
BLAS_THREADS = setting("BLAS_THREADS", 1)


def best_of(fn, repeat=3):
    """Best wall time of ``repeat`` calls of ``fn``, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def best_of_pair(ours, reference, repeat=3):
    """Best wall times of ``ours`` and ``reference``, called in turns so that a change of load hits both alike."""
    best_ours = best_ref = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, best_of(ours, 1))
        best_ref = min(best_ref, best_of(reference, 1))
    return best_ours, best_ref


def load_note():
    """", load L": the machine's one-minute load average, for figures that other busy processes skew (worker ratios:
    with other processes on the cores, workers wait for a core and the ratio says little about the code)."""
    try:
        return f", load {os.getloadavg()[0]:.1f}"
    except OSError:  # pragma: no cover - no load average on this platform
        return ""


@contextmanager
def pinned_blas(threads=None):
    """Limit BLAS/OpenMP pools to ``threads`` (default ``BLAS_THREADS``) for the enclosed timings."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=BLAS_THREADS if threads is None else threads):
        yield


def _fmt(value, unit):
    if unit == "s":
        return f"{value:9.4f} s"
    return f"{value:9.4g} {unit}".rstrip()


def report(what, sizes, ours, reference, target=None, unit="s", bench=None):
    """Print one comparison and record it for the summary.

    Parameters
    ----------
    what : str
        What was measured ("insert rows", "fit on the coreset" ...).
    sizes : str
        The sizes of the run ("1e6 x 50 float64").
    ours, reference : float
        Our figure and the reference's, in ``unit`` (seconds by default; any unit where lower is better).
    target : float or None
        The largest acceptable ratio ours / reference; None for a figure given for information only.

    Returns
    -------
    float
        The ratio ours / reference.
    """
    ratio = ours / reference if reference else float("inf")
    if target is None:
        verdict = "info"
        mark = ""
    else:
        verdict = "met" if ratio <= target else "MISSED"
        mark = f"  target <= {target:g}  {verdict}"
    print(f"{what:<44} {sizes:<22} ours {_fmt(ours, unit)}  reference {_fmt(reference, unit)}  "
          f"ratio {ratio:7.3f}{mark}", flush=True)
    path = os.environ.get("VELTRANE_BENCH_RESULTS")
    if path:
        record = {
            "bench": bench or os.path.splitext(os.path.basename(sys.argv[0]))[0],
            "what": what,
            "sizes": sizes,
            "ours": ours,
            "reference": reference,
            "unit": unit,
            "ratio": ratio,
            "target": target,
            "verdict": verdict,
        }
        with open(path, "a", encoding="utf-8") as fh:
            fh.write(json.dumps(record) + "\n")
    return ratio
