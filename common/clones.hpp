// Kernels built for two instruction sets and chosen when the module loads.
// QN_ROW_KERNEL: AVX2 and the baseline; lanes are plain IEEE operations without
// fused multiply-add, so both give the same bits.
// QN_FMA_KERNEL: x86-64-v3 (AVX2 with FMA) and the baseline, for kernels whose
// only fusing is an explicit std::fma, exactly rounded on either target.
// QN_FLATTEN marks an entry point whose helpers must be compiled into each clone.
//
// No exception may leave a kernel so marked, nor code inlined into it: GCC
// takes the dispatcher that picks the clone to be unable to throw, so an
// exception thrown inside is never caught and ends the process. Such a kernel
// gets its scratch from its caller, allocated before the kernel is entered,
// and reports a failure by value; the caller raises.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QN_ROW_KERNEL __attribute__((target_clones("avx2", "default")))
#define QN_FMA_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#define QN_FLATTEN __attribute__((flatten))
#else
#define QN_ROW_KERNEL
#define QN_FMA_KERNEL
#define QN_FLATTEN
#endif
