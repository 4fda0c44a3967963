// Rows of a file gathered by byte offset with pread, rows close together in the order asked read in one call. No
// map of the file is made: a read costs the rows it reads whatever the size of the file, and the process holds none
// of the file's pages once it returns.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "veltrane/strided.hpp"

namespace veltrane {

// Read `length` bytes at `offset` of `fd` into `out`; 0, the errno of a failed read, or EIO when the file ends first.
inline int read_exactly(int fd, std::int64_t offset, index_t length, unsigned char* out) {
    while (length > 0) {
        ssize_t got = ::pread(fd, out, static_cast<std::size_t>(length), static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return EIO;
        out += got;
        offset += got;
        length -= got;
    }
    return 0;
}

// The n rows of `row_bytes` bytes at `offsets` of `fd`, in the given order, into `out` (n * row_bytes bytes).
// A call of pread costs about what copying a few kilobytes does, so rows that follow each other in the order asked,
// ascending and at most `gap` bytes apart, are read in one call: right into `out` when they touch, else through
// `scratch` (`scratch_bytes` bytes, the most one call reads there) and copied out.
// Returns 0, or the errno of the first read that failed (EINVAL for a negative offset, EIO for a row past the end
// of the file); `out` is then partly written.
inline int gather_rows(int fd, const std::int64_t* offsets, index_t n, index_t row_bytes, unsigned char* out,
                       index_t gap, unsigned char* scratch, index_t scratch_bytes) {
    index_t k = 0;
    while (k < n) {
        const std::int64_t first = offsets[k];
        if (first < 0) return EINVAL;
        index_t j = k + 1;
        bool touching = true;
        while (j < n) {
            const std::int64_t end = offsets[j - 1] + row_bytes;
            if (offsets[j] < end || offsets[j] - end > gap) break;
            const bool still_touching = touching && offsets[j] == end;
            if (!still_touching && offsets[j] + row_bytes - first > scratch_bytes) break;
            touching = still_touching;
            ++j;
        }
        int err;
        if (touching) {
            err = read_exactly(fd, first, (j - k) * row_bytes, out + k * row_bytes);
        } else {
            err = read_exactly(fd, first, offsets[j - 1] + row_bytes - first, scratch);
            for (index_t i = k; !err && i < j; ++i)
                std::memcpy(out + i * row_bytes, scratch + (offsets[i] - first), static_cast<std::size_t>(row_bytes));
        }
        if (err) return err;
        k = j;
    }
    return 0;
}

}  // namespace veltrane
