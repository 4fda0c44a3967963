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
// over the rows at the cost of a matrix-vector product.
//
// A is the type the sums are taken in (double, or float when both rows and coefficients are float);
// a row of another type, or not contiguous, is first converted into a buffer of d values of A.
// Multiply and add stay separate operations (no fused multiply-add), so the result is the same on
// every x86-64 machine whichever vector unit runs it.
#pragma once
#include <type_traits>
#include <vector>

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

template <class T, class A>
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
            for (index_t i = 0; i < rows; ++i) o[i * m + k] = A(0) + pairwise_dot(base + i * stride, c, d);
        }
    }
}

// The same code built for AVX2 (wider vectors, no fused multiply-add: the sums stay the same) where the
// CPU has it.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
inline bool has_avx2() {
    static const bool ok = __builtin_cpu_supports("avx2");
    return ok;
}

template <class T, class A>
__attribute__((target("avx2"), flatten)) void scores_avx2(Matrix<T> X, const A* coef, index_t m, A* out) {
    scores(X, coef, m, out);
}

template <class T, class A>
void run(Matrix<T> X, const A* coef, index_t m, A* out) {
    if (has_avx2()) return scores_avx2(X, coef, m, out);
    scores(X, coef, m, out);
}
#else
template <class T, class A>
void run(Matrix<T> X, const A* coef, index_t m, A* out) {
    scores(X, coef, m, out);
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
