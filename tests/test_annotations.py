import importlib
import inspect
import pathlib
import pickle
import pydoc
import typing

import pytest

from veltrane._annotations import AnnotationText, readable_annotations
from veltrane._argcheck import typed

PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "veltrane"
COMPILED = sorted(
    ".".join(p.relative_to(PACKAGE.parent).with_suffix("").parts).removesuffix(".__init__")
    for p in PACKAGE.rglob("*.pyx")
)


def test_annotation_text_is_the_text_shown_without_quotes():
    text = AnnotationText("Optional[dict]")
    assert text == "Optional[dict]" and hash(text) == hash("Optional[dict]") and {"Optional[dict]": 1}[text] == 1
    assert repr(text) == str(text) == "Optional[dict]"
    assert pickle.loads(pickle.dumps(text)) == text and type(pickle.loads(pickle.dumps(text))) is AnnotationText


def _namespace():
    """A module namespace as a compiled module leaves it: annotations as source text, some written in quotes."""

    def plain(x: "'int'" = None, y: '"Union[str, None]"' = None, z: int = 0, w=None) -> "'dict'":  # noqa: F821
        return x

    @typed
    def checked(n: "'int'" = None, rows: "List['Row']" = None):  # noqa: F821
        return n

    class Service:
        def __init__(self, *, data_params: "'Union[DataParams, dict]'" = None):  # noqa: F821
            pass

        @classmethod
        def load(cls, path: "str"):
            pass

        @staticmethod
        def helper(size: "'float'"):
            pass

        @property
        def size(self) -> "'int'":
            return 1

        class Code:
            def __init__(self, code: "int"):
                pass

    def foreign(x: "'int'" = None):
        pass

    for obj in (plain, checked, checked.__wrapped__, Service, Service.Code):
        obj.__module__ = "pkg.mod"
    foreign.__module__ = "pkg.other"
    return {
        "__name__": "pkg.mod",
        "plain": plain,
        "checked": checked,
        "Service": Service,
        "foreign": foreign,
        "CONSTANT": 3,
    }


def test_readable_annotations_unquote_the_text_of_what_the_module_defines():
    ns = _namespace()
    readable_annotations(ns)
    assert (
        str(inspect.signature(ns["plain"])) == "(x: int = None, y: Union[str, None] = None, z: int = 0, w=None) -> dict"
    )
    assert ns["plain"].__annotations__["z"] is int  # an annotation that is no text stays what it is
    assert str(inspect.signature(ns["checked"])) == "(n: int = None, rows: List['Row'] = None)"
    service = ns["Service"]
    assert str(inspect.signature(service.__init__)) == "(self, *, data_params: Union[DataParams, dict] = None)"
    assert str(inspect.signature(service.load)) == "(path: str)"
    assert str(inspect.signature(service.helper)) == "(size: float)"
    assert str(inspect.signature(service.size.fget)) == "(self) -> int"
    assert str(inspect.signature(service.Code)) == "(code: int)"
    assert str(inspect.signature(ns["foreign"])) == "(x: \"'int'\" = None)"  # not the module's own: untouched


def test_readable_annotations_keep_checking_and_resolving_as_before():
    ns = _namespace()
    readable_annotations(ns)
    readable_annotations(ns)  # a second call changes nothing
    assert ns["plain"].__annotations__["x"] == "int"
    assert ns["checked"](n=3) == 3
    with pytest.raises(TypeError, match=r"^Argument 'n' has incorrect type \(expected int, got str\)$"):
        ns["checked"](n="3")
    service_init = ns["Service"].__init__
    hints = typing.get_type_hints(service_init, globalns={"Union": typing.Union, "DataParams": list})
    assert hints["data_params"] == typing.Union[list, dict]


def test_help_on_a_compiled_service_shows_its_annotations_as_written():
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    shown = pydoc.render_doc(CoresetTreeServiceLG.__init__, renderer=pydoc.plaintext)
    assert "data_params: Union[DataParams, dict] = None" in shown and "n_instances: int = None" in shown
    assert "'int'" not in shown and "'Union[DataParams, dict]'" not in shown


@pytest.mark.parametrize("name", COMPILED)
def test_every_compiled_module_leaves_no_annotation_quoted(name):
    module = importlib.import_module(name)
    quoted = []

    def look(func, where):
        annotations = getattr(func, "__annotations__", None)
        if isinstance(annotations, dict):
            quoted.extend(f"{where}({k}: {a!r})" for k, a in annotations.items() if type(a) is str)

    for value_name, value in vars(module).items():
        if getattr(value, "__module__", None) != name:
            continue
        members = vars(value).items() if inspect.isclass(value) else [("", value)]
        for member_name, member in members:
            for func in (getattr(member, "__func__", None), getattr(member, "fget", None), member):
                if callable(func) and not inspect.isclass(func):
                    look(func, f"{value_name}.{member_name}")
                    break
    assert not quoted, quoted
