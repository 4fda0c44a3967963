"""Saving and loading a service: what a save is, whichever service or store makes or reads it.

- ``form``: the names a save's folders take, the limits a reader keeps, and the manifest that commits a save;
- ``commit``: a save written aside and committed whole (`commit_save`), on every storage the router serves; every
  name of the package that a caller uses is importable from it;
- ``reading``: the newest committed save of a name, its files served each checked against the manifest;
- ``files``: the description, model and arrays of a saved service, the forms the description took, and what reading
  them back checks;
- ``trust``: what a load imports by the names a save gives (a model class, a saved function);
- ``checks``: what a load checks in a saved data file (HDF5, SQLite) before a data manager reads it;
- ``service``: a service's save written and committed from what describes the service (the checks of a tree
  service's trees before it is described included), and its description read back;
- ``load``: a saved service loaded back: the save opened, its description read, its data manager and service built.

A service contributes its description (the trees' in ``services/coreset_tree/_persistence.py``) and what a load takes
of the layers above (``services/_loading.py``: the storage router, the data manager classes, the service built from
its saved parameters), a data manager its data file (the HDF5 manager's saved form in ``data/_hdf5/saved_form.py``),
and a tree its state (``core/tree/_state.py``). The package imports neither the data layer nor the services.
"""
