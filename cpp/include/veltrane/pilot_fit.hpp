// The pilot's fit: a penalised logistic model of a few thousand weighted rows by Newton steps, the design of its
// dense or compressed sparse rows, and the Cholesky algebra of its Hessian.
//
// The pilot's rows z (m of them, the features standardised, the constant last) with 0/1 targets t and weights pw
// are fitted by Newton steps on the penalised loss
//     L(b) = sum_i pw_i (log(1 + e^eta_i) - t_i eta_i) + 1/2 sum_j R_j b_j^2,    eta = z b,
// R_j = ridge for every coefficient but the constant's (0), from the fit of the constant alone. Every step solves
// H s = g by the Cholesky factor of the penalised Hessian H; the fit stops where the step's predicted gain g's/2
// (the Newton decrement) is at most 1e-10 (1 + L), so that the last factor is the one at the coefficients returned
// and serves the scores with no factorisation more; a step is halved until the loss does not rise (30 halvings at
// most: the fit stops where none helps).
//
// Rows of many one-hot columns (compressed sparse rows) keep their columns of few entries ("thin": stored in at
// most half the pilot's rows) as entries, centred in the algebra (sum v (x - m)(x - m)' = sum v x x' - a m' - m a'
// + W m m', a = sum v x, W = sum v), which loses nothing where the means are at most a deviation from zero, as they
// are for a column that is zero in half the rows; the other columns are made dense and centred. The coefficients
// stand in the order thin columns (those fewest rows hold first), dense columns, constant: the Cholesky factor's
// inverse then reaches, from a thin column, only the columns after it, and a row's scores cost its entries times
// the columns from its first one on (the frequent categories and the numbers come last).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "veltrane/leverage.hpp"
#include "veltrane/strided.hpp"

namespace veltrane {

// LAPACK's Cholesky factor and triangular inverse (Fortran convention): the wide systems of rows of many one-hot
// columns are factored by the library; null: the loops below.
struct Lapack {
    void (*dpotrf)(char* uplo, int* n, double* a, int* lda, int* info) = nullptr;
    void (*dtrtri)(char* uplo, char* diag, int* n, double* a, int* lda, int* info) = nullptr;
    void (*dpotri)(char* uplo, int* n, double* a, int* lda, int* info) = nullptr;
};

namespace pilot_detail {

// Systems of fewer coefficients are factored by the loops: the library's call costs more than it saves there.
constexpr index_t kLapackFrom = 48;

// The upper triangle of A (p x p, row-major, symmetric) becomes U with A = U'U (the lower triangle is not read and
// is left as it was); false where A is not positive definite. The library's lower factor of the column-major A is
// the row-major U.
inline bool cholesky_upper(double* A, index_t p, const Lapack& lapack) {
    if (lapack.dpotrf && p >= kLapackFrom && p <= 0x7fffffff) {
        char lower = 'L';
        int n = static_cast<int>(p), info = 0;
        lapack.dpotrf(&lower, &n, A, &n, &info);
        return info == 0;
    }
    for (index_t k = 0; k < p; ++k) {
        double* rk = A + k * p;
        if (!(rk[k] > 0.0) || !std::isfinite(rk[k])) return false;
        const double ukk = std::sqrt(rk[k]);
        rk[k] = ukk;
        for (index_t j = k + 1; j < p; ++j) rk[j] /= ukk;
        for (index_t i = k + 1; i < p; ++i) {  // the trailing rows, each less a multiple of row k
            const double f = rk[i];
            double* __restrict ri = A + i * p;
            const double* __restrict src = rk;
            for (index_t j = i; j < p; ++j) ri[j] -= f * src[j];
        }
    }
    return true;
}

// U (the upper triangle of a p x p row-major array) becomes U^-1, and the lower triangle zeros.
inline void upper_inverse(double* U, index_t p, const Lapack& lapack) {
    if (lapack.dtrtri && p >= kLapackFrom && p <= 0x7fffffff) {
        char lower = 'L', non_unit = 'N';
        int n = static_cast<int>(p), info = 0;
        lapack.dtrtri(&lower, &non_unit, &n, U, &n, &info);  // U has a positive diagonal: no failure
    } else {
        std::vector<double> row(static_cast<size_t>(p), 0.0);
        for (index_t i = p - 1; i >= 0; --i) {  // row i of the inverse from the rows below it, already inverted
            double* ri = U + i * p;
            for (index_t j = i + 1; j < p; ++j) row[j] = 0.0;
            for (index_t k = i + 1; k < p; ++k) {
                const double f = ri[k];
                const double* __restrict xk = U + k * p;
                double* __restrict out = row.data();
                for (index_t j = k; j < p; ++j) out[j] += f * xk[j];
            }
            const double inv = 1.0 / ri[i];
            for (index_t j = i + 1; j < p; ++j) ri[j] = -row[j] * inv;
            ri[i] = inv;
        }
    }
    for (index_t i = 1; i < p; ++i) std::fill(U + i * p, U + i * p + i, 0.0);
}

// Solves U'U s = g in place of g (U the upper factor, p x p row-major).
inline void factor_solve(const double* U, index_t p, double* g) {
    for (index_t k = 0; k < p; ++k) {
        const double* rk = U + k * p;
        const double yk = g[k] / rk[k];
        g[k] = yk;
        for (index_t j = k + 1; j < p; ++j) g[j] -= rk[j] * yk;
    }
    for (index_t i = p - 1; i >= 0; --i) {
        const double* ri = U + i * p;
        double s = g[i];
        for (index_t j = i + 1; j < p; ++j) s -= ri[j] * g[j];
        g[i] = s / ri[i];
    }
}

// The pilot's standardised rows in the coefficients' order: nt thin columns (entries of row i at [ptr[i],
// ptr[i + 1]): their place col in [0, nt) and value x / sd; mean: mu / sd of every thin column), nd dense columns
// (zd, m x nd row-major, and zt, the same column by column), then the constant.
struct Design {
    index_t m = 0, nt = 0, nd = 0;
    std::vector<index_t> ptr, col;
    std::vector<double> val, mean, zd, zt;
    index_t width() const { return nt + nd + 1; }
};

// eta = z b for every row: the dense columns added column by column into every row's sum (the loop runs across
// rows in vector registers), then the thin entries.
inline void predict(const Design& z, const double* b, double* eta) {
    const index_t m = z.m, nt = z.nt, nd = z.nd;
    double shift = b[nt + nd];
    for (index_t k = 0; k < nt; ++k) shift -= z.mean[k] * b[k];
    for (index_t i = 0; i < m; ++i) eta[i] = shift;
    for (index_t j = 0; j < nd; ++j) {
        const double* __restrict colj = z.zt.data() + j * m;
        const double f = b[nt + j];
        for (index_t i = 0; i < m; ++i) eta[i] += colj[i] * f;
    }
    if (nt)
        for (index_t i = 0; i < m; ++i)
            for (index_t e = z.ptr[i]; e < z.ptr[i + 1]; ++e) eta[i] += z.val[e] * b[z.col[e]];
}

// The penalised loss at b, leaving every row's eta and e^-|eta| in eta and e for the Hessian at the same b.
inline double penalised_loss(const Design& z, const double* t, const double* pw, const double* R, const double* b,
                             double* eta, double* e) {
    predict(z, b, eta);
    double total = 0.0;
    for (index_t i = 0; i < z.m; ++i) {
        const double a = std::exp(-std::fabs(eta[i]));
        e[i] = a;
        // log(1 + e^eta) without overflow
        total += pw[i] * ((eta[i] > 0 ? eta[i] : 0.0) + std::log1p(a) - t[i] * eta[i]);
    }
    double pen = 0.0;
    for (index_t j = 0; j < z.width(); ++j) pen += R[j] * (b[j] * b[j]);
    return total + 0.5 * pen;
}

// The upper triangle of the Gram matrix of the design's dense columns and constant, [z, 1] weighted by v
// (leverage_gram's first pass), into out (rows ld apart).
inline void dense_gram(const Design& z, const double* v, double* out, index_t ld) {
    const index_t nd = z.nd;
    std::vector<double> G(static_cast<size_t>((nd + 1) * (nd + 1)));
    leverage_gram<double>(z.zd.data(), z.m, nd, nd, 1, nullptr, v, true, nullptr, 0, nullptr, G.data());
    for (index_t a = 0; a <= nd; ++a)
        std::copy(G.begin() + a * (nd + 1) + a, G.begin() + (a + 1) * (nd + 1), out + a * ld + a);
}

// The upper triangle of H = z' diag(pw p (1 - p)) z + diag(R) (when H is given) and the penalised gradient
// g = z'(pw (t - p)) - R b at the b whose eta and e^-|eta| the last penalised_loss left; v and r take every row's
// two factors. Not centred: H and g of the thin columns in their own units, with the constant's coefficient that of
// the rows' plain sum (c - sum_k mean_k b_k).
inline void hessian(const Design& z, const double* t, const double* pw, const double* R, const double* b,
                    const double* eta, const double* e, double* H, double* g, double* v, double* r,
                    bool centred = true) {
    const index_t m = z.m, nt = z.nt, nd = z.nd, p = z.width(), c = p - 1;
    std::fill(g, g + p, 0.0);
    double W = 0.0, rs = 0.0;
    for (index_t i = 0; i < m; ++i) {
        const double q = 1.0 / (1.0 + e[i]);  // the probability of the likelier class
        const double prob = eta[i] >= 0 ? q : e[i] * q;
        v[i] = pw[i] * (q * (e[i] * q));  // p (1 - p)
        r[i] = pw[i] * (t[i] - prob);
        W += v[i];
        rs += r[i];
    }
    const double* Z = z.zd.data();
    if (H) {
        // the dense columns and the constant: the Gram matrix of the rows [z, 1] weighted by v (leverage_gram's
        // first pass)
        std::fill(H, H + p * p, 0.0);
        dense_gram(z, v, H + nt * p + nt, p);
    }
    for (index_t i = 0; i < m; ++i) {
        const double* __restrict zi = Z + i * nd;
        double* __restrict gd = g + nt;
        for (index_t a = 0; a < nd; ++a) gd[a] += r[i] * zi[a];
    }
    if (nt) {
        for (index_t row = 0; row < m; ++row) {
            const index_t e0 = z.ptr[row], e1 = z.ptr[row + 1];
            for (index_t x = e0; x < e1; ++x) g[z.col[x]] += r[row] * z.val[x];
        }
        const double* mt = z.mean.data();
        if (centred)
            for (index_t k = 0; k < nt; ++k) g[k] -= mt[k] * rs;
    }
    if (H && nt) {
        for (index_t row = 0; row < m; ++row) {
            const double* zr = Z + row * nd;
            const index_t e0 = z.ptr[row], e1 = z.ptr[row + 1];
            for (index_t x = e0; x < e1; ++x) {
                const index_t k = z.col[x];
                const double vx = v[row] * z.val[x];
                for (index_t y = x; y < e1; ++y) {
                    const index_t l = z.col[y];
                    const double add = vx * z.val[y];
                    if (l == k)
                        H[k * p + k] += y == x ? add : 2 * add;
                    else
                        H[(k < l ? k : l) * p + (k < l ? l : k)] += add;
                }
                double* __restrict h = H + k * p + nt;
                for (index_t j = 0; j < nd; ++j) h[j] += vx * zr[j];
                H[k * p + c] += vx;
            }
        }
    }
    if (H && nt && centred) {
        // centred in the algebra: a = sum v x of every thin column sits in its constant column
        const double* mt = z.mean.data();
        std::vector<double> a(static_cast<size_t>(nt)), u(static_cast<size_t>(nt));
        for (index_t k = 0; k < nt; ++k) {
            a[k] = H[k * p + c];
            u[k] = a[k] - 0.5 * W * mt[k];  // sum v x x' - u m' - m u' is the centred sum
        }
        for (index_t k = 0; k < nt; ++k) {
            double* h = H + k * p;
            for (index_t l = k; l < nt; ++l) h[l] -= u[k] * mt[l] + mt[k] * u[l];
            for (index_t j = 0; j < nd; ++j) h[nt + j] -= mt[k] * H[(nt + j) * p + c];
            h[c] = a[k] - W * mt[k];
        }
    }
    g[c] = rs;
    for (index_t j = 0; j < p; ++j) {
        if (H) H[j * p + j] += R[j];
        g[j] -= R[j] * b[j];
    }
}

// Thin places no row holds two of, in ascending order (the values of one text column are such places): each place
// joins, from the last place to the first (the places most rows hold first), where none of its rows holds a place
// already in. Of two text columns, the one whose commonest value is commoner then joins whole and leaves the other
// out, where the rarest values of both would join first and shut out the common values of both: the most places
// eliminated, the smallest system left. In the thin columns' own units (not centred) the Hessian's block of these
// places is diagonal.
inline std::vector<index_t> lone_places(const Design& z) {
    const index_t m = z.m, nt = z.nt;
    std::vector<index_t> start(static_cast<size_t>(nt + 1), 0), rows(z.col.size());
    for (index_t x = 0; x < z.ptr[m]; ++x) ++start[z.col[x] + 1];
    for (index_t k = 0; k < nt; ++k) start[k + 1] += start[k];
    std::vector<index_t> next(start.begin(), start.end() - 1);
    for (index_t i = 0; i < m; ++i)
        for (index_t x = z.ptr[i]; x < z.ptr[i + 1]; ++x) rows[next[z.col[x]]++] = i;
    std::vector<char> held(static_cast<size_t>(m > 0 ? m : 1), 0);  // rows holding a place taken
    std::vector<index_t> lone;
    for (index_t k = nt - 1; k >= 0; --k) {
        bool free = true;
        for (index_t x = start[k]; x < start[k + 1] && free; ++x) free = !held[rows[x]];
        if (!free) continue;
        lone.push_back(k);
        for (index_t x = start[k]; x < start[k + 1]; ++x) held[rows[x]] = 1;
    }
    std::reverse(lone.begin(), lone.end());
    return lone;
}

// Solves H s = g (H: the upper triangle of a p x p row-major array whose block of the lone places is diagonal) by
// eliminating the lone places: the Schur complement C = F - E' D^-1 E of the rest (D the diagonal block, E the lone
// places' rows of the rest, F the rest's own block) is factored by cholesky_upper, s_rest = C^-1 (g_rest - E' D^-1
// g_lone), s_lone = D^-1 (g_lone - E s_rest). False where C (or D) is not positive definite.
struct Schur {
    index_t p = 0, nl = 0, r = 0;
    std::vector<char> lone;    // every place: lone or not
    std::vector<index_t> pos;  // every place's index among the lone places or among the rest (both ascending)
    std::vector<index_t> places, nz;
    std::vector<index_t> enz, enz_ptr;  // the places of the rest where each lone place's row of E is not zero
    std::vector<double> D, E, C, f;
    std::vector<double> rest_sums;  // every thin place of the rest: its sums with the dense places and the constant
    // the design's entries of the lone places, place by place (each place's rows ascending), with what their sums
    // read of their rows, side by side (see group_lone_entries)
    std::vector<index_t> lone_ptr, lone_row, pair_ptr, pair_pos;
    std::vector<double> lone_val, lone_zd, pair_val;
    std::vector<char> pair_first;

    Schur(index_t p_, const std::vector<index_t>& lone_places) : p(p_), lone(static_cast<size_t>(p_), 0) {
        for (index_t k : lone_places) lone[k] = 1;
        pos.resize(static_cast<size_t>(p));
        for (index_t j = 0; j < p; ++j) {
            pos[j] = lone[j] ? nl++ : r++;
            places.push_back(j);
        }
        std::stable_partition(places.begin(), places.end(), [&](index_t j) { return lone[j] != 0; });
        D.resize(static_cast<size_t>(nl));
        E.resize(static_cast<size_t>(nl * r));
        C.resize(static_cast<size_t>(r * r));
        f.resize(static_cast<size_t>(r));
        nz.resize(static_cast<size_t>(r));
    }

    bool solve(const double* H, const Lapack& lapack, const double* g, double* s) {
        if (!factor(H, lapack)) return false;
        solve_factored(g, s);
        return true;
    }

    // D, E and the upper Cholesky factor of C (in C) from H's upper triangle; false where C (or D) is not positive
    // definite.
    bool factor(const double* H, const Lapack& lapack) {
        // the blocks, reading H's upper triangle row by row
        for (index_t u = 0; u < p; ++u) {
            const double* hu = H + u * p;
            if (lone[u]) {
                double* ei = E.data() + pos[u] * r;
                D[pos[u]] = hu[u];
                for (index_t v = u + 1; v < p; ++v)
                    if (!lone[v]) ei[pos[v]] = hu[v];
            } else {
                const index_t a = pos[u];
                double* ca = C.data() + a * r;
                for (index_t v = u; v < p; ++v) {
                    if (lone[v])
                        E[pos[v] * r + a] = hu[v];
                    else
                        ca[pos[v]] = hu[v];
                }
            }
        }
        return eliminate(lapack);
    }

    // The entries of every lone place of the design z, place by place, each place's in the order of its rows:
    // entry at = lone_ptr[i] .. lone_ptr[i + 1] of lone place i has its row lone_row[at], its value lone_val[at], the
    // row's dense values lone_zd[at * nd ..] and the row's other thin places of the rest pair_ptr[at] ..
    // pair_ptr[at + 1] (their places among the rest pair_pos, values pair_val, and whether each comes first in the
    // row pair_first), in the row's order.
    void group_lone_entries(const Design& z) {
        const index_t nd = z.nd;
        lone_ptr.assign(static_cast<size_t>(nl + 1), 0);
        const index_t entries = z.ptr[z.m];
        for (index_t x = 0; x < entries; ++x)
            if (lone[z.col[x]]) ++lone_ptr[pos[z.col[x]] + 1];
        for (index_t i = 0; i < nl; ++i) lone_ptr[i + 1] += lone_ptr[i];
        const size_t count = static_cast<size_t>(lone_ptr[nl]);
        std::vector<index_t> at_of(count), next(lone_ptr.begin(), lone_ptr.end() - 1);
        lone_row.resize(count);
        lone_val.resize(count);
        lone_zd.resize(count * static_cast<size_t>(nd));
        for (index_t row = 0; row < z.m; ++row)
            for (index_t x = z.ptr[row]; x < z.ptr[row + 1]; ++x) {
                if (!lone[z.col[x]]) continue;
                const index_t at = next[pos[z.col[x]]]++;
                at_of[at] = x;
                lone_row[at] = row;
                lone_val[at] = z.val[x];
                std::copy(z.zd.begin() + row * nd, z.zd.begin() + (row + 1) * nd, lone_zd.begin() + at * nd);
            }
        pair_ptr.assign(1, 0);
        pair_pos.clear();
        pair_val.clear();
        pair_first.clear();
        for (size_t at = 0; at < count; ++at) {
            const index_t x = at_of[at], row = lone_row[at];
            for (index_t y = z.ptr[row]; y < z.ptr[row + 1]; ++y) {
                if (y == x || lone[z.col[y]]) continue;
                pair_pos.push_back(pos[z.col[y]]);
                pair_val.push_back(z.val[y]);
                pair_first.push_back(y < x);
            }
            pair_ptr.push_back(static_cast<index_t>(pair_pos.size()));
        }
    }

    // factor(H) of the uncentred Hessian of the design z (row weights v, ridge R; see hessian), its blocks summed
    // from the rows straight into D, E and C: the same sums in the same order, without the whole p x p matrix.
    // Every call reads the same design (its lone places' entries are grouped at the first).
    bool factor_rows(const Design& z, const double* v, const double* R, const Lapack& lapack) {
        const index_t m = z.m, nd = z.nd, rd = r - nd - 1;
        if (lone_ptr.empty()) group_lone_entries(z);
        std::fill(D.begin(), D.end(), 0.0);
        std::fill(E.begin(), E.end(), 0.0);
        std::fill(C.begin(), C.end(), 0.0);
        const double* Z = z.zd.data();
        dense_gram(z, v, C.data() + rd * r + rd, r);
        // the rest's thin places, row by row: a place's sums with the dense places and the constant, and its own
        // square, go side by side, a few cache lines for every place, and into C once every row is read
        const index_t w1 = nd + 1, w2 = nd + 2;
        rest_sums.assign(static_cast<size_t>(rd * w2), 0.0);
        for (index_t row = 0; row < m; ++row) {
            const double* zr = Z + row * nd;
            const index_t e0 = z.ptr[row], e1 = z.ptr[row + 1];
            for (index_t x = e0; x < e1; ++x) {
                const index_t k = z.col[x];
                if (lone[k]) continue;
                const double vx = v[row] * z.val[x];
                const index_t a = pos[k];
                double* sa = rest_sums.data() + a * w2;
                sa[w1] += vx * z.val[x];
                for (index_t y = x + 1; y < e1; ++y) {
                    const index_t l = z.col[y];
                    if (lone[l]) continue;
                    const index_t b = pos[l];
                    if (b == a)  // the place again in the row
                        sa[w1] += vx * z.val[y];
                    else
                        C[(a < b ? a : b) * r + (a < b ? b : a)] += vx * z.val[y];
                }
                for (index_t j = 0; j < nd; ++j) sa[j] += vx * zr[j];
                sa[nd] += vx;
            }
        }
        // the lone places, place by place: each one's sums (D, its row of E) take its rows in their order, as row by
        // row, while the row of E stays in cache (a row's place of the rest falls anywhere in E), and read what they
        // need of the rows side by side
        for (index_t i = 0; i < nl; ++i) {
            double* __restrict ei = E.data() + i * r;
            double di = 0.0;
            for (index_t at = lone_ptr[i]; at < lone_ptr[i + 1]; ++at) {
                const double vr = v[lone_row[at]], xv = lone_val[at], vx = vr * xv;
                di += vx * xv;
                // each pair's product from its first entry on, as hessian
                for (index_t u = pair_ptr[at]; u < pair_ptr[at + 1]; ++u)
                    ei[pair_pos[u]] += pair_first[u] ? (vr * pair_val[u]) * xv : vx * pair_val[u];
                const double* zr = lone_zd.data() + at * nd;
                double* si = ei + rd;  // the dense places and the constant
                for (index_t j = 0; j < nd; ++j) si[j] += vx * zr[j];
                si[nd] += vx;
            }
            D[i] = di;
        }
        for (index_t a = 0; a < rd; ++a) {
            std::copy(rest_sums.begin() + a * w2, rest_sums.begin() + a * w2 + w1, C.begin() + a * r + rd);
            C[a * r + a] = rest_sums[a * w2 + w1];
        }
        for (index_t q = 0; q < p; ++q) {
            if (lone[q])
                D[pos[q]] += R[q];
            else
                C[pos[q] * r + pos[q]] += R[q];
        }
        return eliminate(lapack);
    }

    // C less every lone place's outer product (eliminate); false where a lone place's pivot is not positive.
    inline __attribute__((always_inline)) bool eliminate_rows() {
        enz.clear();
        enz_ptr.assign(1, 0);
        for (index_t i = 0; i < nl; ++i) {  // C less every lone place's outer product, over its row's entries
            const double di = D[i];
            if (!(di > 0.0) || !std::isfinite(di)) return false;
            const double* ei = E.data() + i * r;
            index_t n = 0;
            for (index_t a = 0; a < r; ++a)
                if (ei[a] != 0.0) nz[n++] = a;
            enz.insert(enz.end(), nz.begin(), nz.begin() + n);
            enz_ptr.push_back(static_cast<index_t>(enz.size()));
            // a row of many entries by whole runs of columns (its zeros take nothing off), others entry by entry
            const bool dense = n > 0 && 2 * n > r - nz[0];
            for (index_t x = 0; x < n; ++x) {
                const index_t a = nz[x];
                const double fa = ei[a] / di;
                double* __restrict ca = C.data() + a * r;
                if (dense) {
                    const double* __restrict eb = ei;
                    for (index_t b = a; b < r; ++b) ca[b] -= fa * eb[b];
                } else {
                    for (index_t y = x; y < n; ++y) ca[nz[y]] -= fa * ei[nz[y]];
                }
            }
        }
        return true;
    }

    // K, M and gl of inverse from Ci.
    inline __attribute__((always_inline)) void lone_block_rows(const std::vector<double>& Ci, std::vector<double>& K,
                                                               std::vector<double>& M, std::vector<double>& gl) {
        for (index_t i = 0; i < nl; ++i) {
            const double* ei = E.data() + i * r;
            double* ki = K.data() + i * r;
            double* __restrict mi = M.data() + i * r;
            for (index_t a = 0; a < r; ++a) {
                if (ei[a] == 0.0) continue;
                ki[a] = ei[a] / D[i];
                const double f = ki[a];
                const double* __restrict ca = Ci.data() + a * r;
                for (index_t b = 0; b < r; ++b) mi[b] += f * ca[b];
            }
            double sum = 0.0;
            for (index_t a = 0; a < r; ++a) sum += mi[a] * ki[a];
            gl[i] = 1.0 / D[i] + sum;
        }
    }

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // The same loops in 256-bit vectors: every value of C and M takes one product at a time, in the same order, and
    // the build fuses no product into a sum: the same bits as the baseline's 128-bit vectors.
    __attribute__((target("avx2"), flatten)) bool eliminate_rows_avx2() { return eliminate_rows(); }
    __attribute__((target("avx2"), flatten)) void lone_block_rows_avx2(const std::vector<double>& Ci,
                                                                       std::vector<double>& K, std::vector<double>& M,
                                                                       std::vector<double>& gl) {
        lone_block_rows(Ci, K, M, gl);
    }
#define VELTRANE_SCHUR_AVX2 1
#endif

    // C less every lone place's outer product and its factor.
    bool eliminate(const Lapack& lapack) {
#ifdef VELTRANE_SCHUR_AVX2
        const bool pivots = cpu_level() >= kCpuAvx2 ? eliminate_rows_avx2() : eliminate_rows();
#else
        const bool pivots = eliminate_rows();
#endif
        return pivots && cholesky_upper(C.data(), r, lapack);
    }

    // The blocks of H^-1 from the factor of the last `factor` (its C is spent): Ci = C^-1 (r x r, both triangles),
    // K = D^-1 E and M = K Ci (nl x r each; the block of the lone places and the rest is -M, the lone block
    // diag(1/D) + M K'), gl the lone block's diagonal.
    void inverse(const Lapack& lapack, std::vector<double>& Ci, std::vector<double>& K, std::vector<double>& M,
                 std::vector<double>& gl) {
        Ci.assign(static_cast<size_t>(r * r), 0.0);
        if (lapack.dpotri && r >= kLapackFrom && r <= 0x7fffffff) {
            char lower = 'L';
            int n = static_cast<int>(r), info = 0;
            lapack.dpotri(&lower, &n, C.data(), &n, &info);  // the upper triangle of C^-1 (a positive factor)
            for (index_t a = 0; a < r; ++a)
                for (index_t b = a; b < r; ++b) Ci[a * r + b] = Ci[b * r + a] = C[a * r + b];
        } else {
            upper_inverse(C.data(), r, lapack);  // C^-1 = V V' with V = U^-1 upper: row a of it, over b >= a, is
            for (index_t a = 0; a < r; ++a) {    // sum_k>=a V[a, k] V[b, k], the columns of V' in turn
                const double* va = C.data() + a * r;
                double* __restrict ca = Ci.data() + a * r;
                for (index_t k = a; k < r; ++k) {
                    const double f = va[k];
                    for (index_t b = a; b <= k; ++b) ca[b] += f * C[b * r + k];
                }
            }
            for (index_t a = 0; a < r; ++a)
                for (index_t b = a + 1; b < r; ++b) Ci[b * r + a] = Ci[a * r + b];
        }
        K.assign(static_cast<size_t>(nl * r), 0.0);
        M.assign(K.size(), 0.0);
        gl.assign(static_cast<size_t>(nl), 0.0);
#ifdef VELTRANE_SCHUR_AVX2
        if (cpu_level() >= kCpuAvx2) return lone_block_rows_avx2(Ci, K, M, gl);
#endif
        lone_block_rows(Ci, K, M, gl);
    }

    // s = H^-1 g by the factor of the last `factor`: E read at its entries that are not zero (a zero entry takes
    // nothing off).
    void solve_factored(const double* g, double* s) {
        for (index_t a = 0; a < r; ++a) f[a] = g[places[nl + a]];
        for (index_t i = 0; i < nl; ++i) {
            const double q = g[places[i]] / D[i];
            const double* __restrict ei = E.data() + i * r;
            for (index_t x = enz_ptr[i]; x < enz_ptr[i + 1]; ++x) f[enz[x]] -= ei[enz[x]] * q;
        }
        factor_solve(C.data(), r, f.data());
        for (index_t a = 0; a < r; ++a) s[places[nl + a]] = f[a];
        for (index_t i = 0; i < nl; ++i) {
            const double* ei = E.data() + i * r;
            double t = g[places[i]];
            for (index_t x = enz_ptr[i]; x < enz_ptr[i + 1]; ++x) t -= ei[enz[x]] * f[enz[x]];
            s[places[i]] = t / D[i];
        }
    }
};

// Lone places fewer than this leave the Newton steps to the factor of the whole Hessian: eliminating them saves
// less than it costs.
constexpr index_t kLoneFrom = 48;

// The most Newton steps of a fit that eliminates its lone places (the values of a text column of many values). The
// steps after the first few mostly move the coefficients of values that few of the pilot's rows hold, toward a fit
// of those rows alone that the chunk's other rows of the same values do not bear out: the scores then stand further
// from those of a pilot of every row, not nearer, and each step costs an elimination and a factor of the rest.
constexpr int kLoneSteps = 4;

// The Newton steps (see above): beta (p), H (p x p, both triangles) and its upper Cholesky factor U (p x p) at beta;
// the number of steps taken, or -1 where the last H has no factor. Where many thin places are lone (lone_places),
// every step solves its system in the thin columns' own units by eliminating them (Schur; the same step, to
// rounding, as the centred system's) and the whole centred Hessian is factored once, at the coefficients returned.
//
// A fit that eliminates takes at most kLoneSteps steps, whatever max_steps allows.
//
// With `kept` (rows of many lone places): the elimination's factor of the Hessian at beta in the thin columns' own
// units is moved into *kept and U is not written (the caller reads H^-1 off its blocks); H is the centred Hessian
// only where `want_H`, and not written otherwise. H and U need not be zeroed: what is read of them is written
// first.
inline int newton(const Design& z, const double* t, const double* pw, double ridge, int max_steps,
                  const Lapack& lapack, double* beta, double* H, double* U, Schur* kept = nullptr,
                  bool want_H = true) {
    const index_t m = z.m, p = z.width(), c = p - 1;
    const size_t rows = static_cast<size_t>(m > 0 ? m : 1);
    std::vector<double> R(static_cast<size_t>(p), ridge), g(p), s(p), trial(p), eta(rows), e(rows), v(rows), r(rows);
    R[c] = 0.0;
    double pos = 0.0, all = 0.0;
    for (index_t i = 0; i < m; ++i) {
        all += pw[i];
        pos += t[i] == 1.0 ? pw[i] : 0.0;
    }
    const double share = pos / all;
    std::fill(beta, beta + p, 0.0);
    beta[c] = std::log(share / (1.0 - share));  // the fit of the constant alone
    double current = penalised_loss(z, t, pw, R.data(), beta, eta.data(), e.data());
    int steps = 0;
    bool factored = false;
    std::vector<index_t> lone = z.nt >= kLoneFrom ? lone_places(z) : std::vector<index_t>();
    const bool eliminate = static_cast<index_t>(lone.size()) >= kLoneFrom;
    if (eliminate && max_steps > kLoneSteps) max_steps = kLoneSteps;
    Schur schur(eliminate ? p : 0, eliminate ? lone : std::vector<index_t>());
    bool at_beta = false;  // the elimination's factor is that of the Hessian at beta
    for (int it = 0;; ++it) {
        at_beta = false;
        hessian(z, t, pw, R.data(), beta, eta.data(), e.data(), eliminate ? nullptr : H, g.data(), v.data(),
                r.data(), !eliminate);
        if (eliminate) {
            if (it >= max_steps) break;
            if (!schur.factor_rows(z, v.data(), R.data(), lapack)) break;
            at_beta = true;
            schur.solve_factored(g.data(), s.data());
        } else {
            std::copy(H, H + p * p, U);
            factored = cholesky_upper(U, p, lapack);
            if (!factored || it >= max_steps) break;
            std::copy(g.begin(), g.end(), s.begin());
            factor_solve(U, p, s.data());
        }
        double gain = 0.0;  // twice the step's predicted gain
        for (index_t j = 0; j < p; ++j) gain += g[j] * s[j];
        if (!(gain > 2e-10 * (1.0 + std::fabs(current)))) break;
        if (eliminate) {
            double shift = 0.0;  // the constant's step in the centred units
            for (index_t k = 0; k < z.nt; ++k) shift += z.mean[k] * s[k];
            s[c] += shift;
        }
        bool lowered = false;
        double loss = 0.0;
        for (int h = 0; h < 30; ++h) {
            for (index_t j = 0; j < p; ++j) trial[j] = beta[j] + s[j];
            loss = penalised_loss(z, t, pw, R.data(), trial.data(), eta.data(), e.data());
            if (loss <= current) {
                lowered = true;
                break;
            }
            for (index_t j = 0; j < p; ++j) s[j] = s[j] / 2;
        }
        if (!lowered) break;  // H and U (without elimination) are those at beta
        std::copy(trial.begin(), trial.end(), beta);
        at_beta = false;
        current = loss;
        ++steps;
    }
    if (eliminate && kept) {  // the factor in the thin columns' own units at beta, and the centred Hessian
        // where the last factor is not that at beta, the loop ended (at its step limit, or at a failed factor) on a
        // pass that took the rows' weights v at beta
        if (!at_beta) at_beta = schur.factor_rows(z, v.data(), R.data(), lapack);
        factored = at_beta;
        if (want_H) {
            penalised_loss(z, t, pw, R.data(), beta, eta.data(), e.data());
            hessian(z, t, pw, R.data(), beta, eta.data(), e.data(), H, g.data(), v.data(), r.data());
        }
        *kept = std::move(schur);
    } else if (eliminate) {  // the centred Hessian at beta and its factor
        penalised_loss(z, t, pw, R.data(), beta, eta.data(), e.data());
        hessian(z, t, pw, R.data(), beta, eta.data(), e.data(), H, g.data(), v.data(), r.data());
        std::copy(H, H + p * p, U);
        factored = cholesky_upper(U, p, lapack);
    }
    if (!(eliminate && kept && !want_H))  // H written
        for (index_t a = 0; a < p; ++a)
            for (index_t b = a + 1; b < p; ++b) H[b * p + a] = H[a * p + b];  // exactly symmetric
    return factored ? steps : -1;
}

// The design of dense rows z (m x d1, row-major, the constant last) taken as they are.
inline void design_of(const double* z, index_t m, index_t d1, Design& out) {
    out.m = m;
    out.nt = 0;
    out.nd = d1 - 1;
    out.ptr.assign(static_cast<size_t>(m + 1), 0);
    out.zd.resize(static_cast<size_t>(m * out.nd));
    out.zt.resize(out.zd.size());
    for (index_t i = 0; i < m; ++i)
        for (index_t j = 0; j < out.nd; ++j) {
            out.zd[i * out.nd + j] = z[i * d1 + j];
            out.zt[j * m + i] = z[i * d1 + j];
        }
}

// Standardised deviation of a column of weighted variance var and mean mu: 1 where it is below 1e-12 max(1, |mu|)
// (a column constant in the pilot keeps its own units).
inline double deviation(double var, double mu) {
    const double s = std::sqrt(var > 0 ? var : 0.0);
    const double a = std::fabs(mu);
    return s > 1e-12 * (a > 1 ? a : 1.0) ? s : 1.0;
}

// The pilot's rows rows[0..m) of the dense X (n x d), standardised by their weighted mean mu and deviation sd
// (weights pw), into the design (every column dense, in order).
template <class T>
void design_dense(const Matrix<T>& X, const std::int64_t* rows, index_t m, const double* pw, double* mu, double* sd,
                  Design& out) {
    const index_t d = X.d;
    out.m = m;
    out.nt = 0;
    out.nd = d;
    out.ptr.assign(static_cast<size_t>(m + 1), 0);
    out.zd.resize(static_cast<size_t>(m * d));
    out.zt.resize(out.zd.size());
    double total = 0.0;
    for (index_t i = 0; i < m; ++i) total += pw[i];
    for (index_t k = 0; k < d; ++k) mu[k] = 0.0, sd[k] = 0.0;
    // the rows lie far apart (a few thousand of a chunk's rows, each on a page of its own): the rows kAhead on are
    // asked for while a row is read, so that their fetches from memory overlap
    constexpr index_t kAhead = 16;
    const index_t span = d * index_t(sizeof(T));  // a row's bytes, where its values are contiguous
    for (index_t i = 0; i < m; ++i) {
        const T* row = X.row(rows[i]);
        if (i + kAhead < m && X.s1 == 1 && span > 0) {
            const char* next = reinterpret_cast<const char*>(X.row(rows[i + kAhead]));
            for (index_t b = 0; b < span; b += 64) __builtin_prefetch(next + b);
            __builtin_prefetch(next + span - 1);  // the row's last line, where it starts within a line
        }
        double* zr = out.zd.data() + i * d;
        for (index_t k = 0; k < d; ++k) {
            zr[k] = double(row[k * X.s1]);
            mu[k] += pw[i] * zr[k];
        }
    }
    for (index_t k = 0; k < d; ++k) mu[k] /= total;
    for (index_t i = 0; i < m; ++i) {
        const double* zr = out.zd.data() + i * d;
        for (index_t k = 0; k < d; ++k) {
            const double e = zr[k] - mu[k];
            sd[k] += pw[i] * (e * e);
        }
    }
    for (index_t k = 0; k < d; ++k) sd[k] = deviation(sd[k] / total, mu[k]);
    for (index_t i = 0; i < m; ++i) {
        double* zr = out.zd.data() + i * d;
        for (index_t k = 0; k < d; ++k) {
            zr[k] = (zr[k] - mu[k]) / sd[k];
            out.zt[k * m + i] = zr[k];
        }
    }
}

// The pilot's rows rows[0..m) of the CSR matrix (d columns) into the design: every column's weighted mean mu and
// deviation sd (its unstored zeros at once), the columns of few entries thin and the others dense; order[q] is the
// column at place q of the coefficients (thin columns by ascending count of entries, then the dense ones, each in
// column order) and place[k] the place of column k.
template <class T, class I>
void design_csr(const T* data, const I* indices, const I* indptr, index_t d, const std::int64_t* rows, index_t m,
                const double* pw, double* mu, double* sd, std::vector<index_t>& order, std::vector<index_t>& place,
                Design& out) {
    // the drawn rows' entries gathered once (they lie anywhere in the rows), then read in order; the rows kAhead on
    // are asked for while a row is read (their bounds, then their entries), so that their fetches overlap
    constexpr index_t kAhead = 16;
    std::vector<index_t> ptr(static_cast<size_t>(m + 1), 0);
    for (index_t i = 0; i < m; ++i) {
        if (i + kAhead < m) __builtin_prefetch(indptr + rows[i + kAhead]);
        ptr[i + 1] = ptr[i] + (index_t(indptr[rows[i] + 1]) - index_t(indptr[rows[i]]));
    }
    std::vector<index_t> col(static_cast<size_t>(ptr[m]));
    std::vector<double> val(col.size());
    for (index_t i = 0; i < m; ++i) {
        const index_t e0 = index_t(indptr[rows[i]]);
        if (i + kAhead < m) {
            const index_t a0 = index_t(indptr[rows[i + kAhead]]), a1 = index_t(indptr[rows[i + kAhead] + 1]);
            if (a1 > a0) {
                __builtin_prefetch(data + a0);
                __builtin_prefetch(data + a1 - 1);
                __builtin_prefetch(indices + a0);
                __builtin_prefetch(indices + a1 - 1);
            }
        }
        for (index_t e = 0; e < ptr[i + 1] - ptr[i]; ++e) {
            col[ptr[i] + e] = index_t(indices[e0 + e]);
            val[ptr[i] + e] = double(data[e0 + e]);
        }
    }
    double total = 0.0;
    for (index_t i = 0; i < m; ++i) total += pw[i];
    std::vector<index_t> count(static_cast<size_t>(d), 0);
    std::vector<double> stored(static_cast<size_t>(d), 0.0), var(static_cast<size_t>(d), 0.0);
    for (index_t k = 0; k < d; ++k) mu[k] = 0.0;
    for (index_t i = 0; i < m; ++i)
        for (index_t e = ptr[i]; e < ptr[i + 1]; ++e) {
            const index_t k = col[e];
            ++count[k];
            stored[k] += pw[i];
            mu[k] += pw[i] * val[e];
        }
    for (index_t k = 0; k < d; ++k) mu[k] /= total;
    for (index_t i = 0; i < m; ++i)
        for (index_t e = ptr[i]; e < ptr[i + 1]; ++e) {
            const index_t k = col[e];
            const double dev = val[e] - mu[k];
            var[k] += pw[i] * (dev * dev);
        }
    for (index_t k = 0; k < d; ++k) sd[k] = deviation((var[k] + mu[k] * mu[k] * (total - stored[k])) / total, mu[k]);
    order.clear();
    for (index_t k = 0; k < d; ++k)
        if (count[k] * 2 <= m) order.push_back(k);
    const index_t nt = static_cast<index_t>(order.size());
    std::stable_sort(order.begin(), order.end(), [&](index_t a, index_t b) { return count[a] < count[b]; });
    for (index_t k = 0; k < d; ++k)
        if (count[k] * 2 > m) order.push_back(k);
    place.assign(static_cast<size_t>(d), 0);
    for (index_t q = 0; q < d; ++q) place[order[q]] = q;
    out.m = m;
    out.nt = nt;
    out.nd = d - nt;
    const index_t nd = out.nd;
    out.mean.resize(static_cast<size_t>(nt));
    for (index_t q = 0; q < nt; ++q) out.mean[q] = mu[order[q]] / sd[order[q]];
    out.zd.resize(static_cast<size_t>(m * nd));
    out.zt.resize(out.zd.size());
    out.ptr.assign(1, 0);
    out.col.clear();
    out.val.clear();
    out.col.reserve(col.size());
    out.val.reserve(col.size());
    std::vector<double> fill(static_cast<size_t>(nd));  // a dense column's value where a row stores none
    for (index_t j = 0; j < nd; ++j) fill[j] = (0.0 - mu[order[nt + j]]) / sd[order[nt + j]];
    for (index_t i = 0; i < m; ++i) {
        double* zr = out.zd.data() + i * nd;
        std::copy(fill.begin(), fill.end(), zr);
        for (index_t e = ptr[i]; e < ptr[i + 1]; ++e) {
            const index_t k = col[e], q = place[k];
            if (q >= nt) {
                zr[q - nt] = (val[e] - mu[k]) / sd[k];
            } else {
                out.col.push_back(q);
                out.val.push_back(val[e] / sd[k]);
            }
        }
        out.ptr.push_back(static_cast<index_t>(out.col.size()));
        for (index_t j = 0; j < nd; ++j) out.zt[j * m + i] = zr[j];
    }
}

}  // namespace pilot_detail

}  // namespace veltrane
