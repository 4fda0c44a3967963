"""The build of a service, in one package: every build, whatever its source, takes one road through these modules.

- ``road``: `run_build`, the build road (the keywords checked, the source opened, the rows normalised, the chunk-by
  rule resolved, pre-processed, checked and fed to the build step), and `BuildRoad`, the steps a plain service takes
  its own way;
- ``sources``: what a build reads its rows from (arrays, data frames, files, Databricks queries, tensors);
- ``datasets``: the steps that normalise and check the rows as they are drawn;
- ``tree``: the tree services' public build entries, their road (`TreeBuildRoad`), the chunk size and the build step
  that feeds the trees;
- ``undo``: a change of a tree service kept or undone whole.

What a service brings to its build is its road's class (``_road_cls``), its scope (the undo of a tree service) and
the plain values its family sets (supervised, classification, the coreset class).
"""
