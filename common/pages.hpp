// Memory pages: the system's page size, and working storage whose large
// arrays get transparent huge pages. Free of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qn {

inline std::uintptr_t page_size() {
#if defined(__linux__)
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uintptr_t>(size) : 4096;
#else
    return 4096;
#endif
}

// Working storage for arrays read at scattered places, left uninitialised.
// A walk over arrays of many megabytes misses the TLB on nearly every
// scattered read with 4 KiB pages; with `huge_pages` (NumPy's own policy for
// its large arrays, which the user may turn off), arrays of two huge pages or
// more get fresh pages on Linux, aligned for, and advised to be, transparent
// huge pages. Purely advisory: the system may decline. Fresh pages, not
// malloc's reused ones, because pages already in place stay small. A byte
// size that cannot exist is refused as an allocation failure before anything
// is asked of the system.
template <class T>
class scattered_scratch {
public:
    scattered_scratch(std::int64_t count, bool huge_pages) {
        static_assert(std::is_trivially_default_constructible_v<T>);
        constexpr std::int64_t limit =
            (std::numeric_limits<std::ptrdiff_t>::max() / 2) / static_cast<std::int64_t>(sizeof(T));
        if (count < 0 || count > limit) throw std::bad_alloc();
        const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
#if defined(__linux__)
        if (huge_pages && bytes >= 2 * huge_page) {
            const std::size_t page = page_size();
            const std::size_t length = (bytes + page - 1) / page * page;
            const std::size_t span = length + huge_page;  // room to align the start
            void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (raw == MAP_FAILED) throw std::bad_alloc();
            const int saved = errno;
            const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw);
            const std::uintptr_t start = (first + huge_page - 1) & ~(std::uintptr_t{huge_page} - 1);
            const std::size_t head = start - first;
            if (head > 0) munmap(raw, head);
            if (span - head > length) munmap(reinterpret_cast<void*>(start + length), span - head - length);
            (void)madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
            errno = saved;
            data_ = reinterpret_cast<T*>(start);
            mapped_ = length;
            return;
        }
#else
        (void)huge_pages;
#endif
        owned_.reset(new T[count == 0 ? 1 : static_cast<std::size_t>(count)]);
        data_ = owned_.get();
    }
    scattered_scratch(const scattered_scratch&) = delete;
    scattered_scratch& operator=(const scattered_scratch&) = delete;
    ~scattered_scratch() { reset(); }

    T* get() const { return data_; }
    T& operator[](std::int64_t i) const { return data_[i]; }

    void reset() {
#if defined(__linux__)
        if (mapped_ > 0) munmap(data_, mapped_);
        mapped_ = 0;
#endif
        owned_.reset();
        data_ = nullptr;
    }

private:
    static constexpr std::size_t huge_page = std::size_t{1} << 21;
    T* data_ = nullptr;
    std::size_t mapped_ = 0;
    std::unique_ptr<T[]> owned_;
};

}  // namespace qn
