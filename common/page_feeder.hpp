// Fresh result pages fed to the kernel ahead of the writes that would fault
// them in one by one. Free of Python: the caller says which arrays are fresh.
#pragma once

#include "common/checked_size.hpp"
#include "common/pages.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qn {

// Fresh result pages would each take a fault on first write. Asking the kernel
// to map them a block of rows ahead of the writes is markedly cheaper, and the
// block is still in cache when the rows are written. Purely advisory: when the
// request fails, the writes fault the pages in as usual. Only arrays that this
// call allocated through NumPy are fed, and only pages lying wholly inside them.
#if defined(__linux__)
#if !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it harmlessly
#endif
constexpr int advice_populate = MADV_POPULATE_WRITE;
constexpr int advice_huge = MADV_HUGEPAGE;
#else
constexpr int advice_populate = 0, advice_huge = 0;
#endif
class page_feeder {
public:
    // `huge_pages`: NumPy's own policy for its large arrays, applied to ours.
    page_feeder(ssize rows, bool huge_pages) : rows_(rows), huge_pages_(huge_pages), page_(page_size()) {}

    // `data`: a fresh (rows, width) array.
    void add(double* data, ssize width) {
        if (rows_ * width < min_elements || count_ == max_arrays) return;
        data_[count_] = data;
        width_[count_] = width;
        ++count_;
        if (huge_pages_ && rows_ * width >= huge_elements) advise(data, data + rows_ * width, data, width, advice_huge);
        const ssize step = std::max<ssize>(1, block_elements / width);
        if (step_ == 0 || step < step_) step_ = step;
    }

    // Maps the pages of rows [fed, next) of every array, with next > last.
    void feed(ssize last) {
        if (last < fed_) return;
        const ssize next = std::min(rows_, std::max(last + 1, fed_ + step_));
        for (int a = 0; a < count_; ++a)
            advise(data_[a] + fed_ * width_[a], data_[a] + next * width_[a], data_[a], width_[a], advice_populate);
        fed_ = next;
    }

    ssize fed() const { return count_ ? fed_ : rows_; }

private:
    static constexpr int max_arrays = 5;
    static constexpr ssize min_elements = 1 << 15;    // 256 KiB of doubles
    static constexpr ssize block_elements = 1 << 15;  // per widest array and block
    static constexpr ssize huge_elements = 1 << 18;   // 2 MiB: room for one huge page

    // Advises the pages that hold elements of [begin, end), less any page
    // that reaches outside the array `data` of rows_ x width elements: the
    // neighbouring bytes belong to other objects. Errors are ignored.
    void advise(const double* begin, const double* end, const double* data, ssize width, int advice) const {
#if defined(__linux__)
        const std::uintptr_t mask = ~(page_ - 1);
        const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + page_ - 1) & mask;
        const std::uintptr_t limit = reinterpret_cast<std::uintptr_t>(data + rows_ * width) & mask;
        const std::uintptr_t b = std::max(reinterpret_cast<std::uintptr_t>(begin) & mask, first);
        const std::uintptr_t e = std::min((reinterpret_cast<std::uintptr_t>(end) + page_ - 1) & mask, limit);
        if (e <= b) return;
        const int saved = errno;
        (void)madvise(reinterpret_cast<void*>(b), e - b, advice);
        errno = saved;
#else
        (void)begin;
        (void)end;
        (void)data;
        (void)width;
        (void)advice;
#endif
    }

    double* data_[max_arrays] = {};
    ssize width_[max_arrays] = {};
    int count_ = 0;
    ssize rows_ = 0, fed_ = 0, step_ = 0;
    bool huge_pages_ = false;
    std::uintptr_t page_ = 4096;
};

}  // namespace qn
