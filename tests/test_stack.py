"""What importing a service or a coreset class loads, and from where: its part of the scientific stack first, from
the roomy frame of ``veltrane._stack``; the modules of the sources a build rarely reads (Databricks) only when such a
source is used."""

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

# an import, and the part of the stack it loads first
ENTRIES = {
    "import veltrane.services.coreset_tree.lr": _stack.SERVICES,
    "from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC": _stack.SERVICES,
    "from veltrane.services.coreset_tree import CoresetTreeService": _stack.SERVICES,
    "import veltrane.services.coreset.algs": _stack.SERVICES,
    "from veltrane.core.coreset import CoresetReg": _stack.CORESETS,
    "import veltrane.core.coreset.sens_kmeans": _stack.CORESETS,
}
SERVICE_ENTRIES = [entry for entry, modules in ENTRIES.items() if modules == _stack.SERVICES]

_RESULTS = {}


def imported(entry):
    """What a fresh interpreter loads running ``entry`` (see PROBE), once per entry."""
    if entry not in _RESULTS:
        out = subprocess.run(
            [sys.executable, "-c", PROBE, entry, ",".join(_stack.SERVICES)],
            capture_output=True,
            text=True,
            timeout=300,
            check=True,
        )
        _RESULTS[entry] = json.loads(out.stdout.splitlines()[-1])
    return _RESULTS[entry]


@pytest.mark.parametrize("entry, modules", ENTRIES.items(), ids=list(ENTRIES))
def test_an_import_loads_its_part_of_the_scientific_stack_first_from_the_roomy_frame(entry, modules):
    first_frame = imported(entry)["first_frame"]
    assert set(modules) <= set(first_frame)  # each was first looked for after the watcher started
    assert {name: first_frame[name] >= _stack.ROOMY_SLOTS for name in modules} == dict.fromkeys(modules, True)


@pytest.mark.parametrize("entry", SERVICE_ENTRIES)
def test_a_service_loads_the_databricks_modules_only_when_a_source_uses_them(entry):
    loaded = imported(entry)
    assert loaded["databricks"] == []
    assert loaded["databricks_used"] == ["veltrane.data.databricks.manager"]
