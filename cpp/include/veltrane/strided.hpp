// Strided views over raw buffers, shared by every kernel.
// Strides are in elements (a memoryview's byte stride divided by the item size).
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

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
// of its own to bound the size of the cells. Contiguous doubles go sixteen at a time into eight running maxima of
// two lanes, vectors of the compiler's own that every x86-64 processor holds in a register (a plain loop of
// selects stays scalar, and wider vectors than the build's go through memory: both slower; see bench/NOTES.md,
// Figures behind kernel, memory and I/O choices).
template <class T>
inline double largest_magnitude(const T* v, index_t m, index_t step, double big) {
    index_t i = 0;
    if constexpr (std::is_same<T, double>::value) {
        if (step == 1 && m >= 16) {
            typedef double vd __attribute__((vector_size(16)));
            typedef std::uint64_t vu __attribute__((vector_size(16)));
            constexpr int kLanes = 8;
            const std::uint64_t bare = ~std::uint64_t(0) >> 1;  // every bit but the sign
            const vu magnitude = {bare, bare};
            vd lane[kLanes];
            for (int h = 0; h < kLanes; ++h) lane[h] = vd{big, big};
            for (; i + 2 * kLanes <= m; i += 2 * kLanes)
                for (int h = 0; h < kLanes; ++h) {
                    vu bits;
                    std::memcpy(&bits, v + i + 2 * h, sizeof(bits));
                    bits &= magnitude;
                    vd a;
                    std::memcpy(&a, &bits, sizeof(a));
                    lane[h] = a > lane[h] ? a : lane[h];
                }
            for (int h = 0; h < kLanes; ++h)
                for (int k = 0; k < 2; ++k) big = lane[h][k] > big ? lane[h][k] : big;
        }
    }
    for (; i < m; ++i) {
        const double a = std::fabs(static_cast<double>(v[i * step]));
        big = a > big ? a : big;
    }
    return big;
}

}  // namespace veltrane
