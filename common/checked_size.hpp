// Sizes taken from input, in signed 64 bits: the one overflow test that both
// frames build their size checks on. Free of Python, so either frame can say
// in its own way (std::bad_alloc, or a MemoryError it sets) that a size is too big.
#pragma once

#include <cstdint>
#include <limits>

namespace qn {

// Sizes, extents and indices from input.
using ssize = std::int64_t;

// a * b of two sizes; false, leaving `product` unspecified, when either is
// negative or the product does not fit.
template <class Int>
inline bool size_product(Int a, Int b, Int& product) {
    return a >= 0 && b >= 0 && !__builtin_mul_overflow(a, b, &product);
}

// a + b of two sizes, on the same terms.
template <class Int>
inline bool size_sum(Int a, Int b, Int& sum) {
    return a >= 0 && b >= 0 && !__builtin_add_overflow(a, b, &sum);
}

// Work estimates for the scheduler: a product that would overflow stands at the
// largest value instead of wrapping, so a huge row still counts as huge.
inline std::int64_t saturated_product(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::int64_t>::max();
    return product;
}

}  // namespace qn
