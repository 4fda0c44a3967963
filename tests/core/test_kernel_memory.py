"""A C++ kernel that cannot get its memory raises MemoryError in Python instead of aborting the process."""

import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="caps the address space through RLIMIT_AS and reads /proc (Linux only)"
)

# Runs in a fresh interpreter: imports first, then the address space is capped a little above its current size
# and the call asks at once for terabytes of scratch (the seeding keeps an n x trials table of distances).
_SCRIPT = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from scipy import sparse
    from veltrane.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w

    X = np.random.default_rng(0).normal(size=(1_000_000, 2))
    if sys.argv[1] == "csr":
        X = sparse.csr_matrix(X)
    trials = 1_000_000  # scratch of n * trials floats: 4 TB
    kmeans_plusplus_w(X[:10], 2, random_state=0)  # warm every lazy import and allocation path
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
    try:
        kmeans_plusplus_w(X, 2, random_state=0, n_local_trials=trials)
    except MemoryError as e:  # the kernel's std::bad_alloc, not a numpy allocation on the way
        sys.exit(0 if "bad_alloc" in str(e) else 4)
    sys.exit(3)
""")


@pytest.mark.parametrize("kind", ["dense", "csr"])
def test_seeding_out_of_memory_raises_memory_error(kind):
    proc = subprocess.run([sys.executable, "-c", _SCRIPT, kind], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
