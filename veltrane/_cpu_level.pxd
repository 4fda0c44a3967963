from cpython.pycapsule cimport PyCapsule_New

cdef extern from "veltrane/cpu_level.hpp" namespace "veltrane" nogil:
    int detected_cpu_level()
    int set_cpu_cap(int cap)


cdef inline follow_cpu_level():
    """Puts the kernels of the compiled module that calls it (at its import: each module holds its own cap) under the
    package's level setting (``veltrane._cpu_level``)."""
    from veltrane._cpu_level import _follow
    _follow(PyCapsule_New(<void*>set_cpu_cap, NULL, NULL))
