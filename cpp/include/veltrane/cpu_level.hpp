// The instruction level of the kernels that choose their code by the processor (pilot.hpp, rowwise.hpp,
// kmeans.hpp, kmeans_pp.hpp, svm.hpp through kmeans.hpp): 0 the baseline x86-64 build, 1 AVX2 with FMA, 2 AVX-512
// (x86-64-v4).  Every level gives the same bits: the builds run one arithmetic (the same order of operations, the
// same constants, a fused multiply-add where the code writes one, std::fma or fma_into, and nowhere else: the
// compiler fuses none of its own, -ffp-contract=off in meson.build), so that a seed draws the same sample on every
// machine.  The level is the best the processor has, capped by cpu_cap: the package sets the cap of every compiled
// module from VELTRANE_CPU_LEVEL when it is imported (veltrane/_cpu_level.pyx), and a test sets it to run each
// level.
#pragma once
#include <atomic>
#include <cmath>

namespace veltrane {

constexpr int kCpuScalar = 0, kCpuAvx2 = 1, kCpuAvx512 = 2;

// The best level the processor runs.
inline int detected_cpu_level() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    static const int level = [] {
        __builtin_cpu_init();
        const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512cd");  // what x86-64-v4 adds to v3
        return v4 ? kCpuAvx512 : v3 ? kCpuAvx2 : kCpuScalar;
    }();
    return level;
#else
    return kCpuScalar;
#endif
}

// The highest level the kernels of this module may run (one per compiled module: each holds its own copy).
inline std::atomic<int> cpu_cap{kCpuAvx512};

// The level a dispatched kernel runs at now.
inline int cpu_level() {
    const int cap = cpu_cap.load(std::memory_order_relaxed), best = detected_cpu_level();
    return cap < best ? cap : best;
}

// Sets this module's cap; returns the level its kernels run at from now on.
inline int set_cpu_cap(int cap) {
    cpu_cap.store(cap, std::memory_order_relaxed);
    return cpu_level();
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// The vector builds below (VELTRANE_VECTOR_FMA): GCC declares the builtins of FMA and AVX-512 for the code that
// follows once a target names them; fma_into takes them only where it is inlined into a function built for them.
#define VELTRANE_VECTOR_FMA 1
#pragma GCC push_options
#pragma GCC target("avx512f,fma")
#pragma GCC pop_options
#endif

// acc = a * b + acc, rounded once a lane, on vectors of the compiler's vector extension: one instruction a vector in
// the code of level kCpuAvx2 (16 or 32 bytes) and kCpuAvx512 (64 bytes, and the narrower), std::fma a lane in the
// baseline.  (The compiler's own vectorisation of std::fma calls misses many loops.)
template <int Level, class V>
inline __attribute__((always_inline)) void fma_into(V& acc, const V& a, const V& b) {
#ifdef VELTRANE_VECTOR_FMA
    if constexpr (Level >= kCpuAvx2 && sizeof(V) == 16) {
        acc = __builtin_ia32_vfmaddpd(a, b, acc);
        return;
    } else if constexpr (Level >= kCpuAvx2 && sizeof(V) == 32) {
        acc = __builtin_ia32_vfmaddpd256(a, b, acc);
        return;
    } else if constexpr (Level >= kCpuAvx512 && sizeof(V) == 64) {
        acc = __builtin_ia32_vfmaddpd512_mask(a, b, acc, static_cast<unsigned char>(-1), 4);  // 4: current rounding
        return;
    }
#endif
    for (unsigned l = 0; l < sizeof(V) / sizeof(acc[0]); ++l) acc[l] = std::fma(a[l], b[l], acc[l]);
}

}  // namespace veltrane
