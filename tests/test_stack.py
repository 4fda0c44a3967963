"""What importing a service loads, and from where: the scientific stack first, from the roomy frame of
``veltrane._stack``; the modules of the sources a build rarely reads (Databricks) only when such a source is used."""

import json
import subprocess
import sys

import pytest

from veltrane import _stack

# The watcher sees each module's first search; for the stack's modules it records the largest frame on the stack then.
PROBE = """
import json, sys
stack_modules = set(sys.argv[2].split(","))
first_frame = {}

class Watch:
    def find_spec(self, name, path=None, target=None):
        if name in stack_modules and name not in first_frame:
            f, largest = sys._getframe(1), 0
            while f is not None:
                largest, f = max(largest, f.f_code.co_stacksize), f.f_back
            first_frame[name] = largest
        return None

sys.meta_path.insert(0, Watch())
exec(sys.argv[1])
databricks = sorted(m for m in sys.modules if m.startswith("veltrane.data.databricks."))
from veltrane.services._build import sources
sources.databricks.DatabricksQueryManager
used = sorted(m for m in sys.modules if m.startswith("veltrane.data.databricks."))
print(json.dumps({"first_frame": first_frame, "databricks": databricks, "databricks_used": used}))
"""

ENTRIES = [
    "import veltrane.services.coreset_tree.lr",
    "from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC",
    "from veltrane.services.coreset_tree import CoresetTreeService",
    "import veltrane.services.coreset.algs",
]

_RESULTS = {}


def imported(entry):
    """What a fresh interpreter loads running ``entry`` (see PROBE), once per entry."""
    if entry not in _RESULTS:
        out = subprocess.run(
            [sys.executable, "-c", PROBE, entry, ",".join(_stack.MODULES)],
            capture_output=True,
            text=True,
            timeout=300,
            check=True,
        )
        _RESULTS[entry] = json.loads(out.stdout.splitlines()[-1])
    return _RESULTS[entry]


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_service_imports_the_scientific_stack_first_from_the_roomy_frame(entry):
    first_frame = imported(entry)["first_frame"]
    assert sorted(first_frame) == sorted(_stack.MODULES)  # none was imported before the watcher: all first seen
    assert {name: largest >= _stack.ROOMY_SLOTS for name, largest in first_frame.items()} == dict.fromkeys(
        _stack.MODULES, True
    )


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_service_loads_the_databricks_modules_only_when_a_source_uses_them(entry):
    loaded = imported(entry)
    assert loaded["databricks"] == []
    assert loaded["databricks_used"] == ["veltrane.data.databricks.manager"]
