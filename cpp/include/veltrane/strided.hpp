// Strided views over raw buffers, shared by every kernel.
// Strides are in elements (a memoryview's byte stride divided by the item size).
#pragma once
#include <cmath>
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

// The larger of `big` and the largest |v[i * step]| of m values, NaN passed over (a comparison with NaN is false):
// a scoring pass folds it over the values it reads anyway, while they are in cache, so that a caller needs no pass
// of its own to bound the size of the cells. Eight running maxima, which the compiler keeps in vector registers.
template <class T>
inline double largest_magnitude(const T* v, index_t m, index_t step, double big) {
    double lane[8] = {big, big, big, big, big, big, big, big};
    index_t i = 0;
    if (step == 1) {
        for (; i + 8 <= m; i += 8)
            for (int l = 0; l < 8; ++l) {
                const double a = std::fabs(static_cast<double>(v[i + l]));
                lane[l] = a > lane[l] ? a : lane[l];
            }
    }
    for (; i < m; ++i) {
        const double a = std::fabs(static_cast<double>(v[i * step]));
        lane[0] = a > lane[0] ? a : lane[0];
    }
    for (int l = 1; l < 8; ++l) lane[0] = lane[l] > lane[0] ? lane[l] : lane[0];
    return lane[0];
}

}  // namespace veltrane
