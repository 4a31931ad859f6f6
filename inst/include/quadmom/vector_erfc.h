// erfc over arrays of arguments: through glibc's vector erfc (libmvec's
// AVX-512 or AVX2 variant) where both the CPU and the C library have one,
// through std::erfc elsewhere. The vector routines agree with std::erfc to a
// few units in the last place, not to the last bit, so results summed from
// them may differ in their last bits between machines; on one machine every
// call takes the same path, and each element's value does not depend on
// where it sits in the array.
#ifndef QUADMOM_VECTOR_ERFC_H
#define QUADMOM_VECTOR_ERFC_H

#include <cmath>
#include <cstddef>

// libmvec is looked up at run time, so that the package neither links it
// nor needs it: a machine without it, or with a glibc older than its erfc
// (2.35), takes the scalar path.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && \
    defined(__GLIBC__) && defined(__has_include)
#if __has_include(<dlfcn.h>) && __has_include(<immintrin.h>)
#define QUADMOM_LIBMVEC 1
#include <dlfcn.h>
#include <immintrin.h>
#endif
#endif

namespace quadmom {
namespace detail {

// The vector erfc routines of this process, null where absent. Kept as
// untyped pointers: their vector types only exist in the functions compiled
// for their instruction sets below.
struct VectorErfc {
  void* eight = nullptr;  // _ZGVeN8v_erfc, AVX-512
  void* four = nullptr;   // _ZGVdN4v_erfc, AVX2
};

#ifdef QUADMOM_LIBMVEC

inline VectorErfc find_vector_erfc() {
  VectorErfc out;
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f");
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (!avx512 && !avx2) return out;
  // never closed: the routines are used until the process ends
  void* library = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return out;
  if (avx512) out.eight = dlsym(library, "_ZGVeN8v_erfc");
  if (avx2) out.four = dlsym(library, "_ZGVdN4v_erfc");
  return out;
}

// From here on erfc is 0 in doubles. The vector routines hand such
// arguments, infinity among them, to the scalar erfc one lane at a time,
// which costs ten times a vector call: a lane holding one gets 0 directly.
const double erfc_zero_from = 27.2263641357421875;  // 0x1.b39f3p+4

// y[i] = erfc(x[i]) for i < n, eight at a time; the last few through a
// padded block, so that every element takes the vector routine.
__attribute__((target("avx512f"))) inline __m512d erfc_eight_lanes(void* routine,
                                                                   __m512d x) {
  typedef __m512d (*Routine)(__m512d);
  const __m512d zero = _mm512_setzero_pd();
  const __mmask8 beyond =
      _mm512_cmp_pd_mask(x, _mm512_set1_pd(erfc_zero_from), _CMP_GE_OQ);
  const __m512d y =
      reinterpret_cast<Routine>(routine)(_mm512_mask_blend_pd(beyond, x, zero));
  return _mm512_mask_blend_pd(beyond, y, zero);
}

__attribute__((target("avx512f"))) inline void erfc_eight(void* routine, const double* x,
                                                          double* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm512_storeu_pd(y + i, erfc_eight_lanes(routine, _mm512_loadu_pd(x + i)));
  if (i == n) return;
  double block[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  for (std::size_t j = i; j < n; ++j) block[j - i] = x[j];
  _mm512_storeu_pd(block, erfc_eight_lanes(routine, _mm512_loadu_pd(block)));
  for (std::size_t j = i; j < n; ++j) y[j] = block[j - i];
}

__attribute__((target("avx2,fma"))) inline __m256d erfc_four_lanes(void* routine,
                                                                   __m256d x) {
  typedef __m256d (*Routine)(__m256d);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d beyond = _mm256_cmp_pd(x, _mm256_set1_pd(erfc_zero_from), _CMP_GE_OQ);
  const __m256d y = reinterpret_cast<Routine>(routine)(_mm256_blendv_pd(x, zero, beyond));
  return _mm256_blendv_pd(y, zero, beyond);
}

__attribute__((target("avx2,fma"))) inline void erfc_four(void* routine, const double* x,
                                                          double* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(y + i, erfc_four_lanes(routine, _mm256_loadu_pd(x + i)));
  if (i == n) return;
  double block[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t j = i; j < n; ++j) block[j - i] = x[j];
  _mm256_storeu_pd(block, erfc_four_lanes(routine, _mm256_loadu_pd(block)));
  for (std::size_t j = i; j < n; ++j) y[j] = block[j - i];
}

#else

inline VectorErfc find_vector_erfc() { return VectorErfc(); }

#endif

// Looked up once per process (thread-safe), the same for every call after.
inline const VectorErfc& vector_erfc() {
  static const VectorErfc routines = find_vector_erfc();
  return routines;
}

}  // namespace detail

// Whether erfc_array() has a vector routine on this machine.
inline bool has_vector_erfc() {
  const detail::VectorErfc& v = detail::vector_erfc();
  return v.eight != nullptr || v.four != nullptr;
}

// y[i] = erfc(x[i]) for i < n (x and y may be the same array): through the
// vector routine where there is one and `vector` allows it, otherwise
// std::erfc.
inline void erfc_array(const double* x, double* y, std::size_t n, bool vector = true) {
#ifdef QUADMOM_LIBMVEC
  if (vector) {
    const detail::VectorErfc& v = detail::vector_erfc();
    if (v.eight != nullptr) return detail::erfc_eight(v.eight, x, y, n);
    if (v.four != nullptr) return detail::erfc_four(v.four, x, y, n);
  }
#else
  (void)vector;
#endif
  for (std::size_t i = 0; i < n; ++i) y[i] = std::erfc(x[i]);
}

}  // namespace quadmom

#endif
