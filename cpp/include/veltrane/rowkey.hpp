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
#include <string>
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

    void compress(const unsigned char* p) {
        static const std::uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        std::uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = std::uint32_t(p[4 * i]) | (std::uint32_t(p[4 * i + 1]) << 8) |
                   (std::uint32_t(p[4 * i + 2]) << 16) | (std::uint32_t(p[4 * i + 3]) << 24);
        std::uint32_t a = a0, b = b0, c = c0, d = d0;
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) & 15;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) & 15;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) & 15;
            }
            f = f + a + K[i] + m[g];
            a = d;
            d = c;
            c = b;
            b = b + rotl(f, S[i]);
        }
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
// below 1e16 at most 1 + 16 + 1 + 17 + 1 characters, an integer at most 20.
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
    // shortest digits, in scientific form: d[.ddd]e[+-]x
    char sci[48];
    auto res = std::to_chars(sci, sci + sizeof(sci), a, std::chars_format::scientific);
    const char* end = res.ptr;
    const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
    char digits[32];
    int nd = 0;
    for (const char* p = sci; p < e; ++p)
        if (*p != '.') digits[nd++] = *p;
    int exp10 = 0;
    {
        const char* p = e + 1;
        bool neg = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        for (; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
        if (neg) exp10 = -exp10;
    }
    const long double la = static_cast<long double>(a);
    if (la < static_cast<long double>(upper) && la >= 1.e-4L) {
        if (exp10 >= 0) {
            int ip = exp10 + 1;  // digits before the point
            for (int i = 0; i < ip; ++i) *o++ = i < nd ? digits[i] : '0';
            *o++ = '.';
            if (nd > ip) {
                for (int i = ip; i < nd; ++i) *o++ = digits[i];
            } else {
                *o++ = '0';
            }
        } else {
            *o++ = '0';
            *o++ = '.';
            for (int i = 0; i < -exp10 - 1; ++i) *o++ = '0';
            for (int i = 0; i < nd; ++i) *o++ = digits[i];
        }
    } else {
        *o++ = digits[0];
        if (nd > 1) {
            *o++ = '.';
            for (int i = 1; i < nd; ++i) *o++ = digits[i];
        }
        *o++ = 'e';
        *o++ = exp10 < 0 ? '-' : '+';
        int ax = exp10 < 0 ? -exp10 : exp10;
        if (ax < 10) *o++ = '0';
        auto r = std::to_chars(o, o + 8, ax);
        o = r.ptr;
    }
    return static_cast<std::size_t>(o - out);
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
    std::string text;
    text.reserve(static_cast<std::size_t>(d) * (rowkey_detail::CELL_CAP + static_cast<std::size_t>(sep_len)));
    char cell[rowkey_detail::CELL_CAP];
    for (index_t i = 0; i < n; ++i) {
        text.clear();
        for (index_t j = 0; j < d; ++j) {
            if (j) text.append(sep, static_cast<std::size_t>(sep_len));
            text.append(cell, rowkey_detail::cell_text(m(i, j), cell, upper));
        }
        rowkey_detail::Md5 h;
        h.update(text.data(), text.size());
        h.finish_hex(out + 32 * i);
    }
}

}  // namespace veltrane
