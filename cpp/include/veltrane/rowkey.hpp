// Row keys: the MD5 digest of a row's cells written out as text and joined by a separator.
//
// The key of a row must be byte for byte what Python computes with
//     hashlib.md5("|".join(str(c) for c in row).encode()).hexdigest()
// for a numeric numpy array, where each cell is a numpy scalar.  So each cell is written the way
// numpy's scalar `str` writes it:
//   * integers: plain decimal ("-12");
//   * floats (float32 and float64): the shortest digit string that reads back as the same value of
//     that type (std::to_chars, which is exact and shortest like numpy's Dragon4 in "unique" mode),
//     laid out positionally when 1e-4 <= |v| < upper (compared in long double, as numpy does) or v
//     is zero, where `upper` is the type's own bound (numpy 2 writes float64 positionally below 1e16
//     and float32 below 1e6; the caller passes the bound its numpy uses), with at least one digit after the point ("3.0", "0.0001", "-0.0",
//     "1234567890123456.0"), and in scientific form otherwise, without a trailing point and with at
//     least two exponent digits ("1e+16", "1.5e-05", "5e-324"); "nan" whatever its sign, "inf",
//     "-inf".
// The digest is RFC 1321 MD5 over the UTF-8 bytes (the text is ASCII apart from the separator,
// whose UTF-8 bytes are given).
//
// Output contract: for row i, 32 lowercase hexadecimal characters written as UTF-32 code units to
// out[32 * i .. 32 * i + 31] (the layout of a numpy "<U32" array).
//
// Test hook: `cell_text` writes one cell's text, so the formatting can be compared with `str()`
// on its own, apart from the digest.
#pragma once
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>
#include <type_traits>

#include "veltrane/strided.hpp"

namespace veltrane {

namespace rowkey_detail {

// ---------------------------------------------------------------- MD5 (RFC 1321)
struct Md5 {
    std::uint32_t a0 = 0x67452301u, b0 = 0xefcdab89u, c0 = 0x98badcfeu, d0 = 0x10325476u;
    unsigned char block[64];
    std::size_t fill = 0;
    std::uint64_t total = 0;

    static inline std::uint32_t rotl(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

    // One 64-byte block, the four rounds unrolled (RFC 1321, section 3.4).
    void compress(const unsigned char* p) {
        std::uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = std::uint32_t(p[4 * i]) | (std::uint32_t(p[4 * i + 1]) << 8) |
                   (std::uint32_t(p[4 * i + 2]) << 16) | (std::uint32_t(p[4 * i + 3]) << 24);
        std::uint32_t a = a0, b = b0, c = c0, d = d0;
#define VELTRANE_MD5_STEP(f, w, x, y, z, k, s) \
    w += f(x, y, z) + (k);                     \
    w = rotl(w, s) + x;
#define VELTRANE_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define VELTRANE_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define VELTRANE_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define VELTRANE_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, a, b, c, d, m[0] + 0xd76aa478u, 7)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, d, a, b, c, m[1] + 0xe8c7b756u, 12)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, c, d, a, b, m[2] + 0x242070dbu, 17)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, b, c, d, a, m[3] + 0xc1bdceeeu, 22)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, a, b, c, d, m[4] + 0xf57c0fafu, 7)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, d, a, b, c, m[5] + 0x4787c62au, 12)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, c, d, a, b, m[6] + 0xa8304613u, 17)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, b, c, d, a, m[7] + 0xfd469501u, 22)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, a, b, c, d, m[8] + 0x698098d8u, 7)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, d, a, b, c, m[9] + 0x8b44f7afu, 12)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, c, d, a, b, m[10] + 0xffff5bb1u, 17)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, b, c, d, a, m[11] + 0x895cd7beu, 22)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, a, b, c, d, m[12] + 0x6b901122u, 7)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, d, a, b, c, m[13] + 0xfd987193u, 12)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, c, d, a, b, m[14] + 0xa679438eu, 17)
        VELTRANE_MD5_STEP(VELTRANE_MD5_F, b, c, d, a, m[15] + 0x49b40821u, 22)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, a, b, c, d, m[1] + 0xf61e2562u, 5)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, d, a, b, c, m[6] + 0xc040b340u, 9)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, c, d, a, b, m[11] + 0x265e5a51u, 14)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, b, c, d, a, m[0] + 0xe9b6c7aau, 20)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, a, b, c, d, m[5] + 0xd62f105du, 5)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, d, a, b, c, m[10] + 0x02441453u, 9)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, c, d, a, b, m[15] + 0xd8a1e681u, 14)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, b, c, d, a, m[4] + 0xe7d3fbc8u, 20)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, a, b, c, d, m[9] + 0x21e1cde6u, 5)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, d, a, b, c, m[14] + 0xc33707d6u, 9)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, c, d, a, b, m[3] + 0xf4d50d87u, 14)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, b, c, d, a, m[8] + 0x455a14edu, 20)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, a, b, c, d, m[13] + 0xa9e3e905u, 5)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, d, a, b, c, m[2] + 0xfcefa3f8u, 9)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, c, d, a, b, m[7] + 0x676f02d9u, 14)
        VELTRANE_MD5_STEP(VELTRANE_MD5_G, b, c, d, a, m[12] + 0x8d2a4c8au, 20)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, a, b, c, d, m[5] + 0xfffa3942u, 4)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, d, a, b, c, m[8] + 0x8771f681u, 11)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, c, d, a, b, m[11] + 0x6d9d6122u, 16)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, b, c, d, a, m[14] + 0xfde5380cu, 23)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, a, b, c, d, m[1] + 0xa4beea44u, 4)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, d, a, b, c, m[4] + 0x4bdecfa9u, 11)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, c, d, a, b, m[7] + 0xf6bb4b60u, 16)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, b, c, d, a, m[10] + 0xbebfbc70u, 23)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, a, b, c, d, m[13] + 0x289b7ec6u, 4)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, d, a, b, c, m[0] + 0xeaa127fau, 11)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, c, d, a, b, m[3] + 0xd4ef3085u, 16)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, b, c, d, a, m[6] + 0x04881d05u, 23)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, a, b, c, d, m[9] + 0xd9d4d039u, 4)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, d, a, b, c, m[12] + 0xe6db99e5u, 11)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, c, d, a, b, m[15] + 0x1fa27cf8u, 16)
        VELTRANE_MD5_STEP(VELTRANE_MD5_H, b, c, d, a, m[2] + 0xc4ac5665u, 23)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, a, b, c, d, m[0] + 0xf4292244u, 6)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, d, a, b, c, m[7] + 0x432aff97u, 10)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, c, d, a, b, m[14] + 0xab9423a7u, 15)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, b, c, d, a, m[5] + 0xfc93a039u, 21)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, a, b, c, d, m[12] + 0x655b59c3u, 6)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, d, a, b, c, m[3] + 0x8f0ccc92u, 10)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, c, d, a, b, m[10] + 0xffeff47du, 15)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, b, c, d, a, m[1] + 0x85845dd1u, 21)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, a, b, c, d, m[8] + 0x6fa87e4fu, 6)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, d, a, b, c, m[15] + 0xfe2ce6e0u, 10)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, c, d, a, b, m[6] + 0xa3014314u, 15)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, b, c, d, a, m[13] + 0x4e0811a1u, 21)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, a, b, c, d, m[4] + 0xf7537e82u, 6)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, d, a, b, c, m[11] + 0xbd3af235u, 10)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, c, d, a, b, m[2] + 0x2ad7d2bbu, 15)
        VELTRANE_MD5_STEP(VELTRANE_MD5_I, b, c, d, a, m[9] + 0xeb86d391u, 21)
#undef VELTRANE_MD5_STEP
#undef VELTRANE_MD5_F
#undef VELTRANE_MD5_G
#undef VELTRANE_MD5_H
#undef VELTRANE_MD5_I
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }

    void update(const char* data, std::size_t len) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
        total += len;
        if (fill) {
            std::size_t take = 64 - fill < len ? 64 - fill : len;
            std::memcpy(block + fill, p, take);
            fill += take;
            p += take;
            len -= take;
            if (fill < 64) return;
            compress(block);
            fill = 0;
        }
        for (; len >= 64; len -= 64, p += 64) compress(p);
        if (len) {
            std::memcpy(block, p, len);
            fill = len;
        }
    }

    // The digest as 32 lowercase hexadecimal UTF-32 code units.
    void finish_hex(std::uint32_t* out) {
        const std::uint64_t bits = total * 8;
        static const char pad[64] = {'\x80'};
        std::size_t padlen = fill < 56 ? 56 - fill : 120 - fill;
        update(pad, padlen);
        unsigned char len8[8];
        for (int i = 0; i < 8; ++i) len8[i] = static_cast<unsigned char>(bits >> (8 * i));
        update(reinterpret_cast<const char*>(len8), 8);
        const std::uint32_t words[4] = {a0, b0, c0, d0};
        static const char hex[] = "0123456789abcdef";
        for (int w = 0; w < 4; ++w)
            for (int byte = 0; byte < 4; ++byte) {
                unsigned v = (words[w] >> (8 * byte)) & 0xffu;
                *out++ = static_cast<std::uint32_t>(hex[v >> 4]);
                *out++ = static_cast<std::uint32_t>(hex[v & 15]);
            }
    }
};

// ---------------------------------------------------------------- cell text
// Capacity of one cell's text: "-2.2250738585072014e-308" is 24 characters, a positional float
// below 1e16 at most 1 + 16 + 1 + 17 + 1 characters, an integer at most 20; to_chars gets 40 bytes of
// room after a sign.
constexpr std::size_t CELL_CAP = 64;

template <class F>
inline std::size_t float_text(F v, char* out, double upper) {
    if (std::isnan(v)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    if (std::isinf(v)) {
        if (v < 0) {
            std::memcpy(out, "-inf", 4);
            return 4;
        }
        std::memcpy(out, "inf", 3);
        return 3;
    }
    char* o = out;
    if (std::signbit(v)) *o++ = '-';
    if (v == 0) {
        std::memcpy(o, "0.0", 3);
        return static_cast<std::size_t>(o - out) + 3;
    }
    const F a = std::fabs(v);
    // integer values written in full below 2**53 are their own shortest form: the digits, then ".0"
    if (a >= 1 && a < static_cast<F>(9007199254740992.0) && static_cast<double>(a) < upper &&
        std::trunc(a) == a) {
        auto r = std::to_chars(o, o + 24, static_cast<std::int64_t>(a));
        o = r.ptr;
        *o++ = '.';
        *o++ = '0';
        return static_cast<std::size_t>(o - out);
    }
    // shortest digits, in scientific form: d[.ddd]e[+-]xx, written where the text goes and then laid out
    auto res = std::to_chars(o, o + 40, a, std::chars_format::scientific);
    char* end = res.ptr;
    char* e = end - 4;  // the exponent takes 2 or 3 digits
    while (*e != 'e') --e;
    int exp10 = 0;
    for (const char* p = e + 2; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
    if (e[1] == '-') exp10 = -exp10;
    // the digits: o[0], then o[2 .. e) when there is a point
    const int nd = e - o > 1 ? static_cast<int>(e - o) - 1 : 1;
    // numpy compares in long double; for float32 and float64 values the double comparison with the
    // double nearest 1e-4 decides the same way (no such value lies between that double and 1e-4L)
    const double da = static_cast<double>(a);
    if (da < upper && da >= 1e-4) {
        char digits[24];
        digits[0] = o[0];
        if (nd > 1) std::memcpy(digits + 1, o + 2, static_cast<std::size_t>(nd - 1));
        if (exp10 >= 0) {
            const int ip = exp10 + 1;  // digits before the point
            if (nd <= ip) {
                std::memcpy(o, digits, static_cast<std::size_t>(nd));
                std::memset(o + nd, '0', static_cast<std::size_t>(ip - nd));
                o += ip;
                *o++ = '.';
                *o++ = '0';
            } else {
                std::memcpy(o, digits, static_cast<std::size_t>(ip));
                o += ip;
                *o++ = '.';
                std::memcpy(o, digits + ip, static_cast<std::size_t>(nd - ip));
                o += nd - ip;
            }
        } else {
            *o++ = '0';
            *o++ = '.';
            const int zeros = -exp10 - 1;
            std::memset(o, '0', static_cast<std::size_t>(zeros));
            o += zeros;
            std::memcpy(o, digits, static_cast<std::size_t>(nd));
            o += nd;
        }
        return static_cast<std::size_t>(o - out);
    }
    // scientific: numpy writes at least two exponent digits, as to_chars does
    return static_cast<std::size_t>(end - out);
}

template <class T>
inline std::size_t cell_text(T v, char* out, double upper) {
    if constexpr (std::is_floating_point<T>::value) {
        return float_text(v, out, upper);
    } else {
        auto r = std::to_chars(out, out + CELL_CAP, v);
        return static_cast<std::size_t>(r.ptr - out);
    }
}

}  // namespace rowkey_detail

// Text of one value as numpy's scalar `str` gives it (test hook); `out` holds at least 64 chars.
template <class T>
inline index_t cell_text(T v, char* out, double upper) {
    return static_cast<index_t>(rowkey_detail::cell_text(v, out, upper));
}

// Row keys of the n x d matrix x (element (i, j) at x[i * s0 + j * s1]): for each row, the MD5 of
// its cells' texts joined by the sep_len bytes at sep, as 32 hex UTF-32 code units at out + 32 * i;
// `upper` is the bound of positional float texts (unused for integers).
template <class T>
void row_keys(const T* x, index_t n, index_t d, index_t s0, index_t s1, const char* sep, index_t sep_len,
              double upper, std::uint32_t* out) {
    const Matrix<T> m{x, n, d, s0, s1};
    const std::size_t sl = static_cast<std::size_t>(sep_len);
    std::vector<char> buf(static_cast<std::size_t>(d) * (rowkey_detail::CELL_CAP + sl) + 1);
    for (index_t i = 0; i < n; ++i) {
        char* t = buf.data();
        for (index_t j = 0; j < d; ++j) {
            if (j) {
                std::memcpy(t, sep, sl);
                t += sl;
            }
            t += rowkey_detail::cell_text(m(i, j), t, upper);
        }
        rowkey_detail::Md5 h;
        h.update(buf.data(), static_cast<std::size_t>(t - buf.data()));
        h.finish_hex(out + 32 * i);
    }
}

}  // namespace veltrane
