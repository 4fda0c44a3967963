# cython: language_level=3
"""The BLAS and LAPACK functions of SciPy's Cython interface (the library numpy's and SciPy's own calls use), found
for kernels and wrappers that call them without the interpreter lock.

Everything here is ``cdef inline``: a module that cimports it gets its own copy and no import at run time.
"""

from cpython.pycapsule cimport PyCapsule_GetName, PyCapsule_GetPointer


cdef inline bint scipy_functions(str module, dict signatures, void** out, Py_ssize_t n_out) except -1:
    """Write into ``out`` (room for ``n_out``), in the order of ``signatures``, the addresses of the functions of
    ``scipy.linalg.<module>`` (``"cython_blas"`` or ``"cython_lapack"``) that ``signatures`` names, and return True
    when each takes exactly the arguments its signature states (``b"void (char *, int *, d *)"``, ``d`` standing for
    double). Else return False and leave ``out`` as it is: SciPy without the interface, or a function taking other
    arguments (64-bit integers, another layout), which a caller must not call through its own pointer type."""
    import importlib
    import re
    cdef Py_ssize_t i
    if len(signatures) != n_out:
        raise ValueError(f"{len(signatures)} functions asked for, with room for {n_out}")
    try:
        capsules = importlib.import_module("scipy.linalg." + module).__pyx_capi__
        names = [PyCapsule_GetName(capsules[fn]) for fn in signatures]
    except Exception:
        return False
    # the interface names its double type __pyx_t_<module path>_d
    if [re.sub(rb"__pyx_t_\w+_d\b", b"d", name) for name in names] != list(signatures.values()):
        return False
    for i, fn in enumerate(signatures):
        out[i] = PyCapsule_GetPointer(capsules[fn], names[i])
    return True
