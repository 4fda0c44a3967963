"""Soak: a long stream of mixed calls on one tree service per data manager, with Ctrl-Cs at random moments, forked
children that read and save the service, and another process that keeps opening the working data file for a while
(as a user inspecting it would). After every interrupted call, every few calls and at the end, the rows the service
holds are compared with the rows of the calls that returned (a call whose interrupt says it was undone counts as
not made; one whose note says rows were kept counts with those rows).

    taskset -c 3 .venv/bin/python bench/soak.py --calls 5000 --manager hdf5
    taskset -c 4 .venv/bin/python bench/soak.py --calls 5000 --manager sqlite

It prints one line per manager: calls made, returned, interrupted (undone / kept / rows kept / without a note),
refused, failed; children (served, refused, failed); the reader's openings; mismatches found; and "whole" when the
final counts equal the calls that returned.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pandas as pd

_HDF5_READER = """
import sys, time, h5py
path, hold, pause = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
opened = 0
while True:
    try:
        with h5py.File(path, "r") as f:
            list(f.keys())
            opened += 1
            print(opened, flush=True)
            time.sleep(hold)
    except OSError:
        pass
    time.sleep(pause)
"""

_SQLITE_READER = """
import sqlite3, sys, time
path, hold, pause = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
opened = 0
while True:
    try:
        con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=1)
        con.execute("BEGIN")
        con.execute("SELECT count(*) FROM sqlite_master").fetchone()
        opened += 1
        print(opened, flush=True)
        time.sleep(hold)
        con.close()
    except sqlite3.Error:
        pass
    time.sleep(pause)
"""

_ROWS_KEPT = re.compile(r"kept: (\d+) rows of this call")


class _Interrupter(threading.Thread):
    """Sends Ctrl-C to this process at a random moment of an armed call (``arm(delay)``)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.lock = threading.Lock()
        self.when = None
        self.sent = 0
        self.stop = False

    def arm(self, delay):
        with self.lock:
            self.when = time.monotonic() + delay

    def disarm(self):
        with self.lock:
            self.when = None

    def run(self):
        while not self.stop:
            with self.lock:
                if self.when is not None and time.monotonic() >= self.when:
                    self.when = None
                    self.sent += 1
                    os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.0005)


def _held_rows(svc):
    counts = svc.get_coreset()["n_represents"]
    return int(sum(counts.values())) if isinstance(counts, dict) else int(counts)


def soak(manager, calls, seed, interrupt_every, fork_every, hold, pause, chunk_size):
    os.environ["VELTRANE_DEFAULT_DATA_MANAGER"] = manager
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(seed)
    work = tempfile.mkdtemp(prefix="soak_%s_" % manager)
    os.chdir(work)
    svc = CoresetTreeServiceLG(
        optimized_for="training", chunk_size=chunk_size, data_params={"target": {"name": "y"}, "index": {"name": "id"}}
    )
    held = set()  # identifiers of the rows the service should hold
    next_id = [0]

    def frame(n):
        ids = np.arange(next_id[0], next_id[0] + n, dtype=np.int64)
        next_id[0] += n
        X = rng.normal(size=(n, 4))
        df = pd.DataFrame(X, columns=list("abcd"))
        df["y"] = (X[:, 0] + 0.3 * rng.normal(size=n) > 0).astype(int)
        df["id"] = ids
        return df

    first = frame(2 * chunk_size)
    svc.partial_build_from_df(first)
    held.update(first["id"].tolist())
    db_file = str(svc.data_manager.db_file)
    reader = subprocess.Popen(
        [sys.executable, "-c", _HDF5_READER if manager == "hdf5" else _SQLITE_READER, db_file, str(hold), str(pause)],
        stdout=subprocess.PIPE,
        text=True,
    )
    openings = [0]

    def count_openings():
        for line in reader.stdout:
            openings[0] = int(line)

    threading.Thread(target=count_openings, daemon=True).start()
    interrupter = _Interrupter()
    interrupter.start()
    stats = dict(
        made=0,
        returned=0,
        undone=0,
        kept=0,
        rows_kept=0,
        no_note=0,
        no_note_applied=0,
        refused=0,
        failed=0,
        mismatches=0,
        children_served=0,
        children_refused=0,
        children_failed=0,
        checks=0,
    )
    errors = []
    children = {}
    started = time.monotonic()

    def check(where):
        stats["checks"] += 1
        got = _held_rows(svc)
        if got != len(held):
            stats["mismatches"] += 1
            errors.append("%s: the service holds %d rows, the calls that returned %d" % (where, got, len(held)))
            return False
        return True

    def reap(block=False):
        for pid in list(children):
            done, status = os.waitpid(pid, 0 if block else os.WNOHANG)
            if done:
                code = os.waitstatus_to_exitcode(status)
                key = {0: "children_served", 3: "children_refused"}.get(code, "children_failed")
                stats[key] += 1
                children.pop(pid)

    def fork_child():
        save_to = os.path.join(work, "child_saves")
        if rng.random() < 0.7:
            svc.get_coreset()  # the parent's rows stored: the child may read (else it is refused)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                svc.get_coreset()
                if rng.random() < 0.5:
                    svc.save(save_to, override=True)
                code = 0
            except RuntimeError:
                code = 3  # refused: the parent's rows were being written at the fork
            except BaseException:  # noqa: BLE001 - the parent counts the failure
                code = 1
            os._exit(code)
        children[pid] = True

    for k in range(calls):
        kind = rng.choice(
            ["build", "frames", "remove", "targets", "features", "read"], p=[0.4, 0.15, 0.15, 0.1, 0.1, 0.1]
        )
        ids_held = None
        if kind in ("remove", "targets", "features"):
            if len(held) < 50:
                kind = "build"
            else:
                pool = np.fromiter(held, np.int64, len(held))
                ids_held = np.unique(rng.choice(pool, int(rng.integers(1, 30)), replace=False))
        if kind == "build":
            df = frame(int(rng.integers(20, 300)))
            new = df["id"].tolist()
            call = lambda df=df: svc.partial_build_from_df(df)  # noqa: E731
        elif kind == "frames":
            dfs = [frame(int(rng.integers(20, 60))) for _ in range(3)]
            new = [i for d in dfs for i in d["id"].tolist()]
            call = lambda dfs=dfs: svc.partial_build_from_df(iter(dfs))  # noqa: E731
        elif kind == "remove":
            call = lambda ids_held=ids_held: svc.remove_samples(ids_held)  # noqa: E731
        elif kind == "targets":
            call = lambda ids_held=ids_held: svc.update_targets(ids_held, rng.integers(0, 2, len(ids_held)))  # noqa: E731
        elif kind == "features":
            call = lambda ids_held=ids_held: svc.update_features(ids_held, rng.normal(size=(len(ids_held), 4)))  # noqa: E731
        else:
            call = lambda: svc.get_coreset()  # noqa: E731

        def apply(rows=None, kind=kind, new=new, ids_held=ids_held):
            if kind in ("build", "frames"):
                held.update(new if rows is None else new[:rows])
            elif kind == "remove":
                held.difference_update(ids_held.tolist())

        if interrupt_every and rng.random() < 1.0 / interrupt_every:
            interrupter.arm(float(rng.uniform(0, 0.06)))
        stats["made"] += 1
        outcome, notes = None, ""
        try:
            try:
                call()
                outcome = "returned"
            finally:
                interrupter.disarm()
                time.sleep(0)
        except KeyboardInterrupt as e:
            outcome, notes = "interrupted", " ".join(getattr(e, "__notes__", []))
        except RuntimeError as e:
            outcome, notes = "refused", str(e)
        except Exception as e:  # noqa: BLE001 - counted, and the counts must still agree
            outcome, notes = "failed", repr(e)
        try:
            time.sleep(0.001)  # a Ctrl-C sent as the call ended lands here, after the outcome is known
        except KeyboardInterrupt:
            pass
        if outcome == "returned":
            stats["returned"] += 1
            apply()
        elif outcome == "interrupted":
            rows = _ROWS_KEPT.search(notes)
            if rows:
                stats["rows_kept"] += 1
                apply(int(rows.group(1)))
            elif "was undone" in notes:
                stats["undone"] += 1
            elif "is kept" in notes:
                stats["kept"] += 1
                apply()
            else:  # an interrupt before the call began, or after it returned: the counts tell which
                stats["no_note"] += 1
                before = set(held)
                apply()
                if _held_rows(svc) != len(held):
                    held.clear()
                    held.update(before)
                elif held != before:
                    stats["no_note_applied"] += 1  # a change kept with no word of it on the interrupt
            if not check("after interrupted call %d (%s, note %r)" % (k, kind, notes[:200])):
                held.clear()
                held.update(int(i) for i in svc.data_manager.get_by_index(np.arange(next_id[0])).ind)
        else:
            stats[outcome] += 1
            if len(errors) < 20:
                errors.append("call %d (%s) %s: %s" % (k, kind, outcome, notes[:300]))
        if fork_every and k % fork_every == fork_every - 1:
            fork_child()
        reap()
        if k % 50 == 49:
            check("after call %d" % k)
    interrupter.stop = True
    reap(block=True)
    reader.kill()
    reader.wait()
    whole = check("at the end")
    elapsed = time.monotonic() - started
    print(
        "%s: %d calls made, %d returned, interrupted %d (undone %d, kept %d, rows kept %d, without a note %d, of them "
        "changes kept %d), refused %d, failed %d; Ctrl-Cs sent %d; children %d served, %d refused, %d failed; outside "
        "reader openings %d; %d checks, %d mismatches; %d rows held; %.0f s: %s"
        % (
            manager,
            stats["made"],
            stats["returned"],
            stats["undone"] + stats["kept"] + stats["rows_kept"] + stats["no_note"],
            stats["undone"],
            stats["kept"],
            stats["rows_kept"],
            stats["no_note"],
            stats["no_note_applied"],
            stats["refused"],
            stats["failed"],
            interrupter.sent,
            stats["children_served"],
            stats["children_refused"],
            stats["children_failed"],
            openings[0],
            stats["checks"],
            stats["mismatches"],
            len(held),
            elapsed,
            "whole" if whole and not stats["mismatches"] else "NOT WHOLE",
        ),
        flush=True,
    )
    for e in errors[:20]:
        print("  ", e)
    return whole and not stats["mismatches"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--manager", choices=["sqlite", "hdf5", "both"], default="both")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--interrupt-every", type=int, default=12, help="one Ctrl-C per this many calls, on average")
    parser.add_argument("--fork-every", type=int, default=40)
    parser.add_argument("--hold", type=float, default=0.3, help="seconds the outside reader keeps the file open")
    parser.add_argument("--pause", type=float, default=2.0, help="seconds between the outside reader's openings")
    parser.add_argument("--chunk-size", type=int, default=500)
    args = parser.parse_args()
    ok = True
    for manager in ["sqlite", "hdf5"] if args.manager == "both" else [args.manager]:
        ok &= soak(
            manager,
            args.calls,
            args.seed,
            args.interrupt_every,
            args.fork_every,
            args.hold,
            args.pause,
            args.chunk_size,
        )
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
