// SVM coreset kernels: the weighted hinge objective with its sub-gradient, and the analytical k-means bound.
// Raw pointers and element strides in, double accumulation, nothing of size n x k allocated.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "veltrane/kmeans.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

namespace svm_detail {

template <class T, bool Contig>
double hinge_pass(const Matrix<T>& X, const double* y, const double* w, const double* coef, double b,
                  double* grad) {
    const index_t d = X.d, s1 = X.s1;
    double total = 0.0;
    for (index_t i = 0; i < X.n; ++i) {
        const T* r = X.row(i);
        double m = 0.0;
        for (index_t j = 0; j < d; ++j) m += double(r[Contig ? j : j * s1]) * coef[j];
        m = (m + b) * y[i];
        if (m < 1.0) {
            total += w[i] * (1.0 - m);
            if (grad) {
                const double f = -w[i] * y[i];
                for (index_t j = 0; j < d; ++j) grad[j] += f * double(r[Contig ? j : j * s1]);
                grad[d] += f;
            }
        } else if (m != m) {  // a margin that is not a number: its hinge is not a number either
            total += w[i] * m;
        }
    }
    return total;
}

struct HingePass {
    template <class T, class... A>
    double operator()(Matrix<T> X, A... a) const {
        return X.rows_contiguous() ? hinge_pass<T, true>(X, a...) : hinge_pass<T, false>(X, a...);
    }
};

}  // namespace svm_detail

// Weighted hinge total sum_i w_i * max(0, 1 - m_i), m_i = y_i * (x_i . coef + b), returned.
// With grad (d + 1 doubles, zeroed here) also its sub-gradient: grad[j] = -sum_{m_i < 1} w_i y_i x_ij and
// grad[d] = -sum_{m_i < 1} w_i y_i.  A margin of exactly 1 counts as satisfied.  One pass over X.
template <class T>
double svm_hinge(const T* x, index_t n, index_t d, index_t s0, index_t s1, const double* y, const double* w,
                 const double* coef, double b, double* grad) {
    if (grad)
        for (index_t j = 0; j <= d; ++j) grad[j] = 0.0;
    return kmeans_detail::run<svm_detail::HingePass>(Matrix<T>{x, n, d, s0, s1}, y, w, coef, b, grad);
}

// Per-row bound of rows clustered around k centres (centers_t: d x k, C-contiguous doubles):
//   a_i  = (W - W_c) / (2 W W_c),  W_c the total weight of the cluster of row i
//   v_i  = 1 / W_c + max(3 a_i, 4.5 (sqrt(4 a_i^2 + 2 |mu_c - x_i|^2 / (9 opt)) - 2 a_i))
//   out_i = max(0, min(1, v_i)), and 1 (the cap) where v_i is not a number (a cluster without weight, opt 0).
// Rows join their nearest centre, ties to the lowest index.  labels: n scratch entries; w: contiguous weights.
template <class T>
void svm_analytical_bound(const T* x, index_t n, index_t d, index_t s0, index_t s1, const double* w,
                          const double* centers_t, index_t k, double W, double opt, std::int64_t* labels,
                          double* out) {
    std::vector<std::int64_t> counts(k);
    std::vector<double> w_sum(k), cost(k);
    nearest_seed(x, n, d, s0, s1, w, centers_t, k, labels, out, counts.data(), w_sum.data(), cost.data());
    const double p = 4.5;
    for (index_t i = 0; i < n; ++i) {
        const double wc = w_sum[labels[i]];
        const double a = (W - wc) / (2.0 * W * wc);
        const double sq_dist = out[i];
        const double expr = p * (std::sqrt(4.0 * a * a + 2.0 * sq_dist / (9.0 * opt)) - 2.0 * a);
        const double v = 1.0 / wc + (expr != expr ? expr : std::max(3.0 * a, expr));
        out[i] = v != v ? 1.0 : std::max(std::min(v, 1.0), 0.0);
    }
}

}  // namespace veltrane
