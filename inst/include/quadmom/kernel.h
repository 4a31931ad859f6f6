// The one sum over grid points: the log of the integral of the data's
// probability over the factors and, as posterior averages over the points,
// the moments of the coordinates (by the law of total covariance), the
// moments of the factors and the score. Pure functions over ranges of grid
// points, so that any rule's nodes can be summed in chunks.
#ifndef QUADMOM_KERNEL_H
#define QUADMOM_KERNEL_H

#include <armadillo>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "coordinate_terms.h"
#include "interval_batch.h"
#include "latent.h"
#include "parallel_runs.h"
#include "symmetric_product.h"

namespace quadmom {

// What to sum besides the log probability.
struct Request {
  bool moments = false;  // the mean and covariance of the coordinates
  bool factors = false;  // the mean and covariance of the whitened factors u
  bool score = false;    // the derivatives of the log probability
  // with the score, its derivatives by the locations, sds and the
  // locations times u (see Summary)
  bool hessian = false;
  // erfc through the CPU's vector routine where there is one (see
  // vector_math.h); the scalar path gives the same sums to a few units of
  // rounding
  bool vector_erfc = true;
  // threads for the work within one integral: the points' terms of a large
  // grid and the m x m covariance (a call over thousands of coordinates);
  // every element is summed alike on any number of them. Rows integrated in
  // parallel take 1.
  int threads = 1;
};

// The sums over a grid, on each coordinate's centred scale (origin at the
// problem's `centre`):
// * `mean` and `cov`: the coordinates (n, with `moments`), then u (r, with
//   `factors`), jointly;
// * `score`: the posterior means of the derivatives of the log-integrand
//   with respect to each coordinate's location (n), sd (n), lower (n) and
//   upper bound (n), then of the location derivatives times u' (n x r,
//   column-major). For an exact coordinate the bounds' derivatives are both
//   that with respect to its value.
// * `hessian`: the second derivatives of the log probability with respect
//   to the locations (n), sds (n) and locations times u (n x r), in that
//   order, from the same points: the posterior mean of the second
//   derivatives of the log-integrand plus the posterior covariance of its
//   first ones.
// The covariance is either formed, in `cov`, or kept as
// cov_factor cov_factor' + diag(cov_diagonal), where a grid has fewer points
// than there are coordinates: see covariance(), write_covariance() and
// covariance_diagonal(). A grid with negative weights may sum to a negative
// probability: its log_prob is then NaN. `cancellation` is the sum of the
// points' absolute terms over the absolute sum, 1 without negative weights:
// the factor by which rounding errors grow in the sums.
struct Summary {
  double log_prob = -std::numeric_limits<double>::infinity();
  double cancellation = 1.0;
  arma::vec mean, score;
  arma::mat cov, cov_factor, hessian;
  arma::vec cov_diagonal;
  bool formed() const { return cov_factor.n_rows == 0; }
};

inline arma::vec covariance_diagonal(const Summary& s) {
  if (s.formed()) return s.cov.diag();
  return arma::sum(arma::square(s.cov_factor), 1) + s.cov_diagonal;
}

inline arma::uword covariance_size(const Summary& s) {
  return s.formed() ? s.cov.n_rows : s.cov_factor.n_rows;
}

// Raises every negative variance of the covariance to 0. A grid with
// negative weights can sum a variance below 0 where the true one is within
// its error of 0 (a coordinate confined to a narrow interval); raising the
// diagonal keeps the covariance positive semidefinite where it was.
inline void clamp_variances(Summary& s) {
  const arma::vec variances = covariance_diagonal(s);
  for (arma::uword i = 0; i < variances.n_elem; ++i) {
    if (!(variances[i] < 0)) continue;
    if (s.formed())
      s.cov(i, i) = 0.0;
    else
      s.cov_diagonal[i] -= variances[i];
  }
}

namespace detail {

const double minus_infinity = -std::numeric_limits<double>::infinity();

inline double log_add(double x, double y) {
  const double high = std::max(x, y);
  if (high == minus_infinity) return high;
  return high + std::log1p(std::exp(std::min(x, y) - high));
}

// The log of |sign_x exp(x) + sign_y exp(y)|, with its sign in `sign`.
inline double signed_log_add(double x, double sign_x, double y, double sign_y, double& sign) {
  const double high = std::max(x, y), low = std::min(x, y);
  sign = x >= y ? sign_x : sign_y;
  if (high == minus_infinity) return high;
  if (sign_x == sign_y) return high + std::log1p(std::exp(low - high));
  if (low == high) {
    sign = 1.0;
    return minus_infinity;
  }
  return high + std::log1p(-std::exp(low - high));
}

// Asks the system to back a large block of fresh memory with huge pages,
// where it can: an n x n matrix of thousands of coordinates otherwise costs
// more in page faults than in arithmetic.
inline void prefer_huge_pages(void* memory, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t huge = std::uintptr_t(1) << 21;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(memory) + huge - 1) & ~(huge - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(memory) + bytes) & ~(huge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)bytes;
#endif
}

#if defined(__GNUC__)
typedef double Quad __attribute__((vector_size(32)));

// Adds to rows [i0, i0 + 4 V) of columns [j0, j0 + 4) of the m x m matrix
// out the sums over the k columns of x of (w x_j) x_i, w each column's
// weight: the tile's sums stay in registers over all the columns, each
// element summed in their order.
template <int V>
inline __attribute__((always_inline)) void add_outer_tile(arma::uword m, arma::uword k,
                                                          const double* x, const double* w,
                                                          double* out, arma::uword i0,
                                                          arma::uword j0) {
  Quad sums[4][V];
  QUADMOM_UNROLL
  for (int c = 0; c < 4; ++c) {
    QUADMOM_UNROLL
    for (int v = 0; v < V; ++v) std::memcpy(&sums[c][v], out + (j0 + c) * m + i0 + 4 * v, 32);
  }
  for (arma::uword p = 0; p < k; ++p) {
    Quad rows[V];
    QUADMOM_UNROLL
    for (int v = 0; v < V; ++v) std::memcpy(&rows[v], x + p * m + i0 + 4 * v, 32);
    QUADMOM_UNROLL
    for (int c = 0; c < 4; ++c) {
      const double wj = w[p] * x[p * m + j0 + c];
      QUADMOM_UNROLL
      for (int v = 0; v < V; ++v) sums[c][v] += wj * rows[v];
    }
  }
  QUADMOM_UNROLL
  for (int c = 0; c < 4; ++c) {
    QUADMOM_UNROLL
    for (int v = 0; v < V; ++v) std::memcpy(out + (j0 + c) * m + i0 + 4 * v, &sums[c][v], 32);
  }
}
#endif

// Adds w_k x_k x_k' over the k columns of x (m x k) to the upper triangle of
// the m x m matrix out (and to some elements below it): for the second
// derivatives of a few dozen variables, too few for the covariance's tiles.
// Four columns of out at a time, in tiles of eight or four rows (where the
// compiler has vector types), the last columns one column of x at a time;
// every element sums the columns in their order. For the processor's widest
// fused multiply-add.
QUADMOM_WIDEST_VECTORS
static void add_outer_products(arma::uword m, arma::uword k, const double* x, const double* w,
                               double* out) {
  arma::uword j0 = 0;
#if defined(__GNUC__)
  for (; j0 + 4 <= m; j0 += 4) {
    arma::uword i0 = 0;
    for (; i0 + 8 <= j0 + 4; i0 += 8) add_outer_tile<2>(m, k, x, w, out, i0, j0);
    for (; i0 + 4 <= j0 + 4; i0 += 4) add_outer_tile<1>(m, k, x, w, out, i0, j0);
  }
#endif
  for (arma::uword p = 0; p < k; ++p) {
    const double* column = x + p * m;
    for (arma::uword j = j0; j < m; ++j) {
      const double wj = w[p] * column[j];
      double* into = out + j * m;
      QUADMOM_SIMD
      for (arma::uword i = 0; i <= j; ++i) into[i] += wj * column[i];
    }
  }
}

// The posterior sums over c points of their second derivatives by the
// locations and sds (the first 2n of each column of `second`, 3n rows)
// times u_d, into by_u (2n x r), and of those by the locations times u_d
// u_e, into by_uu (n x r^2); u holds the points' u by columns of `stride`.
QUADMOM_WIDER_VECTORS
static void add_second_times_u(arma::uword n, arma::uword r, arma::uword c, const double* second,
                               const double* u, arma::uword stride, const double* posterior,
                               double* by_u, double* by_uu) {
  for (arma::uword k = 0; k < c; ++k) {
    const double* h = second + 3 * n * k;
    for (arma::uword d = 0; d < r; ++d) {
      const double u_d = u[d * stride + k];
      const double weighted = posterior[k] * u_d;
      double* sums = by_u + 2 * n * d;
      QUADMOM_SIMD
      for (arma::uword i = 0; i < 2 * n; ++i) sums[i] += h[i] * weighted;
      for (arma::uword e = 0; e < r; ++e) {
        double* both = by_uu + n * (d * r + e);
        const double w = weighted * u[e * stride + k];
        QUADMOM_SIMD
        for (arma::uword i = 0; i < n; ++i) both[i] += h[i] * w;
      }
    }
  }
}

// The score terms of n intervals from their ratios r_a = phi(a) / P and
// r_b = phi(b) / P and their moments, each over its coordinate's sd: by the
// location, r_a - r_b; by the sd, a r_a - b r_b, which is the variance less
// one plus the squared mean (without the difference, which cancels on
// narrow intervals); by the bounds, -r_a and r_b. The four go to d,
// d + stride, d + 2 stride and d + 3 stride.
QUADMOM_WIDER_VECTORS
static void score_terms_of(const double* ratio_a, const double* ratio_b, const double* mean,
                           const double* variance, const double* per_sd, arma::uword n,
                           double* d, arma::uword stride) {
  QUADMOM_SIMD
  for (arma::uword i = 0; i < n; ++i) {
    d[i] = (ratio_a[i] - ratio_b[i]) * per_sd[i];
    d[stride + i] = (variance[i] - 1.0 + mean[i] * mean[i]) * per_sd[i];
    d[2 * stride + i] = -ratio_a[i] * per_sd[i];
    d[3 * stride + i] = ratio_b[i] * per_sd[i];
  }
}

}  // namespace detail

// x w, column by column: the sums of a chunk's per-point terms, a few dozen
// rows over many points, where the reference BLAS's dgemv costs several
// times the loop (it adds the columns in the same order).
inline arma::vec weighted_sum(const arma::mat& x, const arma::vec& w) {
  arma::vec out(x.n_rows, arma::fill::zeros);
  for (arma::uword k = 0; k < x.n_cols; ++k)
    detail::add_scaled(x.colptr(k), w[k], x.n_rows, out.memptr());
  return out;
}

// The covariance written into `memory` (m x m, column-major), which may be
// an R matrix: formed there from the factor without a copy of its own.
inline void write_covariance(const Summary& s, double* memory, int threads = 1) {
  const arma::uword m = covariance_size(s);
  if (s.formed()) {
    std::copy(s.cov.begin(), s.cov.end(), memory);
    return;
  }
  detail::prefer_huge_pages(memory, m * m * sizeof(double));
  write_symmetric_product(m, s.cov_factor.n_cols, s.cov_factor.memptr(), s.cov_diagonal.memptr(),
                          memory, threads);
}

inline arma::mat covariance(const Summary& s, int threads = 1) {
  if (s.formed()) return s.cov;
  const arma::uword m = covariance_size(s);
  arma::mat out(m, m);
  write_covariance(s, out.memptr(), threads);
  return out;
}

// Sums grid points into a Summary, chunk by chunk. Weights may be negative
// (see LatentGrid): the sums are then merged with signed totals, and their
// scatter formed in full.
class Accumulator {
 public:
  // `points` is how many points will be added, if known: a grid with fewer
  // points than a quarter of the moments keeps its scatter as a factor. A
  // grid with negative weights is to be added with `points` 0.
  Accumulator(const Problem& problem, const Request& request, arma::uword points = 0)
      : p_(problem), request_(request), n_(problem.coordinates()),
        r_(problem.dimensions()),
        m_((request.moments ? n_ : 0) + (request.factors ? r_ : 0)),
        has_exact_(problem.has_exact()),
        s_(request.score ? n_ * (4 + r_) : 0),
        h_(request.score && request.hessian ? n_ * (2 + r_) : 0) {
    mean_.zeros(m_);
    const arma::uword chunks = points / chunk_points() + 1;
    low_rank_ = points > 0 && 4 * (points + 2 * chunks) <= m_;
    if (low_rank_) {
      factor_.set_size(m_, 0);
    } else {
      // written whole by the first chunk
      scatter_.set_size(m_, m_);
      detail::prefer_huge_pages(scatter_.memptr(), scatter_.n_elem * sizeof(double));
    }
    variance_.zeros(request.moments ? n_ : 0);
    score_.zeros(s_);
    hessian_.zeros(h_, h_);
    for (arma::uword i = 0; i < n_; ++i)
      if (p_.is_exact(i)) exact_log_scale_ -= std::log(p_.sd[i]);
    if (request.score) inverse_sd_ = 1.0 / p_.sd;
  }

  // Up to this many moments a chunk's scatter is summed point by point.
  static const arma::uword few_moments = 32;

  // The largest number of points of one chunk: the per-point terms of a
  // chunk take at most a few million doubles.
  arma::uword chunk_points() const {
    const double per_point =
        static_cast<double>(std::max<arma::uword>(1, n_ + m_ + s_ + (h_ > 0 ? 3 * n_ : 0)));
    const double elements = m_ + s_ > 0 ? 4194304.0 : 1048576.0;
    return static_cast<arma::uword>(std::max(1.0, std::floor(elements / per_point)));
  }

  // Adds the points [from, to) of `grid`.
  void add(const LatentGrid& grid, arma::uword from, arma::uword to) {
    if (to <= from) return;
    const arma::uword c = to - from;
    arma::mat y, z, v, second;
    arma::vec log_weight;
    point_columns(grid, from, to, log_weight, y, v, z, second);
    const double highest = log_weight.max();
    if (highest == detail::minus_infinity) return;
    arma::vec posterior = arma::exp(log_weight - highest);
    log_absolute_ = detail::log_add(log_absolute_, highest + std::log(arma::accu(posterior)));
    if (grid.sign.n_elem > 0) posterior %= grid.sign.subvec(from, to - 1);
    const double total = arma::accu(posterior);
    const double log_chunk = highest + std::log(std::fabs(total));
    const double sign = total < 0 ? -1.0 : 1.0;
    if (m_ + s_ == 0) {
      log_total_ = detail::signed_log_add(log_total_, sign_, log_chunk, sign, sign_);
      return;
    }
    if (total == 0) {
      lost_ = true;
      return;
    }
    posterior /= total;
    const arma::vec mean = weighted_sum(y, posterior), variance = weighted_sum(v, posterior),
                    score = weighted_sum(z, posterior);
    arma::mat hessian = h_ > 0 ? chunk_hessian(z, second, grid.u, from, posterior) : arma::mat();
    // each_col() dereferences the null memory of a matrix without rows
    if (m_ > 0) y.each_col() -= mean;
    if (m_ > 0 && !low_rank_ && m_ <= few_moments) {
      // the chunk's scatter point by point, with the signed weights as they
      // are: over a few moments this is cheaper than the tiles' products
      arma::mat scatter(m_, m_, arma::fill::zeros);
      detail::add_outer_products(m_, c, y.memptr(), posterior.memptr(), scatter.memptr());
      detail::mirror_upper(m_, scatter.memptr());
      merge(log_chunk, sign, mean, variance, score, std::move(hessian),
            [&](bool first, double before, double added, const arma::vec& delta) {
              if (first) {
                scatter_ = scatter;
                return;
              }
              scatter_ *= before;
              scatter_ += added * scatter + (before * added) * delta * delta.t();
            });
      return;
    }
    arma::mat negative(m_, 0);
    if (m_ > 0) {
      negative = split_negative(y, posterior);
      y.each_row() %= arma::sqrt(posterior).t();
    }
    merge(log_chunk, sign, mean, variance, score, std::move(hessian),
          [&](bool first, double before, double added, const arma::vec& delta) {
            merge_deviations(first, before, added, delta, y, negative);
          });
  }

  // An Accumulator for each_point() alone: counted as one point, it keeps
  // no m x m scatter, which the points' terms never use.
  static Accumulator for_points(const Problem& problem, const Request& request) {
    return Accumulator(problem, request, 1);
  }

  // The terms of each of the points [from, to) of `grid` on its own, one
  // column per point, as add() sums them: the log of its weight times its
  // coordinates' terms (with the exact coordinates' densities on their own
  // scale, as take() gives them), its conditional means (then u), variances
  // and score terms, as requested. Second derivatives are not asked for.
  void each_point(const LatentGrid& grid, arma::uword from, arma::uword to,
                  arma::vec& log_weight, arma::mat& y, arma::mat& v, arma::mat& z) {
    arma::mat second;
    point_columns(grid, from, to, log_weight, y, v, z, second);
    log_weight += exact_log_scale_;
  }

  // Adds every point of `grid`, asking `stop` between chunks; false when it
  // said stop.
  bool add_all(const LatentGrid& grid, Interrupter& stop) {
    const arma::uword points = grid.u.n_rows, chunk = chunk_points();
    for (arma::uword from = 0; from < points; from += chunk) {
      if (stop.stopped()) return false;
      add(grid, from, std::min(points, from + chunk));
    }
    return true;
  }

  // The sums: the covariance made whole from its upper triangle, with the
  // points' conditional variances on its diagonal; exact coordinates have no
  // variance. The covariance is formed in the scatter's own memory, which
  // the Accumulator gives up: with thousands of coordinates every n x n
  // copy costs more than the sums.
  Summary take() {
    Summary out;
    if (lost_ || sign_ < 0) {
      out.log_prob = std::numeric_limits<double>::quiet_NaN();
      return out;
    }
    if (log_total_ == detail::minus_infinity) return out;
    out.log_prob = log_total_ + exact_log_scale_;
    out.cancellation = std::exp(log_absolute_ - log_total_);
    out.mean = mean_;
    out.score = score_;
    if (h_ > 0) {
      arma::vec d = score_.head(2 * n_);
      if (r_ > 0) d = arma::join_cols(d, score_.subvec(4 * n_, 4 * n_ + n_ * r_ - 1));
      out.hessian = hessian_ - d * d.t();
    }
    if (m_ == 0) return out;
    if (low_rank_) {
      out.cov_diagonal.zeros(m_);
      out.cov_diagonal.head(variance_.n_elem) = variance_;
      for (arma::uword i = 0; i < variance_.n_elem; ++i)
        if (p_.is_exact(i)) factor_.row(i).zeros();
      out.cov_factor = std::move(factor_);
      return out;
    }
    detail::mirror_upper(m_, scatter_.memptr());
    for (arma::uword i = 0; i < variance_.n_elem; ++i) {
      scatter_.at(i, i) += variance_[i];
      if (p_.is_exact(i)) {
        scatter_.row(i).zeros();
        scatter_.col(i).zeros();
      }
    }
    out.cov = std::move(scatter_);
    return out;
  }

 private:
  // The per-point terms that add() sums, one column per point of [from, to).
  void point_columns(const LatentGrid& grid, arma::uword from, arma::uword to,
                     arma::vec& log_weight, arma::mat& y, arma::mat& v, arma::mat& z,
                     arma::mat& second) {
    const arma::uword c = to - from;
    // every element is written below, point by point
    y.set_size(m_, c);
    z.set_size(s_, c);
    v.set_size(request_.moments ? n_ : 0, c);
    second.set_size(h_ > 0 ? 3 * n_ : 0, c);
    log_weight.set_size(c);
    const arma::uword run = IntervalBatch::points_per_run(n_);
    const bool ratios = request_.moments || request_.score;
    // with ratios, the points' logs are log(product) + rest, the products'
    // logs taken over each run at once
    arma::vec rest(ratios ? c : 0);
    const int workers = run_workers(c, n_, run, request_.threads);
    if (batches_.size() < static_cast<std::size_t>(workers)) batches_.resize(workers);
    for (int w = 0; w < workers; ++w) batches_[w].reserve(n_, std::min(run, c), ratios);
    for_each_run(c, run, workers, [&](int worker, arma::uword first, arma::uword count) {
      IntervalBatch& batch = batches_[worker];
      batch.evaluate(p_, grid.u, from + first, count, request_.vector_erfc, ratios);
      for (arma::uword k = first; k < first + count; ++k) {
        if (ratios) {
          const LogProduct terms = point_terms(batch, k - first, k, y, v, z, second, rest[k]);
          log_weight[k] = terms.mantissa();
          rest[k] += terms.log_rest();
        } else {
          log_weight[k] = grid.log_weight[from + k] +
                          batch.log_probability(p_, k - first, has_exact_);
        }
        if (request_.factors && r_ > 0) {
          const arma::uword at = request_.moments ? n_ : 0;
          for (arma::uword d = 0; d < r_; ++d) y.at(at + d, k) = grid.u.at(from + k, d);
        }
        // the location derivatives times u: the loadings' derivatives
        for (arma::uword d = 0; request_.score && d < r_; ++d) {
          const double u = grid.u.at(from + k, d);
          for (arma::uword i = 0; i < n_; ++i) z.at(4 * n_ + d * n_ + i, k) = z.at(i, k) * u;
        }
      }
      if (!ratios) return;
      double* products = log_weight.memptr() + first;
      log_array(products, products, count, request_.vector_erfc);
      for (arma::uword k = first; k < first + count; ++k)
        log_weight[k] = grid.log_weight[from + k] + (log_weight[k] + rest[k]);
    });
  }

  // The product of the interval terms of every coordinate at point `at` of
  // the batch's run, with the log of the exact coordinates' densities in
  // `log_density_sum`; column k of y, v, z and `second` gets the point's
  // conditional means, variances, score terms and second derivatives (by
  // each coordinate's location, location and sd, and sd), as requested.
  LogProduct point_terms(const IntervalBatch& batch, arma::uword at, arma::uword k,
                         arma::mat& y, arma::mat& v, arma::mat& z, arma::mat& second,
                         double& log_density_sum) const {
    const double* m = batch.node_means(at);
    const double* closed_form = batch.probabilities(at);
    const unsigned char* plain = batch.plain(at);
    const unsigned char* closed_form_ratios = batch.closed_form_ratios(at);
    const double* density_a = batch.densities_at_a(at);
    const double* density_b = batch.densities_at_b(at);
    const double* ratio_a = batch.ratios_at_a(at);
    const double* ratio_b = batch.ratios_at_b(at);
    const double* plain_mean = batch.plain_means(at);
    const double* plain_variance = batch.plain_variances(at);
    LogProduct log_p;
    log_density_sum = 0.0;
    double* mean = request_.moments ? y.colptr(k) : nullptr;
    double* variance = request_.moments ? v.colptr(k) : nullptr;
    double* d = request_.score ? z.colptr(k) : nullptr;
    double* h = h_ > 0 ? second.colptr(k) : nullptr;
    const auto put_second = [&](arma::uword i, const SecondDerivatives& s) {
      const double per_variance = inverse_sd_[i] * inverse_sd_[i];
      h[i] = s.location * per_variance;
      h[n_ + i] = s.mixed * per_variance;
      h[2 * n_ + i] = s.sd * per_variance;
    };
    // the score terms of the intervals with closed-form ratios in one
    // vectorised pass; those of the others are written over below
    if (d) detail::score_terms_of(ratio_a, ratio_b, plain_mean, plain_variance,
                                  inverse_sd_.memptr(), n_, d, n_);
    for (arma::uword i = 0; i < n_; ++i) {
      const double sd = p_.sd[i];
      const double a = p_.a[i] - m[i];
      if (p_.is_exact(i)) {
        log_density_sum += normal::log_density(a);
        if (d) {
          d[i] = a / sd;
          d[n_ + i] = (a * a - 1.0) / sd;
          d[2 * n_ + i] = d[3 * n_ + i] = -a / sd;
        }
        if (h) put_second(i, exact_second_derivatives(a));
        if (mean) {
          mean[i] = sd * p_.a[i];
          variance[i] = 0.0;
        }
        continue;
      }
      const double b = p_.b[i] - m[i];
      IntervalTerm t;
      const bool closed = closed_form_ratios[i];
      if (closed) {
        t.p = closed_form[i];
        t.ratio_a = ratio_a[i];
        t.ratio_b = ratio_b[i];
        t.mean = plain_mean[i];
        t.variance = plain_variance[i];
      } else {
        t = plain[i] ? detail::plain_term(a, b, closed_form[i], density_a[i], density_b[i])
                     : interval_term(a, b, closed_form[i], true);
        if (d) detail::score_terms_of(&t.ratio_a, &t.ratio_b, &t.mean, &t.variance,
                                      &inverse_sd_[i], 1, d + i, n_);
      }
      log_p.times(t);
      // an interval with closed-form ratios is not narrow: no second test
      if (h)
        put_second(i, closed ? closed_form_second_derivatives(a, b, t)
                             : interval_second_derivatives(a, b, t));
      if (mean) truncated_mean_variance(sd * m[i], sd, t, mean[i], variance[i]);
    }
    return log_p;
  }


  // The posterior mean over a chunk of the points' second derivatives of
  // the integrand over itself, d2 f / f = d2 log f + d log f d log f', by
  // the locations, sds and locations times u (see Summary): the outer
  // products of their first derivatives (the rows of z but the bounds')
  // and, coordinate by coordinate, their `second` derivatives, times u
  // and u u' where they are by the locations times u.
  arma::mat chunk_hessian(const arma::mat& z, const arma::mat& second, const arma::mat& u,
                          arma::uword from, const arma::vec& posterior) const {
    const arma::uword c = z.n_cols;
    arma::mat first(h_, c);
    first.rows(0, 2 * n_ - 1) = z.rows(0, 2 * n_ - 1);
    if (r_ > 0) first.rows(2 * n_, h_ - 1) = z.rows(4 * n_, 4 * n_ + n_ * r_ - 1);
    arma::mat out(h_, h_);
    outer_products(first, posterior, out);
    const arma::vec mean_second = weighted_sum(second, posterior);
    for (arma::uword i = 0; i < n_; ++i) {
      out.at(i, i) += mean_second[i];
      out.at(i, n_ + i) += mean_second[n_ + i];
      out.at(n_ + i, i) += mean_second[n_ + i];
      out.at(n_ + i, n_ + i) += mean_second[2 * n_ + i];
    }
    if (r_ == 0) return out;
    // by location and sd times u_d, and by location times u_d u_e
    arma::mat by_u(2 * n_, r_, arma::fill::zeros), by_uu(n_, r_ * r_, arma::fill::zeros);
    detail::add_second_times_u(n_, r_, c, second.memptr(), u.memptr() + from, u.n_rows,
                               posterior.memptr(), by_u.memptr(), by_uu.memptr());
    for (arma::uword d = 0; d < r_; ++d) {
      for (arma::uword i = 0; i < n_; ++i) {
        const arma::uword at = 2 * n_ + d * n_ + i;
        for (const arma::uword row : {i, n_ + i}) {
          out.at(row, at) += by_u.at(row, d);
          out.at(at, row) += by_u.at(row, d);
        }
        for (arma::uword e = 0; e < r_; ++e)
          out.at(at, 2 * n_ + e * n_ + i) += by_uu.at(i, d * r_ + e);
      }
    }
    return out;
  }

  // out = x diag(weights) x' for a few dozen rows of x, the weights
  // signed (see detail::add_outer_products()).
  static void outer_products(const arma::mat& x, const arma::vec& weights, arma::mat& out) {
    out.zeros();
    detail::add_outer_products(x.n_rows, x.n_cols, x.memptr(), weights.memptr(), out.memptr());
    detail::mirror_upper(x.n_rows, out.memptr());
  }

  // Takes out of `deviations` the columns whose `posterior` weight is
  // negative, each times the square root of minus its weight, and returns
  // them; the weights of those columns become 0.
  static arma::mat split_negative(arma::mat& deviations, arma::vec& posterior) {
    const arma::uvec below = arma::find(posterior < 0);
    if (below.n_elem == 0) return arma::mat(deviations.n_rows, 0);
    arma::mat out = deviations.cols(below);
    out.each_row() %= arma::sqrt(-posterior.elem(below)).t();
    posterior.elem(below).zeros();
    return out;
  }

  // Merges a chunk with log absolute total `log_chunk` of sign `sign` and
  // posterior means `mean`, `variance` and `score` into the running sums.
  // Means and scatters combine as in Chan, Golub and LeVeque's pairwise
  // update, which holds for signed totals too: `add_scatter(first, before,
  // added, delta)` merges the chunk's scatter, the running sums weighing
  // `before` and the chunk's `added` in the total, their means `delta`
  // apart; the first chunk's is written as it is.
  template <class AddScatter>
  void merge(double log_chunk, double sign, const arma::vec& mean, const arma::vec& variance,
             arma::vec score, arma::mat hessian, AddScatter add_scatter) {
    if (log_total_ == detail::minus_infinity) {
      log_total_ = log_chunk;
      sign_ = sign;
      mean_ = mean;
      variance_ = variance;
      score_ = score;
      hessian_ = std::move(hessian);
      add_scatter(true, 0.0, 1.0, arma::vec());
      return;
    }
    double total_sign = 1.0;
    const double log_total = detail::signed_log_add(log_total_, sign_, log_chunk, sign, total_sign);
    if (log_total == detail::minus_infinity) {
      lost_ = true;
      return;
    }
    const double before = sign_ * total_sign * std::exp(log_total_ - log_total);
    const double added = sign * total_sign * std::exp(log_chunk - log_total);
    log_total_ = log_total;
    sign_ = total_sign;
    const arma::vec delta = mean - mean_;
    mean_ += added * delta;
    variance_ = before * variance_ + added * variance;
    score_ = before * score_ + added * score;
    if (h_ > 0) {
      hessian_ *= before;
      hessian_ += added * hessian;
    }
    add_scatter(false, before, added, delta);
  }

  // Merges, as merge() says, the scatter of a chunk's `deviations` (each
  // column a point's y minus the chunk's mean, times the square root of its
  // posterior weight within the chunk) less that of the `negative` ones
  // (those of negative weight, times the root of minus it): into the factor,
  // or by rank-k updates of the scatter.
  void merge_deviations(bool first, double before, double added, const arma::vec& delta,
                        arma::mat& deviations, const arma::mat& negative) {
    const arma::uword c = deviations.n_cols;
    if (first) {
      if (low_rank_)
        factor_ = std::move(deviations);
      else
        detail::symmetric_rank_update(m_, c, 1.0, deviations.memptr(), 0.0, scatter_.memptr(),
                                      request_.threads);
      subtract_negative(negative);
      return;
    }
    if (low_rank_) {
      factor_ = arma::join_rows(std::sqrt(before) * factor_, std::sqrt(added) * deviations,
                                std::sqrt(before * added) * delta);
      return;
    }
    detail::symmetric_rank_update(m_, c, added, deviations.memptr(), before, scatter_.memptr(),
                                  request_.threads);
    detail::symmetric_rank_update(m_, 1, before * added, delta.memptr(), 1.0, scatter_.memptr(),
                                  request_.threads);
    subtract_negative(negative, added);
  }

  void subtract_negative(const arma::mat& negative, double weight = 1.0) {
    if (negative.n_cols == 0) return;
    detail::symmetric_rank_update(m_, negative.n_cols, -weight, negative.memptr(), 1.0,
                                  scatter_.memptr(), request_.threads);
  }

  const Problem& p_;
  Request request_;
  arma::uword n_, r_, m_;
  bool has_exact_;
  arma::vec inverse_sd_;  // the score's derivatives are per unit of sd
  arma::uword s_, h_;
  double log_total_ = detail::minus_infinity, log_absolute_ = detail::minus_infinity;
  double sign_ = 1.0;
  double exact_log_scale_ = 0.0;
  bool low_rank_ = false, lost_ = false;
  arma::vec mean_, variance_, score_;
  arma::mat scatter_, factor_, hessian_;
  std::vector<IntervalBatch> batches_;  // one per worker
};

// The sums over every point of `grid`; false when `stop` said stop.
inline bool summarise(const Problem& problem, const LatentGrid& grid, const Request& request,
                      Summary& out, Interrupter& stop) {
  Accumulator sums(problem, request, grid.sign.n_elem > 0 ? 0 : grid.u.n_rows);
  if (!sums.add_all(grid, stop)) return false;
  out = sums.take();
  return true;
}

}  // namespace quadmom

#endif
