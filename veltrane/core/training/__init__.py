"""Model training helpers. Importing the package loads no model library."""
