"""Quickstart: what veltrane does, on generated data."""

print("veltrane quickstart")
