"""Coreset classes and their sensitivity functions."""
