// The pilot's pass over rows of compressed sparse form whose fit eliminated its lone places (pilot_fit.hpp: the
// values of a text column, which no row holds two of): every row's quadratic form y' H^-1 y read off the blocks of
// H^-1 that the elimination gives, where y is the row in the fit's own units (thin columns x / sd, dense columns
// (x - mu) / sd, the constant 1) and H the penalised Hessian in the same units. With H^-1 = [[diag(1/D) + M K',
// -M], [-M', Ci]] (the lone places first, the rest after), a row of lone entries L, other thin entries T and the
// dense columns and constant yD costs its entries' pairs and the dense block:
//     q = sum_L y_i^2 gl_i + 2 sum_{i < j in L} y_i y_j M_i.K_j - 2 sum_L y_i (M_i[T].y_T + M_i[D].yD)
//         + y_T' Ci_TT y_T + 2 y_T' Ci_TD yD + yD' Ci_DD yD,
// not the width of the rows: a row of two one-hot columns and ten numbers reads some ninety entries of the blocks
// however many values the columns have. The linear predictor is that of the fit's design (the constant shifted by
// the thin columns' means). Every row is summed in one order with plain products and sums (the vector build runs the
// same loops), so that every CPU gives the same bits; a quadratic form rounded below zero counts as zero.
#pragma once
#include <algorithm>
#include <cmath>
#include <vector>

#include "veltrane/pilot_fit.hpp"
#include "veltrane/pilot_pass.hpp"

namespace veltrane {

namespace pilot_detail {

// The blocks of H^-1 and the maps of places the pass reads, from the elimination `schur` of a design of nt thin
// places and nd dense ones (place order: thin, dense, constant).
struct LoneBlocks {
    index_t p = 0, nt = 0, nd = 0, r = 0, rd = 0;  // rd: the rest index of the first dense place
    std::vector<index_t> slot;                     // every place: its lone index (>= 0) or -1 - its rest index
    std::vector<double> Ci, K, M, gl;
    // what a row of one entry of a thin column reads, side by side in records of nd + 2 (a few cache lines): for
    // every rest place Ci[a, dense places and constant] then Ci[a, a]; for every lone place M[i, the same] then gl[i]
    std::vector<double> rest_rec, lone_rec;

    LoneBlocks(Schur& schur, index_t nt_, index_t nd_, const Lapack& lapack)
        : p(schur.p), nt(nt_), nd(nd_), r(schur.r), rd(schur.r - nd_ - 1), slot(static_cast<size_t>(schur.p)) {
        for (index_t q = 0; q < p; ++q) slot[q] = schur.lone[q] ? schur.pos[q] : -1 - schur.pos[q];
        schur.inverse(lapack, Ci, K, M, gl);
        const index_t nD = nd + 1, w = nD + 1;
        rest_rec.resize(static_cast<size_t>(r * w));
        lone_rec.resize(static_cast<size_t>(schur.nl * w));
        for (index_t a = 0; a < r; ++a) {
            std::copy(Ci.begin() + a * r + rd, Ci.begin() + a * r + r, rest_rec.begin() + a * w);
            rest_rec[a * w + nD] = Ci[a * r + a];
        }
        for (index_t i = 0; i < schur.nl; ++i) {
            std::copy(M.begin() + i * r + rd, M.begin() + i * r + r, lone_rec.begin() + i * w);
            lone_rec[i * w + nD] = gl[i];
        }
    }
};

// a . b over n values, summed in four lanes (then lane by lane, then the tail), the same order on every CPU
inline double lane_dot(const double* a, const double* b, index_t n) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    index_t j = 0;
    for (; j + 4 <= n; j += 4)
        for (index_t l = 0; l < 4; ++l) s[l] += a[j + l] * b[j + l];
    double t = (s[0] + s[1]) + (s[2] + s[3]);
    for (; j < n; ++j) t += a[j] * b[j];
    return t;
}

// Scores of the n CSR rows (d features; pos[k] the place of feature k; mu, sd every feature's standardisation) by
// the fit's coefficients b (places' order, centred: the constant's coefficient that of the centred thin columns,
// whose means are `mean`) and the blocks of its H^-1: misfit, leverage and their totals as pilot_scores writes them.
typedef double v4 __attribute__((vector_size(32)));
typedef double v4u __attribute__((vector_size(32), aligned(8), may_alias));  // read and written anywhere

// u = R y for the nD columns of R (column c at R + c * nP, nP = 4 NB outputs): the NB vectors of outputs summed
// side by side, each over the columns in ascending order (the same sums as one vector after another), so that no
// vector waits on the last one's sum.
template <int NB>
inline __attribute__((always_inline)) void r_times(const double* R, index_t nP, index_t nD, const double* y,
                                                   double* u) {
    v4 s[NB];
    for (int b = 0; b < NB; ++b) s[b] = v4{0.0, 0.0, 0.0, 0.0};
    for (index_t c = 0; c < nD; ++c) {
        const double* rc = R + c * nP;
        const double yc = y[c];
        for (int b = 0; b < NB; ++b) s[b] += *reinterpret_cast<const v4u*>(rc + 4 * b) * yc;
    }
    for (int b = 0; b < NB; ++b) *reinterpret_cast<v4u*>(u + 4 * b) = s[b];
}

template <int Bytes, int Level, class T, class I, class C>
void scores_csr_lone_impl(const T* data, const I* indices, const I* indptr, index_t n, const index_t* pos,
                     const double* mu, const double* sd, const std::vector<index_t>& order, const double* mean,
                     const LoneBlocks& blk, const double* b, const double* w, const C* t, double* misfit,
                     double* leverage, double* totals) {
    const index_t nt = blk.nt, nd = blk.nd, r = blk.r, rd = blk.rd, nD = nd + 1;
    double shift = b[nt + nd];
    for (index_t q = 0; q < nt; ++q) shift -= mean[q] * b[q];
    // the dense block's quadratic form as the squares of R yD, R'R = Ci_DD (column c of R's upper triangle at
    // R[c * nD ..]); its own quadratic form where it has no factor (rounding)
    std::vector<double> dfill(static_cast<size_t>(nD)), R(static_cast<size_t>(nD * nD));
    std::vector<double> inv(static_cast<size_t>(nd > 0 ? nd : 1)), dmu(inv.size());
    for (index_t j = 0; j < nd; ++j) {
        const index_t f = order[nt + j];
        inv[j] = 1.0 / sd[f];
        dmu[j] = mu[f];
        dfill[j] = (0.0 - mu[f]) * inv[j];
    }
    dfill[nd] = 1.0;
    std::vector<double> Ub(static_cast<size_t>(nD * nD)), isd(order.size());
    for (size_t k = 0; k < isd.size(); ++k) isd[k] = 1.0 / sd[k];
    for (index_t a = 0; a < nD; ++a)
        for (index_t c = 0; c < nD; ++c) Ub[a * nD + c] = blk.Ci[(rd + a) * r + rd + c];
    const bool factored = cholesky_upper(Ub.data(), nD, Lapack());
    for (index_t a = 0; a < nD; ++a)
        for (index_t c = 0; c < nD; ++c)
            R[c * nD + a] = factored ? (c >= a ? Ub[a * nD + c] : 0.0) : blk.Ci[(rd + a) * r + rd + c];
    // R's columns again, each padded with zeros to whole vectors of four (R yD by vectors of its rows: every u[a]
    // summed over c in order, as one value at a time would)
    const index_t nP = (nD + 3) / 4 * 4;
    std::vector<double> Rp(static_cast<size_t>(nD * nP), 0.0);
    for (index_t c = 0; c < nD; ++c) std::copy(R.begin() + c * nD, R.begin() + (c + 1) * nD, Rp.begin() + c * nP);
    constexpr index_t kFew = 16;
    index_t li[kFew], ti[kFew];
    double lv[kFew], tv[kFew];
    std::vector<index_t> li_more, ti_more;
    std::vector<double> lv_more, tv_more;
    double yD[64], u[64];
    std::vector<double> yD_more, u_more;
    double* y = yD;
    double* uu = u;
    if (nP > 64) {
        yD_more.resize(static_cast<size_t>(nD));
        u_more.resize(static_cast<size_t>(nP));
        y = yD_more.data();
        uu = u_more.data();
    }
    BlockFinish<Bytes, Level> fin(w, misfit, leverage);
    for (index_t i = 0; i < n; ++i) {
        const index_t e0 = index_t(indptr[i]), e1 = index_t(indptr[i + 1]);
        index_t* L = li;
        index_t* Tt = ti;
        double* Lv = lv;
        double* Tv = tv;
        if (e1 - e0 > kFew) {  // rows of many thin entries
            li_more.resize(static_cast<size_t>(e1 - e0));
            ti_more.resize(li_more.size());
            lv_more.resize(li_more.size());
            tv_more.resize(li_more.size());
            L = li_more.data(), Tt = ti_more.data(), Lv = lv_more.data(), Tv = tv_more.data();
        }
        index_t nL = 0, nT = 0;
        for (index_t j = 0; j < nD; ++j) y[j] = dfill[j];
        double eta = shift;
        for (index_t e = e0; e < e1; ++e) {
            const index_t k = index_t(indices[e]), q = pos[k];
            if (q >= nt) {
                y[q - nt] = (double(data[e]) - dmu[q - nt]) * inv[q - nt];
                continue;
            }
            const double v = double(data[e]) * isd[k];
            eta += v * b[q];
            const index_t s = blk.slot[q];
            if (s >= 0) {
                L[nL] = s;
                Lv[nL++] = v;
            } else {
                Tt[nT] = -1 - s;
                Tv[nT++] = v;
            }
        }
        for (index_t j = 0; j < nd; ++j) eta += y[j] * b[nt + j];
        double q = 0.0;
        if (factored) {  // every column of R whole (its zeros below the diagonal add nothing): loops of one length
            switch (nP / 4) {  // up to 16 outputs, every vector of them summed side by side over the columns
                case 1: r_times<1>(Rp.data(), nP, nD, y, uu); break;
                case 2: r_times<2>(Rp.data(), nP, nD, y, uu); break;
                case 3: r_times<3>(Rp.data(), nP, nD, y, uu); break;
                case 4: r_times<4>(Rp.data(), nP, nD, y, uu); break;
                default:
                    for (index_t a = 0; a < nP; a += 4) {  // the sums in registers, not through memory
                        v4 s = {0.0, 0.0, 0.0, 0.0};
                        const double* rc = Rp.data() + a;
                        for (index_t c = 0; c < nD; ++c) s += *reinterpret_cast<const v4u*>(rc + c * nP) * y[c];
                        *reinterpret_cast<v4u*>(uu + a) = s;
                    }
            }
            q = lane_dot(uu, uu, nD);
        } else {
            for (index_t a = 0; a < nD; ++a) {
                const double* ca = R.data() + a * nD;
                double cross = 0.0;
                for (index_t c = a + 1; c < nD; ++c) cross += ca[c] * y[c];
                q += y[a] * (ca[a] * y[a] + 2.0 * cross);
            }
        }
        // the other thin entries: their own pairs and their cross terms with the dense block
        for (index_t x = 0; x < nT; ++x) {
            const double* rec = blk.rest_rec.data() + Tt[x] * (nD + 1);
            double cross = lane_dot(rec, y, nD);
            if (x + 1 < nT) {
                const double* ca = blk.Ci.data() + Tt[x] * r;
                for (index_t z = x + 1; z < nT; ++z) cross += ca[Tt[z]] * Tv[z];
            }
            q += Tv[x] * (rec[nD] * Tv[x] + 2.0 * cross);
        }
        // the lone entries: their diagonal, their pairs (rows the pilot's sample did not show) and their cross
        // terms with the rest
        for (index_t x = 0; x < nL; ++x) {
            const double* mi = blk.M.data() + L[x] * r;
            const double* rec = blk.lone_rec.data() + L[x] * (nD + 1);
            double cross = lane_dot(rec, y, nD);
            for (index_t z = 0; z < nT; ++z) cross += mi[Tt[z]] * Tv[z];
            double pair = 0.0;
            for (index_t z = x + 1; z < nL; ++z) {
                const double* kj = blk.K.data() + L[z] * r;
                pair += lane_dot(mi, kj, r) * Lv[z];
            }
            q += Lv[x] * (rec[nD] * Lv[x] + 2.0 * (pair - cross));
        }
        fin.add(i, q > 0.0 ? q : 0.0, eta, t);
    }
    fin.finish(totals);
}

#ifdef VELTRANE_PILOT_DISPATCH
// The same loops in 256-bit vectors: no fused products but the exponentials' (the build contracts none), lanes
// summed as above, so the same bits as the baseline's.
template <class T, class I, class C>
__attribute__((target("avx2,fma"), flatten)) void scores_csr_lone_avx2(
    const T* data, const I* indices, const I* indptr, index_t n, const index_t* pos, const double* mu,
    const double* sd, const std::vector<index_t>& order, const double* mean, const LoneBlocks& blk, const double* b,
    const double* w, const C* t, double* misfit, double* leverage, double* totals) {
    scores_csr_lone_impl<32, kCpuAvx2>(data, indices, indptr, n, pos, mu, sd, order, mean, blk, b, w, t, misfit,
                                       leverage, totals);
}
#endif

template <class T, class I, class C>
void scores_csr_lone(const T* data, const I* indices, const I* indptr, index_t n, const index_t* pos,
                     const double* mu, const double* sd, const std::vector<index_t>& order, const double* mean,
                     const LoneBlocks& blk, const double* b, const double* w, const C* t, double* misfit,
                     double* leverage, double* totals) {
#ifdef VELTRANE_PILOT_DISPATCH
    if (cpu_level() >= kCpuAvx2)
        return scores_csr_lone_avx2(data, indices, indptr, n, pos, mu, sd, order, mean, blk, b, w, t, misfit,
                                    leverage, totals);
#endif
    scores_csr_lone_impl<16, kCpuScalar>(data, indices, indptr, n, pos, mu, sd, order, mean, blk, b, w, t, misfit,
                                         leverage, totals);
}

}  // namespace pilot_detail

}  // namespace veltrane
