# cython: language_level=3
"""Arrays handed to the C++ kernels: one rule for what a kernel may read in place, and the raw-pointer helpers.

A kernel walks a buffer through a typed pointer and strides counted in elements.  An array is *kernel-ready* for a
dtype when it holds exactly that dtype in native byte order, its data is aligned, and every stride is a whole
number of elements (negative and zero strides are fine).  Anything else -- a float64 field of a packed structured
array (12-byte strides), a big-endian array, another dtype -- is copied once into a C-contiguous array of the
dtype.  Every wrapper makes its arrays ready with ``kernel_ready`` / ``float_ready`` before a typed memoryview
takes them, and takes element strides through ``elem_stride``, which refuses a stride that is no whole number
of elements instead of letting a kernel read between elements.

Everything here is ``cdef inline``: a module that cimports it gets its own copy and no import at run time.
"""

cimport cython
from cython cimport floating
from libc.stdint cimport int32_t, int64_t

# Index arrays (sparse indices and indptr, codes) reach the kernels in one of these types.
ctypedef fused index_int:
    int32_t
    int64_t

# Element types of the one-dimensional buffers the kernels read.
ctypedef fused kernel_item:
    float
    double
    int32_t
    int64_t


cdef inline bint is_kernel_ready(a, dtype, bint contiguous=False) except -1:
    """True when the ndarray ``a`` can be read in place as ``dtype`` (and is C-contiguous, when asked)."""
    if a.dtype != dtype or not a.dtype.isnative or not a.flags.aligned:
        return False
    if contiguous:
        return a.flags.c_contiguous
    cdef Py_ssize_t item = a.itemsize
    for s in a.strides:
        if s % item:
            return False
    return True


cdef inline object kernel_ready(a, dtype, bint contiguous=False):
    """The ndarray ``a`` itself when a kernel can read it in place as ``dtype``, else a C-contiguous native copy
    of it in ``dtype`` (with ``contiguous``, ``a`` itself only when it is C-contiguous as well)."""
    if is_kernel_ready(a, dtype, contiguous):
        return a
    return a.astype(dtype, order="C")


cdef inline str float_type(a):
    """The floating type the kernels read the ndarray ``a`` in: float32 stays float32, every other type
    becomes float64."""
    return "float32" if a.dtype.kind == "f" and a.dtype.itemsize == 4 else "float64"


cdef inline object float_ready(a, bint contiguous=False):
    """``kernel_ready`` in the floating type of ``a`` (see ``float_type``)."""
    return kernel_ready(a, float_type(a), contiguous)


@cython.cdivision(True)
cdef inline Py_ssize_t elem_stride(Py_ssize_t byte_stride, Py_ssize_t itemsize) except? -1:
    """A memoryview's byte stride in elements; ValueError when it is no whole number of elements."""
    if byte_stride % itemsize:
        raise ValueError(f"a stride of {byte_stride} bytes is no whole number of {itemsize}-byte elements")
    return byte_stride // itemsize


@cython.boundscheck(False)
@cython.wraparound(False)
cdef inline const floating* ptr2(const floating[:, :] X) noexcept nogil:
    """Address of ``X[0, 0]``, NULL when ``X`` holds no element."""
    if X.shape[0] == 0 or X.shape[1] == 0:
        return NULL
    return &X[0, 0]


@cython.boundscheck(False)
@cython.wraparound(False)
cdef inline const kernel_item* ptr1(const kernel_item[:] x) noexcept nogil:
    """Address of ``x[0]``, NULL when ``x`` is empty."""
    if x.shape[0] == 0:
        return NULL
    return &x[0]
