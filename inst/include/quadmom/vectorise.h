// Asking the compiler for vector code in the hot loops over coordinates.
#ifndef QUADMOM_VECTORISE_H
#define QUADMOM_VECTORISE_H

// Vectorises the loop that follows, where OpenMP is on (the loops with
// comparisons do not vectorise while floating-point comparisons may trap,
// the default).
#ifdef _OPENMP
#define QUADMOM_SIMD _Pragma("omp simd")
#else
#define QUADMOM_SIMD
#endif

// Unrolls the short loop of fixed length that follows, so that a tile's
// sums stay in registers.
#if defined(__GNUC__) && !defined(__clang__)
#define QUADMOM_UNROLL _Pragma("GCC unroll 4")
#else
#define QUADMOM_UNROLL
#endif

// Compiles the function that follows a second time for a wider instruction
// set, the loader choosing at run time where the compiler and loader can.
// QUADMOM_WIDEST_VECTORS takes fused multiply-adds too, whose rounding
// differs from a multiply and an add: for sums whose last bits may vary
// between machines. QUADMOM_WIDER_VECTORS takes AVX2 without them, so that
// each value is the default build's to the last bit. The functions so
// compiled must have internal linkage (static), one copy per file.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define QUADMOM_WIDEST_VECTORS __attribute__((target_clones("arch=x86-64-v3", "default")))
#define QUADMOM_WIDER_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define QUADMOM_WIDEST_VECTORS
#define QUADMOM_WIDER_VECTORS
#endif

#endif
