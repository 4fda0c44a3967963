"""Connections, transactions and files of the SQLite data manager.

A connection whose commit waits for the manager's transaction (`_SqliteConnection`) and the state of one such
transaction (`_Transaction`); WAL journal mode asked for until another connection has finished changing it
(`_set_wal_mode`); files written aside and renamed into place (`_write_aside`, `_backup_to`, `_copy_file_to`), so a
failure leaves the old file whole; the base name a saved schema may give (`_bare_db_name`); a read-only connection
(`_open_read_only`); errors chained so that none is lost (`_chain_error`); the read-only address of a forked
parent's database file (`_parent_uri`).
"""

import os
import pathlib
import shutil
import sqlite3
import time
import uuid


class _SqliteConnection(sqlite3.Connection):
    """A connection whose commit and rollback wait for the manager's transaction while one is open.

    pandas commits (or rolls back) after each statement group it runs; inside a manager transaction those
    calls are deferred to the transaction's own end, so a frame is committed whole or not at all.
    """

    held = False

    def commit(self):
        if not self.held:
            sqlite3.Connection.commit(self)

    def rollback(self):
        if not self.held:
            sqlite3.Connection.rollback(self)


class _Transaction:
    """The state of one manager transaction on one thread: its connection, opened on first use, and what to do once
    it is committed (``committed``: functions called in order after the commit, never after a rollback)."""

    __slots__ = ("con", "lock", "close", "committed")

    def __init__(self):
        self.con = None
        self.lock = None
        self.close = False
        self.committed = []

    def end(self, commit):
        self._end(commit)
        if commit:
            for then in self.committed:
                then()

    def _end(self, commit):
        con = self.con
        if con is None:
            return
        try:
            con.held = False
            try:
                if commit:
                    sqlite3.Connection.commit(con)
                else:
                    sqlite3.Connection.rollback(con)
            except BaseException:
                if commit and con.in_transaction:
                    sqlite3.Connection.rollback(con)
                raise
        finally:
            if self.close:
                con.close()
            if self.lock is not None:
                self.lock.release()


def _chain_error(error, earlier):
    """Attach ``earlier`` at the end of ``error``'s chain of contexts (once), so neither is lost."""
    seen = set()
    e = error
    while e is not None and id(e) not in seen:
        if e is earlier:
            return
        seen.add(id(e))
        if e.__context__ is None:
            e.__context__ = earlier
            return
        e = e.__context__


def _remove_quietly(*paths):
    for p in paths:
        try:
            os.remove(p)
        except FileNotFoundError:
            pass


def _sidecars(path):
    path = str(path)
    return path + "-wal", path + "-shm", path + "-journal"


def _write_aside(dest, write):
    """Run ``write(tmp)`` on a temporary file beside ``dest`` and rename it into place.

    A failure leaves ``dest`` as it was and no temporary file behind.
    """
    dest = pathlib.Path(dest)
    tmp = dest.with_name(".%s.%s.tmp" % (dest.name, uuid.uuid4().hex[:12]))
    try:
        write(tmp)
        _remove_quietly(*_sidecars(dest))  # a stale journal must never be replayed onto the new file
        os.replace(tmp, dest)
    except BaseException:
        _remove_quietly(tmp, *_sidecars(tmp))
        raise


def _set_wal_mode(con, timeout_seconds):
    """Put the database of ``con`` in WAL journal mode. Two connections that open a new file at once both ask
    for the change, and SQLite answers the one that finds the other changing it "database is locked" at once,
    without its busy timeout: the request is tried again until the timeout has passed."""
    deadline = time.monotonic() + timeout_seconds
    pause = 0.001
    while True:
        try:
            con.execute("PRAGMA journal_mode=WAL;")
            return
        except sqlite3.OperationalError as e:
            if "locked" not in str(e) or time.monotonic() >= deadline:
                raise
        time.sleep(pause)
        pause = min(2 * pause, 0.05)


def _backup_to(source, dest, fill=None):
    """Copy the database of the open connection ``source`` into the file ``dest`` with SQLite's online
    backup (one consistent snapshot), written aside and renamed into place. The copy is a single file in
    rollback-journal mode, so it can be opened read-only wherever it lies. ``fill(con)``, when given, writes more
    into the copy (through its connection ``con``) before it is renamed into place."""

    def write(tmp):
        bk = sqlite3.connect(str(tmp), isolation_level=None)
        try:
            source.backup(bk)
            bk.execute("PRAGMA journal_mode=DELETE;")
            if fill is not None:
                bk.execute("BEGIN;")
                fill(bk)
                bk.execute("COMMIT;")
        finally:
            bk.close()

    _write_aside(dest, write)


def _copy_file_to(source_path, dest):
    _write_aside(dest, lambda tmp: shutil.copy(source_path, tmp))


def _bare_db_name(db_file):
    """The base name of a saved database file; a saved schema never reaches outside its directory."""
    if db_file is None:
        raise ValueError("The saved schema names no database file (db_file)")
    name = pathlib.PurePath(str(db_file).replace("\\", "/")).name
    if name in ("", ".", ".."):
        raise ValueError("Not a database file name: %r" % (db_file,))
    return name


def _open_read_only(path):
    uri = pathlib.Path(path).absolute().as_uri() + "?mode=ro"
    return sqlite3.connect(uri, uri=True)


def _parent_uri(path):
    """The address a forked child opens its parent's database file ``path`` at, read only: a connection that may
    write would fold the parent's log into the file and remove it and its index as it closes, under the parent's
    open connections; without a log, the file is all there is and is read as it is (a reader would make a log and an
    index beside it)."""
    logged = os.path.exists(str(path) + "-wal")
    return pathlib.Path(path).absolute().as_uri() + ("?mode=ro" if logged else "?immutable=1")
