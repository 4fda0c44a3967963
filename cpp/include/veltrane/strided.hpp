// Strided views over raw buffers, shared by every kernel.
// Strides are in elements (a memoryview's byte stride divided by the item size).
#pragma once
#include <cstddef>

namespace veltrane {

using index_t = std::ptrdiff_t;

// Read-only two-dimensional view: element (i, j) lives at p[i * s0 + j * s1].
template <class T>
struct Matrix {
    const T* p;
    index_t n, d, s0, s1;
    inline T operator()(index_t i, index_t j) const { return p[i * s0 + j * s1]; }
    inline const T* row(index_t i) const { return p + i * s0; }
    inline bool rows_contiguous() const { return s1 == 1; }
};

// Read-only one-dimensional view: element i lives at p[i * s].
template <class T>
struct Vector {
    const T* p;
    index_t n, s;
    inline T operator[](index_t i) const { return p[i * s]; }
};

}  // namespace veltrane
