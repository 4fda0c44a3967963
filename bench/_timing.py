"""Timing and reporting shared by the benchmarks (run as scripts: ``python bench/<area>.py``).

Every bench times our code and a reference in the same run, with BLAS threads pinned for both sides
(``pinned_blas``), keeps the best of several repeats (``best_of``) and prints each comparison through
``report``: sizes, both figures, the ratio ours / reference and, where a target is set, whether it is met.

Two clocks: the wall (``time.perf_counter``) and the CPU time of every thread of the process
(``time.process_time``, which on Linux sums the process's threads). ``best_of(..., cpu=True)`` and
``best_of_pair(..., cpu=True)`` keep the call of least CPU time and give its CPU seconds with the wall seconds of the
same call beside them (``Seconds``); ``report`` prints both and judges the ratio of the CPU times: what a user on one
core pays, threads the library starts (a storage writer, say) included, whatever other processes do to the wall.
``VELTRANE_BENCH_CPU=N`` pins the bench, every thread it has and starts, to logical CPU ``N`` (``taskset -c N``
does the same from outside), so that those threads share one core.
When ``VELTRANE_BENCH_RESULTS`` names a file, ``report`` also appends the line there as JSON, and
``bench/_summary.py`` renders those lines as the table in bench/RESULTS.md (``make bench``).
"""

import json
import os
import sys
import time
from contextlib import contextmanager

__all__ = [
    "best_of",
    "best_of_pair",
    "pinned_blas",
    "report",
    "load_note",
    "setting",
    "each_family",
    "BLAS_THREADS",
    "Seconds",
    "pin_to_cpu",
]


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


class Seconds(float):
    """CPU seconds of every thread of the process, with the wall seconds of the same call as ``wall``."""

    def __new__(cls, cpu, wall):
        value = super().__new__(cls, cpu)
        value.wall = wall
        return value


def best_of(fn, repeat=3, cpu=False):
    """Best wall time of ``repeat`` calls of ``fn``, in seconds; with ``cpu``, the least CPU time of every thread of
    the process, as ``Seconds`` (the wall of that call beside it)."""
    best = float("inf")
    for _ in range(repeat):
        c0, t0 = time.process_time(), time.perf_counter()
        fn()
        wall, used = time.perf_counter() - t0, time.process_time() - c0
        if cpu and used < best:
            best = Seconds(used, wall)
        elif not cpu:
            best = min(best, wall)
    return best


def best_of_pair(ours, reference, repeat=3, cpu=False):
    """Best times of ``ours`` and ``reference`` (see `best_of`), called in turns so that a change of load hits both
    alike."""
    best_ours = best_ref = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, best_of(ours, 1, cpu))
        best_ref = min(best_ref, best_of(reference, 1, cpu))
    return best_ours, best_ref


def pin_to_cpu(cpu=None):
    """Pin the process (every thread it has now, and so the threads they start) to logical CPU ``cpu`` (default:
    ``VELTRANE_BENCH_CPU`` when it is set); returns the CPU, or None when nothing was pinned."""
    if cpu is None:
        if "VELTRANE_BENCH_CPU" not in os.environ:
            return None
        cpu = setting("CPU", 0)
    for tid in os.listdir("/proc/self/task"):
        os.sched_setaffinity(int(tid), {cpu})
    return cpu


def load_note():
    """ ", load L": the machine's one-minute load average, for figures that other busy processes skew (worker ratios:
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
    if unit in ("s", "s CPU"):
        return f"{value:9.4f} {unit}"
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
        Our figure and the reference's, in ``unit`` (seconds by default; any unit where lower is better). Two
        ``Seconds`` (see `best_of`) are CPU seconds: the unit becomes "s CPU" and the walls are printed beside.
    target : float or None
        The largest acceptable ratio ours / reference; None for a figure given for information only.

    Returns
    -------
    float
        The ratio ours / reference.
    """
    walls = None
    if isinstance(ours, Seconds) and isinstance(reference, Seconds):
        unit, walls = "s CPU", (ours.wall, reference.wall)
    ratio = ours / reference if reference else float("inf")
    if target is None:
        verdict = "info"
        mark = ""
    else:
        verdict = "met" if ratio <= target else "MISSED"
        mark = f"  target <= {target:g}  {verdict}"
    wall = "" if walls is None else f"  (wall {walls[0]:.4f} s / {walls[1]:.4f} s)"
    print(
        f"{what:<44} {sizes:<22} ours {_fmt(ours, unit)}  reference {_fmt(reference, unit)}  "
        f"ratio {ratio:7.3f}{mark}{wall}",
        flush=True,
    )
    path = os.environ.get("VELTRANE_BENCH_RESULTS")
    if path:
        record = {
            "bench": bench or os.path.splitext(os.path.basename(sys.argv[0]))[0],
            "what": what,
            "sizes": sizes,
            "ours": float(ours),
            "reference": float(reference),
            "unit": unit,
            "ratio": ratio,
            "target": target,
            "verdict": verdict,
        }
        if walls is not None:
            record["wall_ours"], record["wall_reference"] = walls
        with open(path, "a", encoding="utf-8") as fh:
            fh.write(json.dumps(record) + "\n")
    return ratio


pin_to_cpu()  # a bench run with VELTRANE_BENCH_CPU set runs on that one CPU from its start
