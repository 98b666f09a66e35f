// A strided view of an N-dimensional array, free of Python: the data pointer,
// the extents and the byte strides as a buffer or NumPy gives them. A kernel
// written against it serves a contiguous batch array (strided::contiguous) and
// an interpreter-level typed array read in place (array_var::view()) alike.
//
// Elements are read and written through memcpy, so an element that is not
// aligned for T (a field of a packed record, an array NumPy made from a byte
// buffer at an odd offset) is handled correctly; no T& to an element is ever
// formed. The compiler turns each memcpy into one plain load or store.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace qn {

// One element of a strided view, written and read by bytes. What at() returns:
// `v.at(i) = x`, `v.at(i) += x` and `double y = v.at(i)` work as with a
// reference, without a reference to a possibly misaligned T.
template <class T>
class element {
public:
    explicit element(char* p) noexcept : p_(p) {}
    element(const element&) = default;
    operator T() const noexcept {
        T v;
        std::memcpy(&v, p_, sizeof(T));
        return v;
    }
    const element& operator=(T v) const noexcept {
        std::memcpy(p_, &v, sizeof(T));
        return *this;
    }
    const element& operator=(const element& other) const noexcept { return *this = static_cast<T>(other); }
    const element& operator+=(T v) const noexcept { return *this = static_cast<T>(*this) + v; }
    const element& operator-=(T v) const noexcept { return *this = static_cast<T>(*this) - v; }
    const element& operator*=(T v) const noexcept { return *this = static_cast<T>(*this) * v; }
    const element& operator/=(T v) const noexcept { return *this = static_cast<T>(*this) / v; }

private:
    char* p_;
};

template <class T, int N>
struct strided {
    static_assert(N >= 1, "a strided view has at least one dimension");
    static_assert(std::is_trivially_copyable_v<T>, "elements are copied by bytes");
    using index = std::ptrdiff_t;

    char* data = nullptr;
    index shape[N] = {};
    index strides[N] = {};  // in bytes

    strided() = default;
    strided(void* base, const index (&extents)[N], const index (&byte_strides)[N]) noexcept
        : data(static_cast<char*>(base)) {
        for (int k = 0; k < N; ++k) shape[k] = extents[k], strides[k] = byte_strides[k];
    }
    // A C-contiguous array of the given extents.
    static strided contiguous(const T* base, const index (&extents)[N]) noexcept {
        strided s;
        s.data = reinterpret_cast<char*>(const_cast<T*>(base));
        index step = static_cast<index>(sizeof(T));
        for (int k = N - 1; k >= 0; --k) {
            s.shape[k] = extents[k];
            s.strides[k] = step;
            step *= extents[k];
        }
        return s;
    }

    template <class... I>
    index offset(I... idx) const noexcept {
        static_assert(sizeof...(I) == N, "one index per dimension");
        index off = 0;
        int k = 0;
        ((off += static_cast<index>(idx) * strides[k++]), ...);
        return off;
    }
    template <class... I>
    T operator()(I... idx) const noexcept {
        T v;
        std::memcpy(&v, data + offset(idx...), sizeof(T));
        return v;
    }
    template <class... I>
    void store(T value, I... idx) const noexcept {
        std::memcpy(data + offset(idx...), &value, sizeof(T));
    }
    template <class... I>
    element<T> at(I... idx) const noexcept {
        return element<T>(data + offset(idx...));
    }
};

}  // namespace qn
