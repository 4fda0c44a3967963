"""Docstring blocks written once and filled into each docstring that names them.

A docstring names a block by a line of its own, ``{name}``, indented as the block is to be; `fill_with` puts the block
there, each of its lines at that indentation. A block may be made of other blocks, named the same way. A line ``{name}``
naming no block is an error at import, so a misspelt name cannot reach ``help()``. Other braces in a docstring are left
as they are. Each layer keeps its own blocks (the services', the coresets') and fills with them through this module.
"""

import re

__all__ = ["fill_with", "filled"]

_PLACE = re.compile(r"^(?P<indent>[ \t]*)\{(?P<name>\w+)\}[ \t]*$", re.MULTILINE)


def filled(doc, blocks):
    """``doc`` with its ``{name}`` lines filled from ``blocks``; a block may name other blocks in its turn."""

    def block(match):
        name, indent = match.group("name"), match.group("indent")
        if name not in blocks:
            raise KeyError(f"The docstring names the block {{{name}}}, which is not one of {sorted(blocks)}")
        text = filled(blocks[name], blocks)
        return "\n".join(indent + line if line else line for line in text.split("\n"))

    return _PLACE.sub(block, doc)


def fill_with(shared, func=None, blocks=None):
    """Fill the ``{name}`` lines of ``func``'s docstring with the blocks ``shared``, ``blocks`` taking the place of
    shared ones of the same name; without ``func``, the decorator that does it."""
    every = {**shared, **(blocks or {})}

    def decorate(f):
        if f.__doc__:
            f.__doc__ = filled(f.__doc__, every)
        return f

    return decorate if func is None else decorate(func)
