// erfc, exp and log over arrays of arguments: through glibc's vector routines
// (libmvec's AVX-512 or AVX2 variants) where both the CPU and the C library
// have them, through std::erfc, std::exp and std::log elsewhere. The vector routines
// agree with the scalar ones to a few units in the last place, not to the
// last bit, so results summed from them may differ in their last bits
// between machines; on one machine every call takes the same path, and each
// element's value does not depend on where it sits in the array.
#ifndef QUADMOM_VECTOR_MATH_H
#define QUADMOM_VECTOR_MATH_H

#include <cmath>
#include <cstddef>
#include <limits>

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

// A vector routine of this process, null where absent: its AVX-512 (eight
// lanes) and AVX2 (four lanes) variants. Kept as untyped pointers: their
// vector types only exist in the functions compiled for their instruction
// sets below.
struct VectorRoutine {
  void* eight = nullptr;
  void* four = nullptr;
};

struct VectorRoutines {
  VectorRoutine erfc, exp, log;
};

// Where a routine's value is 0 in doubles: erfc(x) from x = 27.226..., exp(x)
// up to x = -746. The vector routines hand such arguments, infinities among
// them, to the scalar routine one lane at a time, which costs ten times a
// vector call: a lane holding one gets 0 directly.
const double erfc_zero_from = 27.2263641357421875;  // 0x1.b39f3p+4
const double exp_zero_to = -746.0;
// log has no such range: a bound that no lane passes (comparisons with NaN
// are false).
const double log_no_zero = std::numeric_limits<double>::quiet_NaN();

#ifdef QUADMOM_LIBMVEC

inline VectorRoutines find_vector_routines() {
  VectorRoutines out;
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f");
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (!avx512 && !avx2) return out;
  // never closed: the routines are used until the process ends
  void* library = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return out;
  if (avx512) {
    out.erfc.eight = dlsym(library, "_ZGVeN8v_erfc");
    out.exp.eight = dlsym(library, "_ZGVeN8v_exp");
    out.log.eight = dlsym(library, "_ZGVeN8v_log");
  }
  if (avx2) {
    out.erfc.four = dlsym(library, "_ZGVdN4v_erfc");
    out.exp.four = dlsym(library, "_ZGVdN4v_exp");
    out.log.four = dlsym(library, "_ZGVdN4v_log");
  }
  return out;
}

// The lanes at which a routine's value is 0: x >= bound for erfc (Above),
// x <= bound for exp.
template <bool Above>
__attribute__((target("avx512f"))) inline __mmask8 zero_lanes_eight(__m512d x, double bound) {
  return _mm512_cmp_pd_mask(x, _mm512_set1_pd(bound), Above ? _CMP_GE_OQ : _CMP_LE_OQ);
}

template <bool Above>
__attribute__((target("avx512f"))) inline __m512d eight_lanes(void* routine, __m512d x,
                                                              double bound) {
  typedef __m512d (*Routine)(__m512d);
  const __m512d zero = _mm512_setzero_pd();
  const __mmask8 beyond = zero_lanes_eight<Above>(x, bound);
  const __m512d y = reinterpret_cast<Routine>(routine)(_mm512_mask_blend_pd(beyond, x, zero));
  return _mm512_mask_blend_pd(beyond, y, zero);
}

// y[i] = f(x[i]) for i < n, eight at a time; the last few through a padded
// block, so that every element takes the vector routine.
template <bool Above>
__attribute__((target("avx512f"))) inline void apply_eight(void* routine, double bound,
                                                           const double* x, double* y,
                                                           std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm512_storeu_pd(y + i, eight_lanes<Above>(routine, _mm512_loadu_pd(x + i), bound));
  if (i == n) return;
  double block[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  for (std::size_t j = i; j < n; ++j) block[j - i] = x[j];
  _mm512_storeu_pd(block, eight_lanes<Above>(routine, _mm512_loadu_pd(block), bound));
  for (std::size_t j = i; j < n; ++j) y[j] = block[j - i];
}

template <bool Above>
__attribute__((target("avx2,fma"))) inline __m256d four_lanes(void* routine, __m256d x,
                                                              double bound) {
  typedef __m256d (*Routine)(__m256d);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d beyond =
      _mm256_cmp_pd(x, _mm256_set1_pd(bound), Above ? _CMP_GE_OQ : _CMP_LE_OQ);
  const __m256d y = reinterpret_cast<Routine>(routine)(_mm256_blendv_pd(x, zero, beyond));
  return _mm256_blendv_pd(y, zero, beyond);
}

template <bool Above>
__attribute__((target("avx2,fma"))) inline void apply_four(void* routine, double bound,
                                                           const double* x, double* y,
                                                           std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(y + i, four_lanes<Above>(routine, _mm256_loadu_pd(x + i), bound));
  if (i == n) return;
  double block[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t j = i; j < n; ++j) block[j - i] = x[j];
  _mm256_storeu_pd(block, four_lanes<Above>(routine, _mm256_loadu_pd(block), bound));
  for (std::size_t j = i; j < n; ++j) y[j] = block[j - i];
}

// Through the routine's widest variant; false where it has none.
template <bool Above>
inline bool apply_vector(const VectorRoutine& routine, double bound, const double* x, double* y,
                         std::size_t n) {
  if (routine.eight != nullptr) {
    apply_eight<Above>(routine.eight, bound, x, y, n);
    return true;
  }
  if (routine.four != nullptr) {
    apply_four<Above>(routine.four, bound, x, y, n);
    return true;
  }
  return false;
}

#else

inline VectorRoutines find_vector_routines() { return VectorRoutines(); }

#endif

// Looked up once per process (thread-safe), the same for every call after.
inline const VectorRoutines& vector_routines() {
  static const VectorRoutines routines = find_vector_routines();
  return routines;
}

}  // namespace detail

namespace detail {

inline bool has_vector(const VectorRoutine& v) { return v.eight != nullptr || v.four != nullptr; }

// y[i] = f(x[i]) for i < n (x and y may be the same array): through f's
// vector `routine` where there is one and `vector` allows it (the lanes past
// `bound`, as apply_vector() takes it, give 0), otherwise through `scalar`.
template <bool Above, class Scalar>
inline void apply_array(const VectorRoutine& routine, double bound, Scalar scalar,
                        const double* x, double* y, std::size_t n, bool vector) {
#ifdef QUADMOM_LIBMVEC
  if (vector && apply_vector<Above>(routine, bound, x, y, n)) return;
#else
  (void)routine;
  (void)bound;
  (void)vector;
#endif
  for (std::size_t i = 0; i < n; ++i) y[i] = scalar(x[i]);
}

}  // namespace detail

// Whether erfc_array(), exp_array() and log_array() have a vector routine
// on this machine.
inline bool has_vector_erfc() { return detail::has_vector(detail::vector_routines().erfc); }
inline bool has_vector_exp() { return detail::has_vector(detail::vector_routines().exp); }
inline bool has_vector_log() { return detail::has_vector(detail::vector_routines().log); }

// y[i] = erfc(x[i]) for i < n (x and y may be the same array): through the
// vector routine where there is one and `vector` allows it, otherwise
// std::erfc; exp_array() and log_array() likewise.
inline void erfc_array(const double* x, double* y, std::size_t n, bool vector = true) {
  detail::apply_array<true>(detail::vector_routines().erfc, detail::erfc_zero_from,
                            [](double v) { return std::erfc(v); }, x, y, n, vector);
}

inline void exp_array(const double* x, double* y, std::size_t n, bool vector = true) {
  detail::apply_array<false>(detail::vector_routines().exp, detail::exp_zero_to,
                             [](double v) { return std::exp(v); }, x, y, n, vector);
}

inline void log_array(const double* x, double* y, std::size_t n, bool vector = true) {
  detail::apply_array<true>(detail::vector_routines().log, detail::log_no_zero,
                            [](double v) { return std::log(v); }, x, y, n, vector);
}

}  // namespace quadmom

#endif
