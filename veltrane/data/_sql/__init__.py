"""The SQLite data manager's own modules: the DB-API manager, the node rows kept in blocks, the connections and
file copies, the writer through SQLite's C interface and the forked children that may still read rows."""
