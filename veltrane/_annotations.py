"""Annotations of compiled functions that print as they are written.

Compiled modules are built with annotation typing off, so each annotation is kept as the text of its source
(``"Union[DataParams, dict]"``), and an annotation written in quotes keeps its quotes (``"'int'"``). Python shows
text annotations as quoted strings, so ``help()`` would read ``data_params: "'Union[DataParams, dict]'" = None``.

`readable_annotations`, called on the last line of a compiled module with the module's namespace, replaces each
text annotation of the functions and methods the module defines with an `AnnotationText`: the text without its
source quotes, equal to that text (same hash), so code that compares an annotation with ``"int"`` or looks it up
in a table keeps working, but shown without quotes; ``inspect.signature(CoresetTreeServiceLG.__init__)`` reads::

    (self, *, data_manager: DataManagerT = None, data_params: Union[DataParams, dict] = None, ...)

The annotations stay text, not the objects the names refer to: text prints as the developer wrote it
(``DataParams``, not ``veltrane.data.common.DataParams``) and needs no name to be importable when the module loads
(some are optional libraries). ``typing.get_type_hints`` still resolves them in the module's namespace.
"""

import inspect

__all__ = ["AnnotationText", "readable_annotations", "unquoted"]


class AnnotationText(str):
    """The text of an annotation, shown as written (``repr`` without quotes)."""

    __slots__ = ()

    def __repr__(self):
        return str.__str__(self)


def unquoted(text):
    """``text`` without one pair of enclosing source quotes (``"'int'"`` -> ``"int"``)."""
    text = text.strip()
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"" and text[0] not in text[1:-1]:
        text = text[1:-1].strip()
    return text


def _readable(annotation):
    """``annotation`` as an `AnnotationText` when it is text, else itself."""
    if type(annotation) is not str:
        return annotation
    return AnnotationText(unquoted(annotation))


def _fix_function(func, seen):
    """Make the annotations of ``func`` (and of the functions it wraps) readable, in place."""
    while func is not None and id(func) not in seen:
        seen.add(id(func))
        annotations = getattr(func, "__annotations__", None)
        if isinstance(annotations, dict):
            for name, annotation in annotations.items():
                annotations[name] = _readable(annotation)
        own = getattr(func, "__dict__", {})
        sig = own.get("__signature__") if isinstance(own, dict) else None
        if isinstance(sig, inspect.Signature):  # a wrapper keeps the signature it was made with
            func.__signature__ = sig.replace(
                parameters=[p.replace(annotation=_readable(p.annotation)) for p in sig.parameters.values()],
                return_annotation=_readable(sig.return_annotation),
            )
        func = getattr(func, "__wrapped__", None)


def _functions_of(value):
    """The functions behind a namespace value: a function itself, the wrapped function of a class or static method,
    the accessors of a property."""
    if isinstance(value, (classmethod, staticmethod)):
        return [value.__func__]
    if isinstance(value, property):
        return [f for f in (value.fget, value.fset, value.fdel) if f is not None]
    if callable(value) and not inspect.isclass(value):
        return [value]
    return []


def _fix_class(cls, seen):
    """Make readable the annotations of the methods of ``cls`` and of the classes it nests."""
    if id(cls) in seen:
        return
    seen.add(id(cls))
    for member in vars(cls).values():
        if inspect.isclass(member) and member.__module__ == cls.__module__:
            _fix_class(member, seen)
        for func in _functions_of(member):
            _fix_function(func, seen)


def readable_annotations(namespace):
    """Make readable the annotations of every function, and of every method of every class, that the module whose
    namespace (``globals()``) is ``namespace`` defines itself. Call it on a compiled module's last line."""
    module = namespace.get("__name__")
    seen = set()
    for value in list(namespace.values()):
        if getattr(value, "__module__", None) != module:
            continue
        if inspect.isclass(value):
            _fix_class(value, seen)
        else:
            for func in _functions_of(value):
                _fix_function(func, seen)
