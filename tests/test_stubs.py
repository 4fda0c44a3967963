"""The type stubs shipped beside the public compiled modules name what the modules offer, with types.

Editors and type checkers cannot look into a compiled module; its ``.pyi`` stub, kept beside the ``.pyx`` and
installed with it, tells them the module's public classes, functions and methods with their typed parameters and
defaults. Each parameter's type is its annotation; for a parameter without one, the type its docstring gives
("int or None", "ndarray of shape (n, d)"), else the type its name has throughout the library (``X``, ``y``,
``random_state``), else ``Any``, said in a comment on the line; a parameter whose default is None takes None as
well (``Optional``). This test renders every stub from its compiled module and compares the two.
``python tests/test_stubs.py`` writes the stubs anew (then review the diff).
"""

import ast
import builtins
import difflib
import importlib
import inspect
import math
import pathlib
import re
import sys
import textwrap
import typing

import pytest
from numpydoc.docscrape import NumpyDocString

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _modules(suffix):
    """The dotted names of the package's modules written in files ending with ``suffix`` (a package's
    ``__init__`` as the package)."""
    out = []
    for path in sorted((ROOT / "veltrane").rglob("*" + suffix)):
        parts = path.relative_to(ROOT).with_suffix("").parts
        out.append(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    return out


def _is_public(name):
    return not any(part.startswith("_") for part in name.split("."))


COMPILED = _modules(".pyx")
_PUBLIC_COMPILED = [m for m in COMPILED if _is_public(m)]
# Every public compiled module, and the private ones whose classes public classes derive from: without a stub a type
# checker takes such a base as Any, and then accepts any attribute of the classes derived from it.
STUBBED = _PUBLIC_COMPILED + [
    "veltrane.data.storage._cloud",
    "veltrane.services._service_root",
    "veltrane.services._build.road",
    "veltrane.services._fit_road",
    "veltrane.services._save_road",
    "veltrane.services.coreset_tree._tree_model_ops",
    "veltrane.data._prep.missing",
]
# What a user imports: every public module, compiled or plain.
PUBLIC = sorted(_PUBLIC_COMPILED + [m for m in _modules(".py") if _is_public(m)])


def _stub_path(module):
    path = ROOT.joinpath(*module.split("."))
    return path / "__init__.pyi" if path.is_dir() else path.with_suffix(".pyi")


def public_names(module):
    """The module's public names: its ``__all__``, else what it defines itself under a name without "_"."""
    names = getattr(module, "__all__", None)
    if names is None:
        names = [
            n
            for n, v in vars(module).items()
            if not n.startswith("_") and getattr(v, "__module__", None) == module.__name__
        ]
    return sorted(names)


def _is_member(name, attr):
    return (not name.startswith("_") or name == "__init__") and (
        inspect.isroutine(attr) or isinstance(attr, (classmethod, staticmethod, property))
    )


def _is_plain(cls):
    """Whether ``cls`` is a class of the package written in a plain Python module."""
    module = sys.modules.get(cls.__module__)
    return cls.__module__.startswith("veltrane.") and getattr(module, "__file__", "").endswith(".py")


def own_members(cls):
    """The public callables (``__init__`` included) a stub states for ``cls``, by name: those it defines itself,
    and those it takes from a class of the package written in plain Python, whose untyped parameters a type
    checker would otherwise read as Any."""
    out = []
    for name in dir(cls):
        owner = next((k for k in cls.__mro__ if name in vars(k)), None)
        if owner is not None and (owner is cls or _is_plain(owner)) and _is_member(name, vars(owner)[name]):
            out.append(name)
    return sorted(out)


def _member(cls, name):
    """The attribute ``name`` as the class that ``cls`` takes it from holds it (a property stays a property)."""
    return next(vars(k)[name] for k in cls.__mro__ if name in vars(k))


# Words of docstring types, as the types a stub writes.
_DOC_WORDS = {
    "int": "int",
    "integer": "int",
    "float": "float",
    "float64": "float",
    "number": "float",
    "real": "float",
    "bool": "bool",
    "flag": "bool",
    "flags": "bool",
    "str": "str",
    "string": "str",
    "text": "str",
    "dict": "dict",
    "list": "list",
    "tuple": "tuple",
    "callable": "Callable[..., Any]",
    "none": "None",
    "ndarray": "np.ndarray",
    "array": "np.ndarray",
    "array-like": "ArrayLike",
    "generator": "np.random.Generator",
    "path": "os.PathLike",
    "path-like": "os.PathLike",
    "iterable": "Iterable",
    "dataframe": "pd.DataFrame",
    "series": "pd.Series",
    "class": "type",
    "object": "Any",
    "estimator": "Any",
}
# Words that qualify a docstring type without changing it ("positive number", "dense array").
_QUALIFIERS = {"positive", "non-negative", "dense", "numpy", "a", "an"}
# The type a parameter name has throughout the library, for parameters that neither annotation nor docstring type.
_NAME_TYPES = {
    "X": "ArrayLike",
    "y": "Optional[ArrayLike]",
    "w": "Optional[ArrayLike]",
    "weights": "Optional[ArrayLike]",
    "sample_weight": "Optional[ArrayLike]",
    "random_state": "Union[int, np.random.Generator, None]",
    "seed": "Union[int, np.random.Generator, None]",
    "dtype": "Optional[str]",
    "verbose": "bool",
}
# Where the names a stub's types use come from, when the module itself does not bind them.
_KNOWN_IMPORTS = {
    "np": "import numpy as np",
    "os": "import os",
    "pd": "import pandas as pd",
    "ArrayLike": "from numpy.typing import ArrayLike",
    "Self": "from typing_extensions import Self",
    **{
        name: f"from typing import {name}"
        for name in ("Any", "Callable", "Dict", "Iterable", "Iterator", "List", "Literal", "Optional", "Tuple", "Union")
    },
}


def _split_top(text, sep=","):
    """``text`` split at ``sep`` outside brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        depth += ch in "([{" and 1 or ch in ")]}" and -1 or 0
        if ch == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    return [p.strip() for p in parts + [text[start:]]]


def _doc_word_type(text, classes=()):
    """The stub type of one alternative of a docstring type ("ndarray of shape (n,)", "numpy ``Generator``", a class
    among ``classes``), or None when it names no type."""
    words = text.replace("`", "").split()
    while words and words[0].lower() in _QUALIFIERS:
        words = words[1:]
    if not words:
        return None
    return words[0] if words[0] in classes else _DOC_WORDS.get(words[0].lower())


def _doc_type(text, classes=()):
    """The stub type a numpydoc parameter type reads as ("None or int, optional" -> ``Optional[int]``), or None
    when it is prose: the leading comma-separated pieces are read while they name types (a shape, "optional" and
    "default ..." are skipped); the first piece of prose ends the type."""
    text = text.split(":")[0].split(";")[0].strip()
    if text.startswith("{") and text.endswith("}"):
        values = _split_top(text[1:-1])
        if values and all(re.fullmatch(r"""("[^"]*"|'[^']*')""", v) for v in values):
            return "Literal[" + ", ".join(values) + "]"
        return None
    alternatives = []
    for i, piece in enumerate(_split_top(text)):
        if not piece or piece.split()[0] in ("optional", "default", "shape"):
            continue
        options = [o for o in re.split(r"\bor\b", piece) if o.strip()]
        found = [_doc_word_type(o, classes) for o in options]
        if None in found:
            if i == 0 or piece.startswith("or "):
                return None
            break
        alternatives += found
    names = list(dict.fromkeys(alternatives))
    if not names:
        return None
    if "None" in names and len(names) > 1:
        rest = [n for n in names if n != "None"]
        return f"Optional[{rest[0]}]" if len(rest) == 1 else f"Union[{', '.join(rest)}, None]"
    return names[0] if len(names) == 1 else f"Union[{', '.join(names)}]"


def _classes_of(func):
    """The names of the package's classes that ``func``'s module binds, or the family services' sources: a
    docstring type may name them."""
    return {
        n
        for m in [sys.modules.get(func.__module__, builtins), *_SIGNATURE_SOURCES()]
        for n, v in vars(m).items()
        if inspect.isclass(v) and v.__module__.startswith("veltrane")
    }


def _doc_types(func):
    """{parameter name: its stub type} from the Parameters section of ``func``'s docstring."""
    try:
        params = NumpyDocString(inspect.getdoc(func) or "")["Parameters"]
    except ValueError:  # a docstring numpydoc cannot read types nothing
        return {}
    out = {}
    for param in params:
        kind = _doc_type(param.type, _classes_of(func))
        for name in param.name.split(","):
            if kind:
                out[name.strip().lstrip("*")] = kind
    return out


def _source(func):
    """The source of ``func``; of a compiled function, its lines in the ``.pyx`` file its code object names."""
    func = inspect.unwrap(func)
    try:
        return inspect.getsource(func)
    except TypeError:
        code = getattr(func, "__code__", None)
        path = ROOT / getattr(code, "co_filename", "")
        if code is None or path.suffix != ".pyx" or not path.exists():
            raise OSError(f"no source of {func!r}") from None
        lines = path.read_text(encoding="utf-8").splitlines(True)[code.co_firstlineno - 1 :]
        return "".join(inspect.getblock(lines))


def _returns_value(func):
    """Whether ``func`` returns or yields a value, read from its source (None: no source to read, or a compiled
    function's source that is not Python)."""
    try:
        tree = ast.parse(textwrap.dedent(_source(func)))
    except (OSError, SyntaxError):
        return None
    nodes = list(ast.iter_child_nodes(tree.body[0]))
    while nodes:
        node = nodes.pop()
        if (
            isinstance(node, (ast.Yield, ast.YieldFrom))
            or isinstance(node, ast.Return)
            and not (node.value is None or isinstance(node.value, ast.Constant) and node.value.value is None)
        ):
            return True
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef)):
            nodes += ast.iter_child_nodes(node)
    return False


def _doc_return(func, cls=None):
    """The stub return type of ``func``, which has no return annotation: the type its docstring's Returns section
    gives (several values: a tuple; a Yields section: an iterator; a class ``cls`` derives from, as a method of
    ``cls``: ``Self``), None when its source returns no value, else Any."""
    own = {k.__name__ for k in getattr(cls, "__mro__", ()) if k.__module__.startswith("veltrane")}
    try:
        doc = NumpyDocString(inspect.getdoc(func) or "")
    except ValueError:
        doc = {"Returns": [], "Yields": []}
    for section, form in (("Returns", "{}"), ("Yields", "Iterator[{}]")):
        kinds = [value.type or value.name for value in doc[section]]
        kinds = ["Self" if kind.split(" ")[0] in own else _doc_type(kind, _classes_of(func)) or "Any" for kind in kinds]
        if kinds:
            return form.format(kinds[0] if len(kinds) == 1 else f"Tuple[{', '.join(kinds)}]")
    return "None" if _returns_value(func) is False else "Any"


def _admitting_none(kind):
    """``kind`` widened to take None as well (the type of a parameter whose default is None): ``int`` ->
    ``Optional[int]``, ``Union[str, list]`` -> ``Union[str, list, None]``; a type that takes None already stays."""
    if kind in ("Any", "None") or kind.startswith("Optional["):
        return kind
    if kind.startswith("Union[") and kind.endswith("]"):
        members = _split_top(kind[len("Union[") : -1])
        return kind if "None" in members else f"Union[{', '.join(members)}, None]"
    return f"Optional[{kind}]"


def _default(value):
    """A default as the stub writes it: a short literal as it is, anything else as ``...``."""
    if (
        value is None
        or isinstance(value, bool)
        or type(value) in (int, float)
        and math.isfinite(value)
        or (type(value) is str and len(value) <= 40)
    ):
        return repr(value)
    return "..."


def _annotation(value):
    """An annotation as a stub writes it (a type variable by its name: ``~T`` is its repr)."""
    return str(value) if isinstance(value, str) else re.sub(r"~(\w)", r"\1", inspect.formatannotation(value))


def _signature(func, drop_first, untyped, cls=None):
    """The stub signature of ``func``, a method of ``cls`` if given (its first parameter left untyped when
    ``drop_first``); the parameters it types ``Any`` for want of any type are added to ``untyped``."""
    try:
        sig = inspect.signature(func)
    except (TypeError, ValueError):
        untyped.append("*args, **kwargs (no signature)")
        return "(self, *args: Any, **kwargs: Any)" if drop_first else "(*args: Any, **kwargs: Any)"
    documented = _doc_types(func)
    params, star_done = [], False
    for i, p in enumerate(sig.parameters.values()):
        text = p.name
        if not (drop_first and i == 0 and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)):
            if p.annotation is not p.empty:
                kind = _annotation(p.annotation)
            elif p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
                kind = "Any"  # options handed on to another callable
            else:
                kind = documented.get(p.name) or _NAME_TYPES.get(p.name)
                if kind is None:
                    kind = "Any"
                    untyped.append(p.name)
            if p.default is None:
                kind = _admitting_none(kind)
            text += ": " + kind
        if p.default is not p.empty:
            text += " = " + _default(p.default)
        if p.kind == p.VAR_POSITIONAL:
            text, star_done = "*" + text, True
        elif p.kind == p.VAR_KEYWORD:
            text = "**" + text
        elif p.kind == p.KEYWORD_ONLY and not star_done:
            params.append("*")
            star_done = True
        elif p.kind == p.POSITIONAL_ONLY and (
            i + 1 == len(sig.parameters) or list(sig.parameters.values())[i + 1].kind != p.POSITIONAL_ONLY
        ):
            text += ", /"
        params.append(text)
    out = "(" + ", ".join(params) + ")"
    if sig.return_annotation is not sig.empty:
        ret = sig.return_annotation
        out += " -> " + _annotation(ret)
    else:
        out += " -> " + ("None" if func.__name__ == "__init__" else _doc_return(func, cls))
    return out


def _SIGNATURE_SOURCES():
    """The modules whose names the family services' generated signatures use."""
    return [
        importlib.import_module(m)
        for m in (
            "veltrane.services.coreset_tree._base",
            "veltrane._params",
            "veltrane.data.common",
            "veltrane.data.manager",
        )
    ]


def _imports_of(line, module, sources=()):
    """The import lines the names used in a stub line need (names the module does not bind are looked up in the
    modules ``sources``, those of the classes its classes derive from, then in the family services' sources)."""
    out = set()
    for node in ast.walk(ast.parse(line.strip().removesuffix(": ...").removesuffix(":") + ": ...")):
        if not isinstance(node, ast.Name) or hasattr(builtins, node.id):
            continue
        name, value = node.id, vars(module).get(node.id)
        if value is None and name not in _KNOWN_IMPORTS:  # a name the module takes from its bases
            value = next((vars(m)[name] for m in [*sources, *_SIGNATURE_SOURCES()] if name in vars(m)), None)
        if name in _KNOWN_IMPORTS:
            out.add(_KNOWN_IMPORTS[name])
        elif inspect.ismodule(value):
            out.add(f"import {value.__name__}" + (f" as {name}" if value.__name__ != name else ""))
        elif value is not None and getattr(value, "__module__", None) not in (None, module.__name__):
            real = getattr(value, "__name__", name)
            out.add(f"from {value.__module__} import {real}" + (f" as {name}" if real != name else ""))
        elif name != module.__name__.rsplit(".", 1)[-1] and value is None:
            raise NameError(f"{module.__name__}: the stub type name {name!r} is bound nowhere")
    return out


def _def_line(indent, name, signature, untyped):
    line = f"{indent}def {name}{signature}: ..."
    if untyped:
        line += f"  # Any: {', '.join(untyped)} (no annotation, documented type or usual type)"
    return line


def render_stub(module):
    """A stub of ``module`` from the module itself: classes with their bases and own methods, functions, and the
    other public values as ``Any``."""
    imports, body, sources = set(), [], {}
    for name in public_names(module):
        obj = getattr(module, name)
        origin = getattr(obj, "__module__", None)
        if getattr(sys.modules.get(origin), name, None) is not obj:
            origin = module.__name__  # a compiled module's type variable names no module, or the wrong one
        if (
            origin != module.__name__
            and getattr(obj, "__name__", None) == name
            and (inspect.isclass(obj) or isinstance(obj, typing.TypeVar))
        ):  # a class or type taken from elsewhere
            imports.add(f"from {origin} import {name} as {name}")
            continue
        if isinstance(obj, typing.TypeVar):
            imports.add("from typing import TypeVar")
            body += [f"{name} = TypeVar({name!r})", ""]
            continue
        if inspect.isclass(obj) and obj.__module__ == module.__name__:
            bases = []
            for base in obj.__bases__:
                if base is object:
                    continue
                if base.__module__ == "builtins":
                    bases.append(base.__name__)
                    continue
                if base.__module__ != module.__name__:
                    imports.add(f"from {base.__module__} import {base.__name__}")
                bases.append(base.__name__)
            body.append(f"class {name}({', '.join(bases)}):" if bases else f"class {name}:")
            sources.update((k.__module__, sys.modules[k.__module__]) for k in obj.__mro__ if _is_plain(k))
            members = own_members(obj)
            attributes = _attributes(obj)
            body += [f"    {attribute}: {kind}" for attribute, kind in attributes.items()]
            for member in members:
                attr = _member(obj, member)
                if isinstance(attr, property):
                    ret = inspect.signature(attr.fget).return_annotation if attr.fget else inspect.Signature.empty
                    kind = "Any" if ret is inspect.Signature.empty else str(ret)
                    body += ["    @property", f"    def {member}(self) -> {kind}: ..."]
                    if attr.fset is not None:
                        body += [f"    @{member}.setter", f"    def {member}(self, value: {kind}) -> None: ..."]
                    continue
                deco = (
                    "classmethod"
                    if isinstance(attr, classmethod)
                    else "staticmethod"
                    if isinstance(attr, staticmethod)
                    else None
                )
                func = attr.__func__ if deco else attr
                sources.setdefault(func.__module__, sys.modules.get(func.__module__))
                if deco:
                    body.append(f"    @{deco}")
                untyped = []
                body.append(_def_line("    ", member, _signature(func, deco != "staticmethod", untyped, obj), untyped))
            if not members and not attributes:
                body.append("    ...")
        elif callable(obj) and not inspect.isclass(obj):
            sources.setdefault(obj.__module__, sys.modules.get(obj.__module__))
            untyped = []
            body.append(_def_line("", name, _signature(obj, False, untyped), untyped))
        else:
            body.append(f"{name}: Any")
        body.append("")
    for line in body:
        if line.lstrip().startswith("def "):
            imports |= _imports_of(line.split("  # Any: ")[0], module, [m for m in sources.values() if m is not None])
        elif "Any" in line.split("#")[0]:  # a property or a value of no known type
            imports.add(_KNOWN_IMPORTS["Any"])
    head = f'"""Type stub of the compiled module ``{module.__name__}``: its public names and signatures."""\n\n'
    imports -= {line.rsplit(" as ", 1)[0] for line in imports if line.startswith("from ") and " as " in line}
    order = sorted(imports, key=lambda line: (not line.startswith("import "), line))
    return head + "\n".join(order) + "\n\n" + "\n".join(body).rstrip("\n") + "\n"


def _self_assigned(func):
    """The public attribute names ``func`` assigns on ``self`` (none when its source cannot be read)."""
    try:
        tree = ast.parse(textwrap.dedent(_source(func)))
    except (OSError, SyntaxError):
        return []
    out = []
    for node in ast.walk(tree):
        targets = (
            node.targets
            if isinstance(node, ast.Assign)
            else [node.target]
            if isinstance(node, (ast.AnnAssign, ast.AugAssign))
            else []
        )
        for target in targets:
            for t in target.elts if isinstance(target, ast.Tuple) else [target]:
                if (
                    isinstance(t, ast.Attribute)
                    and isinstance(t.value, ast.Name)
                    and t.value.id == "self"
                    and not t.attr.startswith("_")
                ):
                    out.append(t.attr)
    return out


def _attributes(cls):
    """{name: stub type} of the public data attributes a compiled class holds: its class-level values (a plain
    bool, int, float or str typed as such) and what its own methods assign on ``self``; a name a method or
    property of the class or its bases holds is not one."""
    out = {}
    for name, value in vars(cls).items():
        if not name.startswith("_") and not _is_member(name, value):
            out[name] = type(value).__name__ if type(value) in (bool, int, float, str) else "Any"
    for value in vars(cls).values():
        func = getattr(value, "__func__", value)
        if inspect.isroutine(func):
            for name in _self_assigned(func):
                out.setdefault(name, "Any")
    taken = {n for k in cls.__mro__ for n, v in vars(k).items() if _is_member(n, v) or n == "__init__"}
    return {n: kind for n, kind in sorted(out.items()) if n not in taken}


def _stub_names(path):
    """(top-level public names, {class name: its method names}) of a stub file."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    names, members = [], {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.append(node.name)
            if isinstance(node, ast.ClassDef):
                members[node.name] = sorted({n.name for n in node.body if isinstance(n, ast.FunctionDef)})
        elif isinstance(node, ast.AnnAssign):
            names.append(node.target.id)
        elif isinstance(node, ast.Assign):  # a type variable
            names += [t.id for t in node.targets if isinstance(t, ast.Name)]
        elif isinstance(node, ast.ImportFrom):  # a re-export names itself: "from m import Name as Name"
            names += [a.name for a in node.names if a.asname == a.name]
    return sorted(n for n in names if not n.startswith("_")), members


@pytest.mark.parametrize("name", STUBBED)
def test_each_stub_names_what_its_compiled_module_offers(name):
    module = importlib.import_module(name)
    path = _stub_path(name)
    assert path.with_suffix(".pyx").exists() and path.exists(), f"{path} is missing"
    names, members = _stub_names(path)
    assert names == public_names(module)
    for cls_name, methods in members.items():
        assert methods == own_members(getattr(module, cls_name)), cls_name


@pytest.mark.parametrize("name", STUBBED)
def test_each_stub_is_its_module_rendered(name):
    """Names, parameters, their types and defaults: the stub says what the compiled module holds."""
    written = _stub_path(name).read_text(encoding="utf-8")
    rendered = render_stub(importlib.import_module(name))
    diff = "".join(difflib.unified_diff(written.splitlines(True), rendered.splitlines(True), "stub", "module"))
    assert written == rendered, f"{name}: the stub differs from the module (python tests/test_stubs.py):\n{diff}"


@pytest.mark.parametrize("name", STUBBED)
def test_no_stub_parameter_is_untyped(name):
    tree = ast.parse(_stub_path(name).read_text(encoding="utf-8"))
    untyped = []
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef):
            for method in (n for n in node.body if isinstance(n, ast.FunctionDef)):
                is_static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in method.decorator_list)
                method.is_method = not is_static
        if isinstance(node, ast.FunctionDef):
            args = node.args
            every = args.posonlyargs + args.args + args.kwonlyargs + [a for a in (args.vararg, args.kwarg) if a]
            if getattr(node, "is_method", False) and (args.posonlyargs + args.args):
                every = every[1:]  # self or cls
            untyped += [f"{node.name}({a.arg})" for a in every if a.annotation is None]
    assert untyped == []


@pytest.mark.parametrize(
    "text, expected",
    [
        ("int", "int"),
        ("int or None", "Optional[int]"),
        ("None, int or numpy ``Generator``: the random source", "Union[int, np.random.Generator, None]"),
        ("array of float64, shape (len(idx),), or None", "Optional[np.ndarray]"),
        ("ndarray of shape (n, d), the feature rows", "np.ndarray"),
        ("positive number, the weight total", "float"),
        ("bool or float", "Union[bool, float]"),
        ("str or path, optional", "Union[str, os.PathLike]"),
        ('{"svd", "super"}', 'Literal["svd", "super"]'),
        ("dict, optional", "dict"),
        ("dense array of shape (n, d), or a CSR matrix with ``read_sparse``", None),  # one alternative names no type
        ("passed to ``sensitivity_gmm`` on every call", None),
        ("", None),
        ("DataFrame or iterable of DataFrames", "Union[pd.DataFrame, Iterable]"),
        ("DataParams or dict, optional", "Union[DataParams, dict]"),  # a class of the package the module binds
        ("estimator, optional", "Any"),
    ],
)
def test_docstring_types_read_as_stub_types(text, expected):
    assert _doc_type(text, classes={"DataParams"}) == expected


@pytest.mark.parametrize(
    "kind, expected",
    [
        ("int", "Optional[int]"),
        ("DataManagerT", "Optional[DataManagerT]"),
        ("Union[dict, int]", "Union[dict, int, None]"),
        ("Callable[[np.ndarray], Union[list, None]]", "Optional[Callable[[np.ndarray], Union[list, None]]]"),  # inner
        ("Union[int, np.random.Generator, None]", "Union[int, np.random.Generator, None]"),
        ("Optional[str]", "Optional[str]"),
        ("Any", "Any"),
    ],
)
def test_a_parameter_whose_default_is_none_takes_none(kind, expected):
    assert _admitting_none(kind) == expected


def test_every_compiled_class_a_public_class_derives_from_has_a_stub():
    """A base a type checker cannot read is Any to it, and a class derived from Any takes any attribute."""
    missing = set()
    for name in PUBLIC:
        module = importlib.import_module(name)
        for cls in (v for v in vars(module).values() if inspect.isclass(v) and v.__module__ == name):
            missing |= {k.__module__ for k in cls.__mro__ if k.__module__ in COMPILED and k.__module__ not in STUBBED}
    assert missing == set()


def test_the_package_is_marked_typed_and_installs_its_stubs():
    assert (ROOT / "veltrane" / "py.typed").exists()
    for name in STUBBED:
        folder = _stub_path(name).parent
        build = (folder / "meson.build").read_text(encoding="utf-8")
        assert f"'{_stub_path(name).name}'" in build, f"{folder / 'meson.build'} does not install the stub"
    assert "'py.typed'" in (ROOT / "veltrane" / "meson.build").read_text(encoding="utf-8")


if __name__ == "__main__":
    for name in sys.argv[1:] or STUBBED:
        _stub_path(name).write_text(render_stub(importlib.import_module(name)), encoding="utf-8")
