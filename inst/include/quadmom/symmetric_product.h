// Sums of products of tall matrices with their own transposes,
// sum_t alpha_t A_t A_t' (n x n from n x k_t factors), formed tile by tile
// in the cache: the covariance from its factor, the scatter's rank-k
// updates and the largest difference of two covariances. The reference
// BLAS runs its dsyrk at a few GFlop/s at best, and a triangle formed whole
// and then mirrored walks an n x n matrix across its rows; here every tile
// is computed once, its lower mirror written while it is in the cache, and
// nothing of size n x n is allocated. Each element is summed in the same
// order whatever the tiles around it, so results do not depend on how the
// tiles are shared out.
#ifndef QUADMOM_SYMMETRIC_PRODUCT_H
#define QUADMOM_SYMMETRIC_PRODUCT_H

#include <armadillo>
#include <algorithm>
#include <vector>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "vectorise.h"


namespace quadmom {

// A term alpha A A' of a sum: A is n x k, column-major with leading
// dimension n.
struct OuterTerm {
  const double* a;
  arma::uword k;
  double alpha;
};

namespace detail {

// Rows and columns of a tile, and of the micro-tile that the kernel keeps in
// registers.
const arma::uword tile_size = 64, micro_rows = 8, micro_cols = 4;

// Rows [from, from + rows) of the n x k matrix `a`, times `alpha`, packed
// in groups of `group` rows: each group is k runs of `group` values (one
// per column of `a`), the rows past `rows` zero.
inline void pack_rows(const double* a, arma::uword n, arma::uword k, arma::uword from,
                      arma::uword rows, arma::uword group, double alpha, double* out) {
  for (arma::uword g = 0; g < rows; g += group) {
    const arma::uword take = std::min(group, rows - g);
    for (arma::uword p = 0; p < k; ++p) {
      const double* column = a + p * n + from + g;
      for (arma::uword r = 0; r < take; ++r) out[r] = alpha * column[r];
      for (arma::uword r = take; r < group; ++r) out[r] = 0.0;
      out += group;
    }
  }
}

// t += A B' over k, with A and B packed by pack_rows() in groups of
// micro_rows and micro_cols; t is tile_size x tile_size, column-major. For
// the processor's widest fused multiply-add.
QUADMOM_WIDEST_VECTORS
static void tile_product(const double* a, const double* b, arma::uword k, arma::uword rows,
                         arma::uword cols, double* t) {
  for (arma::uword j = 0; j < cols; j += micro_cols) {
    const double* b_group = b + (j / micro_cols) * k * micro_cols;
    for (arma::uword i = 0; i < rows; i += micro_rows) {
      const double* a_group = a + (i / micro_rows) * k * micro_rows;
      double sum[micro_cols][micro_rows] = {};
      for (arma::uword p = 0; p < k; ++p) {
        const double* x = a_group + p * micro_rows;
        const double* y = b_group + p * micro_cols;
        for (arma::uword c = 0; c < micro_cols; ++c)
          for (arma::uword r = 0; r < micro_rows; ++r) sum[c][r] += x[r] * y[c];
      }
      for (arma::uword c = 0; c < micro_cols; ++c)
        for (arma::uword r = 0; r < micro_rows; ++r) t[(j + c) * tile_size + i + r] += sum[c][r];
    }
  }
}

inline arma::uword round_up(arma::uword x, arma::uword to) { return (x + to - 1) / to * to; }

// Calls visit(worker, i0, j0, rows, cols, t) for every tile of
// sum_t alpha_t A_t A_t' on or above the diagonal (i0 <= j0), t holding it
// column-major with leading dimension tile_size. A tile on the diagonal is
// symmetric to the last bit: its lower part is the mirror of its upper
// part. The columns of tiles are shared out among `threads` workers
// (numbered from 0), each with buffers of its own; visit() must touch
// nothing that another tile's call touches, or keep it per worker.
template <class Visit>
void for_each_upper_tile(arma::uword n, const std::vector<OuterTerm>& terms, int threads,
                         Visit visit) {
  // no tiles, and no buffers to zero (sums without moments come here on
  // every chunk)
  if (n == 0) return;
  arma::uword widest = 0;
  for (const OuterTerm& term : terms) widest = std::max(widest, term.k);
  // the packed rows of the widest tile, which pack_rows() writes whole: a
  // few coordinates over many points need buffers of a few rows only, and
  // no zeros written ahead
  const arma::uword tile_rows = std::min(tile_size, round_up(n, micro_rows));
  arma::uword depth = 0;
  for (const OuterTerm& term : terms) depth += term.k;
  const arma::uword columns = (n + tile_size - 1) / tile_size;
  // a parallel region costs microseconds: worth it from about a
  // millisecond of multiply-adds
  const bool small = double(n) * double(n) * double(depth) < double(1 << 22);
  const int workers = small ? 1
                            : static_cast<int>(std::max<arma::uword>(
                                  1, std::min<arma::uword>(columns, threads < 1 ? 1 : threads)));
  // allocated here, where a failure can still be thrown to the caller
  std::vector<double> packed(2 * workers * widest * tile_rows),
      tiles(workers * tile_size * tile_size);
  const auto column_of_tiles = [&](arma::uword column, int worker) {
    double* left = packed.data() + 2 * worker * widest * tile_rows;
    double* right = left + widest * tile_rows;
    double* t = tiles.data() + worker * tile_size * tile_size;
    const arma::uword j0 = column * tile_size;
    const arma::uword cols = std::min(tile_size, n - j0);
    for (arma::uword i0 = 0; i0 <= j0; i0 += tile_size) {
      const arma::uword rows = std::min(tile_size, n - i0);
      std::fill(t, t + tile_size * tile_size, 0.0);
      for (const OuterTerm& term : terms) {
        if (term.k == 0) continue;
        pack_rows(term.a, n, term.k, i0, rows, micro_rows, term.alpha, left);
        pack_rows(term.a, n, term.k, j0, cols, micro_cols, 1.0, right);
        tile_product(left, right, term.k, round_up(rows, micro_rows), round_up(cols, micro_cols),
                     t);
      }
      if (i0 == j0)
        for (arma::uword c = 0; c < cols; ++c)
          for (arma::uword r = c + 1; r < rows; ++r) t[c * tile_size + r] = t[r * tile_size + c];
      visit(worker, i0, j0, rows, cols, static_cast<const double*>(t));
    }
  };
  // one worker never enters the OpenMP runtime, whose regions cost more
  // than a small covariance
  if (workers == 1) {
    for (arma::uword column = 0; column < columns; ++column) column_of_tiles(column, 0);
    return;
  }
#ifdef _OPENMP
#pragma omp parallel for num_threads(workers) schedule(dynamic, 1)
#endif
  // the widest columns first, so that the last to be taken are short
  for (long long column = static_cast<long long>(columns) - 1; column >= 0; --column) {
#ifdef _OPENMP
    const int worker = omp_get_thread_num();
#else
    const int worker = 0;
#endif
    column_of_tiles(static_cast<arma::uword>(column), worker);
  }
}

// c := alpha a a' + beta c on the upper triangle of the n x n matrix c
// (column-major), with a an n x k matrix (leading dimension n); with beta 0,
// c is only written, as by the BLAS's dsyrk. The diagonal tiles are written
// whole.
inline void symmetric_rank_update(arma::uword n, arma::uword k, double alpha, const double* a,
                                  double beta, double* c, int threads) {
  for_each_upper_tile(n, {OuterTerm{a, k, alpha}}, threads,
                      [&](int, arma::uword i0, arma::uword j0, arma::uword rows, arma::uword cols,
                          const double* t) {
                        for (arma::uword q = 0; q < cols; ++q) {
                          double* to = c + (j0 + q) * n + i0;
                          const double* from = t + q * tile_size;
                          if (beta == 0.0)
                            std::copy(from, from + rows, to);
                          else
                            for (arma::uword r = 0; r < rows; ++r) to[r] = beta * to[r] + from[r];
                        }
                      });
}

// Copies the upper triangle of the n x n matrix c onto its lower one, a
// tile at a time, so that the reads across rows stay in the cache.
inline void mirror_upper(arma::uword n, double* c) {
  for (arma::uword j0 = 0; j0 < n; j0 += tile_size)
    for (arma::uword i0 = j0; i0 < n; i0 += tile_size)
      for (arma::uword j = j0; j < std::min(n, j0 + tile_size); ++j)
        for (arma::uword i = std::max(i0, j + 1); i < std::min(n, i0 + tile_size); ++i)
          c[j * n + i] = c[i * n + j];
}

}  // namespace detail

// Writes the whole of a a' + diag(d) (n x n, column-major) into `memory`,
// for a an n x k matrix (leading dimension n): each tile and its mirror.
inline void write_symmetric_product(arma::uword n, arma::uword k, const double* a,
                                    const double* d, double* memory, int threads) {
  detail::for_each_upper_tile(
      n, {OuterTerm{a, k, 1.0}}, threads,
      [&](int, arma::uword i0, arma::uword j0, arma::uword rows, arma::uword cols, const double* t) {
        for (arma::uword q = 0; q < cols; ++q)
          std::copy(t + q * detail::tile_size, t + q * detail::tile_size + rows,
                    memory + (j0 + q) * n + i0);
        if (i0 == j0) {
          for (arma::uword q = 0; q < cols; ++q) memory[(j0 + q) * (n + 1)] += d[j0 + q];
          return;
        }
        for (arma::uword r = 0; r < rows; ++r)
          for (arma::uword q = 0; q < cols; ++q)
            memory[(i0 + r) * n + j0 + q] = t[q * detail::tile_size + r];
      });
}

}  // namespace quadmom

#endif
