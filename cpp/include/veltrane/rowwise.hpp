// Linear scores of dense rows, each row summed on its own in one fixed order.
//
// out[i, k] = 0 + sum_j A(x[i, j]) * coef[k, j], for n rows of d features and m outputs (classes).
// A matrix product lets BLAS choose its kernel (matrix-vector, matrix-matrix, blocking, vector
// width) from the shape of the batch, so a row scored alone and in a batch can differ in the last
// bits.  Here the sum of a row depends on nothing but the row: the products are added in numpy's
// pairwise order (eight running lanes over blocks of 8, folded as a tree, then the tail in turn;
// halves of a multiple of 8 summed apart above 128 features), which is also what ``np.sum`` gives
// over the last axis of the products, so the scores are those of the former numpy road, bit for
// bit.  The eight lanes are independent, so the compiler keeps them in vector registers: one pass
// over the rows at the cost of a matrix-vector product.  Where AVX2 runs, double rows go four at a
// time (dot4): the fold of their lanes is then taken for the four rows together instead of across
// one vector, which the one-row loop left the processor waiting on.
//
// A is the type the sums are taken in (double, or float when both rows and coefficients are float);
// a row of another type, or not contiguous, is first converted into a buffer of d values of A.
// Multiply and add stay separate operations (no fused multiply-add), so the result is the same on
// every x86-64 machine whichever vector unit runs it (see cpu_level.hpp).
#pragma once
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif
#include <cstdint>
#include <type_traits>
#include <vector>

#include "veltrane/cpu_level.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

namespace rowwise_detail {

constexpr index_t kLanes = 8;     // running sums of one block, folded as in pairwise_sum
constexpr index_t kPairwise = 128;  // above this many terms, the sum is split in two halves

// Pairwise sum of x[j] * c[j], j < d, in numpy's order (see the file comment).
template <class A>
inline A pairwise_dot(const A* x, const A* c, index_t d) {
    if (d < kLanes) {
        A res = A(0);
        for (index_t j = 0; j < d; ++j) res += x[j] * c[j];
        return res;
    }
    if (d <= kPairwise) {
        A r[kLanes];
        for (index_t l = 0; l < kLanes; ++l) r[l] = x[l] * c[l];
        const index_t full = d - d % kLanes;
        for (index_t j = kLanes; j < full; j += kLanes)
            for (index_t l = 0; l < kLanes; ++l) r[l] += x[j + l] * c[j + l];
        A res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (index_t j = full; j < d; ++j) res += x[j] * c[j];
        return res;
    }
    index_t half = d / 2;
    half -= half % kLanes;
    return pairwise_dot(x, c, half) + pairwise_dot(x + half, c + half, d - half);
}

// Rows per block: a block (converted to A when it must be) stays in cache while every output's
// coefficients pass over it, so large coefficient matrices are read once per block, not once per row.
template <class A>
inline index_t block_rows(index_t d) {
    const index_t rows = index_t(32 * 1024 / sizeof(A)) / (d > 0 ? d : 1);
    return rows > 8 ? rows : 8;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VELTRANE_ROWWISE_AVX2 1
// (r0 + r1) + (r2 + r3) of four rows at once, each row's four lanes in one vector: the pairwise adds of two rows
// side by side, then the halves of the two results swapped so that each row's two partial sums meet.
__attribute__((target("avx2"))) inline __m256d fold4(__m256d a, __m256d b, __m256d c, __m256d d) {
    const __m256d ab = _mm256_hadd_pd(a, b), cd = _mm256_hadd_pd(c, d);  // [a01, b01, a23, b23], [c01, d01, ...]
    return _mm256_add_pd(_mm256_permute2f128_pd(ab, cd, 0x20), _mm256_permute2f128_pd(ab, cd, 0x31));
}

// Rows are fetched this many rows ahead of their sums: the sums keep pace with memory only when the next rows are
// already on their way.
constexpr index_t kAheadRows = 16;

// pairwise_dot of four double rows (stride apart) at once, for kLanes <= d <= kPairwise, into o[q * step]: each
// row's eight lanes sit in two vectors, the fold runs on the four rows together (fold4), and the tail and the
// leading 0 + are added row by row as in pairwise_dot, so every row gets the very same sum.
__attribute__((target("avx2"))) inline void dot4(const double* x, index_t stride, const double* c, index_t d,
                                                 double* o, index_t step) {
    // addresses taken as integers: the rows ahead may lie past the end, and a prefetch there is harmless
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(x) + kAheadRows * stride * sizeof(double);
    const std::uintptr_t row_bytes = static_cast<std::uintptr_t>(d) * sizeof(double);
    for (int q = 0; q < 4; ++q) {
        const std::uintptr_t r = ahead + q * stride * sizeof(double);
        for (std::uintptr_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(reinterpret_cast<const void*>(r + b));
        __builtin_prefetch(reinterpret_cast<const void*>(r + row_bytes - 1));
    }
    const double* x1 = x + stride;
    const double* x2 = x1 + stride;
    const double* x3 = x2 + stride;
    __m256d cl = _mm256_loadu_pd(c), ch = _mm256_loadu_pd(c + 4);
    __m256d l0 = _mm256_mul_pd(_mm256_loadu_pd(x), cl), h0 = _mm256_mul_pd(_mm256_loadu_pd(x + 4), ch);
    __m256d l1 = _mm256_mul_pd(_mm256_loadu_pd(x1), cl), h1 = _mm256_mul_pd(_mm256_loadu_pd(x1 + 4), ch);
    __m256d l2 = _mm256_mul_pd(_mm256_loadu_pd(x2), cl), h2 = _mm256_mul_pd(_mm256_loadu_pd(x2 + 4), ch);
    __m256d l3 = _mm256_mul_pd(_mm256_loadu_pd(x3), cl), h3 = _mm256_mul_pd(_mm256_loadu_pd(x3 + 4), ch);
    const index_t full = d - d % kLanes;
    for (index_t j = kLanes; j < full; j += kLanes) {
        cl = _mm256_loadu_pd(c + j), ch = _mm256_loadu_pd(c + j + 4);
        l0 = _mm256_add_pd(l0, _mm256_mul_pd(_mm256_loadu_pd(x + j), cl));
        h0 = _mm256_add_pd(h0, _mm256_mul_pd(_mm256_loadu_pd(x + j + 4), ch));
        l1 = _mm256_add_pd(l1, _mm256_mul_pd(_mm256_loadu_pd(x1 + j), cl));
        h1 = _mm256_add_pd(h1, _mm256_mul_pd(_mm256_loadu_pd(x1 + j + 4), ch));
        l2 = _mm256_add_pd(l2, _mm256_mul_pd(_mm256_loadu_pd(x2 + j), cl));
        h2 = _mm256_add_pd(h2, _mm256_mul_pd(_mm256_loadu_pd(x2 + j + 4), ch));
        l3 = _mm256_add_pd(l3, _mm256_mul_pd(_mm256_loadu_pd(x3 + j), cl));
        h3 = _mm256_add_pd(h3, _mm256_mul_pd(_mm256_loadu_pd(x3 + j + 4), ch));
    }
    alignas(32) double r[4];
    _mm256_store_pd(r, _mm256_add_pd(fold4(l0, l1, l2, l3), fold4(h0, h1, h2, h3)));
    const double* rows[4] = {x, x1, x2, x3};
    for (int q = 0; q < 4; ++q) {
        double res = r[q];
        for (index_t j = full; j < d; ++j) res += rows[q][j] * c[j];
        o[q * step] = 0.0 + res;
    }
}
#endif

// Wide: the AVX2 build, which scores four contiguous double rows at a time (dot4) where pairwise_dot runs its
// eight-lane loop.
template <bool Wide, class T, class A>
void scores(const Matrix<T>& X, const A* coef, index_t m, A* out) {
    const index_t d = X.d, block = block_rows<A>(d);
    const bool in_place = std::is_same<T, A>::value && X.s1 == 1;
    std::vector<A> buf(in_place ? 0 : block * d);
    for (index_t start = 0; start < X.n; start += block) {
        const index_t rows = X.n - start < block ? X.n - start : block;
        const A* base;
        index_t stride;
        if (in_place) {
            base = reinterpret_cast<const A*>(X.row(start));
            stride = X.s0;
        } else {
            for (index_t i = 0; i < rows; ++i) {
                const T* r = X.row(start + i);
                A* b = buf.data() + i * d;
                for (index_t j = 0; j < d; ++j) b[j] = A(r[j * X.s1]);
            }
            base = buf.data();
            stride = d;
        }
        A* o = out + start * m;
        for (index_t k = 0; k < m; ++k) {
            const A* c = coef + k * d;
            index_t i = 0;
#ifdef VELTRANE_ROWWISE_AVX2
            if constexpr (Wide && std::is_same<A, double>::value) {
                if (d >= kLanes && d <= kPairwise)
                    for (; i + 4 <= rows; i += 4) dot4(base + i * stride, stride, c, d, o + i * m + k, m);
            }
#endif
            for (; i < rows; ++i) o[i * m + k] = A(0) + pairwise_dot(base + i * stride, c, d);
        }
    }
}

// The same code built for AVX2 (wider vectors, no fused multiply-add: the sums stay the same) where the
// CPU has it.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

template <class T, class A>
__attribute__((target("avx2"), flatten)) void scores_avx2(Matrix<T> X, const A* coef, index_t m, A* out) {
    scores<true>(X, coef, m, out);
}

template <class T, class A>
void run(Matrix<T> X, const A* coef, index_t m, A* out) {
    if (cpu_level() >= kCpuAvx2) return scores_avx2(X, coef, m, out);
    scores<false>(X, coef, m, out);
}
#else
template <class T, class A>
void run(Matrix<T> X, const A* coef, index_t m, A* out) {
    scores<false>(X, coef, m, out);
}
#endif

}  // namespace rowwise_detail

// out[i * m + k] = sum_j x[i, j] * coef[k * d + j] (see the file comment for the order), for the n x d
// rows at x (element strides s0, s1) and the m x d C-contiguous coefficients; out is n x m, C-contiguous.
template <class T, class A>
void rowwise_scores(const T* x, index_t n, index_t d, index_t s0, index_t s1, const A* coef, index_t m, A* out) {
    rowwise_detail::run(Matrix<T>{x, n, d, s0, s1}, coef, m, out);
}

}  // namespace veltrane
