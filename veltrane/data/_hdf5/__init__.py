"""The HDF5 data manager's own modules: the index tables, the node writes, the original rows, the row reads by
place, the values' checks, the file writes and locks, the pickle checks and the saved form of its data file."""
