// The compiled path of factor_loglik() and conditional_moments(): every
// observation through the integrator on OpenMP threads, with the results
// written into R arrays allocated before the threads start. Workers touch
// nothing of R; the main thread looks for a user interrupt between its
// chunks of work and, once out of rows, until every thread is done; the
// wrapper raises what the rows report once the threads are done.
#ifdef _OPENMP
#include <omp.h>
#endif

#include <atomic>
#include <exception>
#include <iomanip>
#include <string>

#include "bridge.h"
#include "quadmom_types.h"

namespace {

// Refuses results of which one array would pass max_elements numbers,
// before anything is allocated: `per_row` numbers for each of the N rows.
void check_result_size(const char* what, double N, double per_row, arma::uword n) {
  if (N * per_row <= quadmom::max_elements) return;
  std::ostringstream out;
  out.precision(15);
  out << "`lower` and `upper` have " << N << " rows of " << n << " coordinates: their " << what
      << " would take " << N * per_row << " numbers (" << std::setprecision(3)
      << N * per_row * 8 / 1e9 << " GB), more than the " << std::setprecision(15)
      << quadmom::max_elements << " that one call returns; give at most "
      << std::floor(quadmom::max_elements / per_row) << " rows at a time.";
  Rcpp::stop(out.str());
}

void check_result_sizes(double rows, arma::uword n, arma::uword q, bool score,
                        bool moments, bool hessian) {
  if (score) check_result_size("derivatives by the loadings", rows, double(n) * q, n);
  if (hessian) {
    const double h = double(n) * (2 + q);
    check_result_size("second derivatives", rows, h * h, n);
  }
  if (moments) {
    check_result_size("conditional covariances", rows, double(n) * n, n);
    check_result_size("conditional covariances of the factors", rows, double(q) * q, n);
  }
}

Rcpp::NumericVector array_of(arma::uword a, arma::uword b, arma::uword c) {
  Rcpp::NumericVector out(static_cast<R_xlen_t>(a * b * c));
  out.attr("dim") = Rcpp::IntegerVector::create(a, b, c);
  return out;
}

// Where the results of every observation go, as column-major arrays with the
// observation varying fastest; a null pointer means not asked for.
struct Slots {
  double *loglik = nullptr, *error = nullptr, *scaled_error = nullptr;
  double *evaluations = nullptr;
  // derivatives of each log-likelihood: N x n (mu, sd, lower, upper),
  // N x n x q (loadings), N x q (latent_mean), N x q x q (latent_cov), and
  // the largest estimated error of each row's (N)
  double *d_mu = nullptr, *d_sd = nullptr, *d_lower = nullptr, *d_upper = nullptr,
         *d_loadings = nullptr, *d_latent_mean = nullptr, *d_latent_cov = nullptr,
         *score_error = nullptr;
  // second derivatives of each log-likelihood by (mu, sd, loadings), n (2 + q)
  // of them, as N x n (2 + q) x n (2 + q)
  double* d_hessian = nullptr;
  // given each observation's data: N x n means, n x n x N covariances of the
  // coordinates, N x q means and q x q x N covariances of the factors
  double *mean = nullptr, *cov = nullptr, *factor_mean = nullptr, *factor_cov = nullptr;
};

struct Data {
  const double *lower, *upper, *mu;
  arma::uword N;
  // the pseudo-inverse of the model's root (r x q)
  arma::mat root_inverse;
};

void write_score(const quadmom::Model& model, const quadmom::Integral& i, arma::uword j,
                 const Data& data, const Slots& out) {
  const arma::uword n = model.coordinates(), q = model.factors(), r = model.dimensions();
  const arma::uword N = data.N;
  const arma::vec& s = i.value.score;
  const arma::vec d_location = s.head(n);
  // the location of coordinate i at point k is mu_i + loadings_i f_k, with
  // f = latent_mean + root u
  arma::mat d_loadings = d_location * model.latent_mean.t();
  arma::mat d_latent_cov(q, q, arma::fill::zeros);
  if (r > 0) {
    const arma::mat d_location_u = arma::reshape(s.subvec(4 * n, 4 * n + n * r - 1), n, r);
    d_loadings += d_location_u * model.root.t();
    // the likelihood depends on the root only through latent_cov = root root',
    // so its derivative with respect to the root, loadings' d_location_u, is
    // 2 d_latent_cov root
    const arma::mat half = 0.25 * model.loadings.t() * d_location_u * data.root_inverse;
    d_latent_cov = half + half.t();
  }
  const arma::vec d_latent_mean = model.loadings.t() * d_location;
  for (arma::uword c = 0; c < n; ++c) {
    out.d_mu[j + c * N] = s[c];
    out.d_sd[j + c * N] = s[n + c];
    out.d_lower[j + c * N] = s[2 * n + c];
    out.d_upper[j + c * N] = s[3 * n + c];
    for (arma::uword f = 0; f < q; ++f) out.d_loadings[j + c * N + f * N * n] = d_loadings(c, f);
  }
  for (arma::uword f = 0; f < q; ++f) {
    out.d_latent_mean[j + f * N] = d_latent_mean[f];
    for (arma::uword g = 0; g < q; ++g)
      out.d_latent_cov[j + f * N + g * N * q] = d_latent_cov(f, g);
  }
  out.score_error[j] = i.error.score.n_elem > 0 ? i.error.score.max() : 0.0;
}

void write_moments(const quadmom::Model& model, const quadmom::Problem& p,
                   const quadmom::Integral& i, const Data& data, arma::uword j,
                   const Slots& out) {
  const arma::uword n = model.coordinates(), q = model.factors(), r = model.dimensions();
  const arma::uword N = data.N;
  const arma::vec& mean = i.value.mean;
  const arma::mat cov = quadmom::covariance(i.value);
  for (arma::uword c = 0; c < n; ++c) {
    // an exact value is known: its mean is the value
    out.mean[j + c * N] = p.is_exact(c) ? data.lower[j + c * N] : p.centre[c] + mean[c];
    for (arma::uword l = 0; l < n; ++l) out.cov[l + c * n + j * n * n] = cov(l, c);
  }
  arma::vec factor_mean = model.latent_mean;
  arma::mat factor_cov(q, q, arma::fill::zeros);
  if (r > 0) {
    factor_mean += model.root * mean.subvec(n, n + r - 1);
    factor_cov = model.root * cov.submat(n, n, n + r - 1, n + r - 1) * model.root.t();
  }
  for (arma::uword c = 0; c < q; ++c) {
    out.factor_mean[j + c * N] = factor_mean[c];
    for (arma::uword d = 0; d < q; ++d) out.factor_cov[d + c * q + j * q * q] = factor_cov(d, c);
  }
}

// The second derivatives of row j's log-likelihood by mu, sd and the
// loadings (column-major), from those by the locations, sds and locations
// times u of the integral: the location of coordinate i at u is
// mu_i + loadings_i (latent_mean + root u), linear in mu and the loadings.
void write_hessian(const quadmom::Model& model, const quadmom::Integral& i, arma::uword j,
                   const Data& data, const Slots& out) {
  const arma::uword n = model.coordinates(), q = model.factors(), r = model.dimensions();
  const arma::uword N = data.N, h = n * (2 + q);
  const arma::mat& in = i.value.hessian;
  // the k-th of mu, sd and the loadings moves at most 1 + r of the
  // integral's variables: visit(row, factor) for each
  const auto moved_by = [&](arma::uword k, auto visit) {
    if (k < 2 * n) return visit(k, 1.0);
    const arma::uword f = (k - 2 * n) / n, c = (k - 2 * n) % n;
    visit(c, model.latent_mean[f]);
    for (arma::uword d = 0; d < r; ++d) visit(2 * n + d * n + c, model.root.at(f, d));
  };
  arma::mat right(in.n_rows, h, arma::fill::zeros);
  for (arma::uword k = 0; k < h; ++k)
    moved_by(k, [&](arma::uword row, double by) {
      if (by != 0) right.col(k) += by * in.col(row);
    });
  for (arma::uword b = 0; b < h; ++b)
    for (arma::uword a = 0; a < h; ++a) {
      double sum = 0.0;
      moved_by(a, [&](arma::uword row, double by) { sum += by * right.at(row, b); });
      out.d_hessian[j + N * (a + h * b)] = sum;
    }
}

// Row j, start to end; its status (and the size of the largest grid it
// asked for) for the wrapper to raise.
quadmom::Status evaluate_row(const quadmom::Model& model, const Data& data, arma::uword j,
                             const quadmom::Request& request,
                             const quadmom::bridge::Rules& rules,
                             const quadmom::Settings& settings, const Slots& out,
                             quadmom::Interrupter& stop, double& points_asked,
                             std::string& failure) {
  const quadmom::Problem p = quadmom::observation(model, data.lower + j, data.upper + j,
                                                  data.mu + j, data.N);
  const quadmom::Integral i = quadmom::bridge::integrate(p, request, rules, settings, stop);
  points_asked = i.points_asked;
  if (i.status == quadmom::Status::failed) failure = i.failure;
  if (i.status != quadmom::Status::done && i.status != quadmom::Status::zero_probability)
    return i.status;
  out.loglik[j] = i.value.log_prob;
  out.error[j] = i.error.log_prob;
  out.scaled_error[j] = i.error.scaled;
  out.evaluations[j] = i.evaluations;
  if (i.status == quadmom::Status::zero_probability) return i.status;
  if (request.score) write_score(model, i, j, data, out);
  if (request.hessian) write_hessian(model, i, j, data, out);
  if (request.moments) write_moments(model, p, i, data, j, out);
  return quadmom::Status::done;
}

}  // namespace

// Refuses N rows of n coordinates over q factors whose results, as asked,
// one call could not return, before any is made.
// [[Rcpp::export(rng = false)]]
void check_observation_sizes(double N, int n, int q, bool score, bool moments, bool hessian) {
  check_result_sizes(N, n, q, score, moments, hessian);
}

// Log-likelihood contributions of the rows of `lower` and `upper` (N x n;
// lower == upper marks an exact value), with their estimated errors, and
// their derivatives (`score`) or the conditional moments given each row
// (`moments`), and with `hessian` the second derivatives by mu, sd and the
// loadings as well. `mu` is N x n. The rules and settings are those of
// factor_integral(); without `twin_check` the sparse grids of many factors
// go without the check of their twins, for passes whose errors nobody
// reads. Runs on `threads` OpenMP threads; the results do not depend on
// their number.
// [[Rcpp::export(rng = false)]]
Rcpp::List factor_observations(const arma::mat& lower, const arma::mat& upper,
                               const arma::mat& mu, const arma::vec& sd,
                               const arma::mat& loadings, const arma::vec& latent_mean,
                               const arma::mat& latent_cov, const arma::vec& nodes,
                               const arma::vec& weights, const std::vector<int>& orders, int lower_orders,
                               double tol, int order, double budget, bool score,
                               bool moments, bool hessian, bool twin_check, int threads) {
  const arma::uword N = lower.n_rows, n = sd.n_elem, q = loadings.n_cols;
  if (lower.n_cols != n || upper.n_cols != n || mu.n_cols != n || upper.n_rows != N ||
      mu.n_rows != N)
    Rcpp::stop(quadmom::message::model_sizes_disagree);
  if (!(tol > 0) || !(budget >= 0))
    Rcpp::stop(quadmom::message::bad_tol_or_budget);
  const quadmom::Model model =
      quadmom::bridge::checked_model(sd, loadings, latent_mean, latent_cov);
  const quadmom::bridge::Rules rules =
      quadmom::bridge::rules_of(nodes, weights, orders, lower_orders);
  hessian = hessian && score;
  check_result_sizes(N, n, q, score, moments, hessian);
  quadmom::Settings settings;
  settings.tol = tol;
  settings.order = order;
  settings.budget = budget;
  settings.twin_check = twin_check;
  quadmom::Request request;
  request.score = score;
  request.hessian = hessian;
  request.moments = request.factors = moments;
  const Data data{lower.memptr(), upper.memptr(), mu.memptr(), N, arma::pinv(model.root)};

  Rcpp::NumericVector loglik(N), error(N), scaled_error(N), evaluations(N);
  // NULL where not asked for: the list is made at once, since a name added
  // to an Rcpp::List copies it by way of a thrown and caught exception
  Rcpp::RObject score_of, score_error_of, moments_of, hessian_of;
  Slots slots;
  slots.loglik = loglik.begin();
  slots.error = error.begin();
  slots.scaled_error = scaled_error.begin();
  slots.evaluations = evaluations.begin();
  if (score) {
    Rcpp::NumericMatrix d_mu(N, n), d_sd(N, n), d_lower(N, n), d_upper(N, n),
        d_latent_mean(N, q);
    Rcpp::NumericVector d_loadings = array_of(N, n, q), d_latent_cov = array_of(N, q, q),
                        score_error(N);
    slots.d_mu = d_mu.begin();
    slots.d_sd = d_sd.begin();
    slots.d_lower = d_lower.begin();
    slots.d_upper = d_upper.begin();
    slots.d_loadings = d_loadings.begin();
    slots.d_latent_mean = d_latent_mean.begin();
    slots.d_latent_cov = d_latent_cov.begin();
    slots.score_error = score_error.begin();
    score_of = Rcpp::List::create(
        Rcpp::Named("mu") = d_mu, Rcpp::Named("sd") = d_sd, Rcpp::Named("lower") = d_lower,
        Rcpp::Named("upper") = d_upper, Rcpp::Named("loadings") = d_loadings,
        Rcpp::Named("latent_mean") = d_latent_mean, Rcpp::Named("latent_cov") = d_latent_cov);
    score_error_of = score_error;
  }
  if (hessian) {
    const arma::uword h = n * (2 + q);
    Rcpp::NumericVector d_hessian = array_of(N, h, h);
    slots.d_hessian = d_hessian.begin();
    hessian_of = d_hessian;
  }
  if (moments) {
    Rcpp::NumericMatrix mean(N, n), factor_mean(N, q);
    Rcpp::NumericVector cov = array_of(n, n, N), factor_cov = array_of(q, q, N);
    slots.mean = mean.begin();
    slots.cov = cov.begin();
    slots.factor_mean = factor_mean.begin();
    slots.factor_cov = factor_cov.begin();
    moments_of = Rcpp::List::create(
        Rcpp::Named("mean") = mean, Rcpp::Named("cov") = cov,
        Rcpp::Named("factor_mean") = factor_mean, Rcpp::Named("factor_cov") = factor_cov);
  }
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("loglik") = loglik, Rcpp::Named("error") = error,
      Rcpp::Named("scaled_error") = scaled_error, Rcpp::Named("evaluations") = evaluations,
      Rcpp::Named("score") = score_of, Rcpp::Named("score_error") = score_error_of,
      Rcpp::Named("moments") = moments_of, Rcpp::Named("hessian") = hessian_of);

#ifdef _OPENMP
  // more threads than observations only cost their start-up
  threads = static_cast<int>(std::max<arma::uword>(
      1, std::min<arma::uword>(N, threads < 1 ? 1 : static_cast<arma::uword>(threads))));
#else
  (void)threads;
#endif
  quadmom::Interrupter stop(quadmom::bridge::interrupt_pending);
  std::vector<quadmom::Status> status(N, quadmom::Status::done);
  std::vector<double> points_asked(N, 0.0);
  // an exception may not leave a thread of the loop: the linear algebra's
  // own errors (memory exhaustion the integrator reports itself) are carried
  // out and raised here as they were
  std::exception_ptr thrown = nullptr;
  // the message of the first row that failed inside the integrator
  std::string failure;
  // Rows are handed out one at a time; a thread asks the shared flag before
  // each. The main thread, once out of rows, polls for the user's interrupt
  // until the others have finished theirs, so that one long row on another
  // thread still stops at an interrupt.
  std::atomic<arma::uword> rows_done{0};
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
#endif
  {
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1) nowait
#endif
    for (int j = 0; j < static_cast<int>(N); ++j) {
      if (stop.stopped()) {
        status[j] = quadmom::Status::interrupted;
      } else {
        try {
          std::string row_failure;
          status[j] = evaluate_row(model, data, j, request, rules, settings, slots, stop,
                                   points_asked[j], row_failure);
          if (!row_failure.empty()) {
#ifdef _OPENMP
#pragma omp critical
#endif
            if (failure.empty()) failure = row_failure;
          }
        } catch (const std::exception&) {
#ifdef _OPENMP
#pragma omp critical
#endif
          if (!thrown) thrown = std::current_exception();
          stop.stop();
        }
      }
      rows_done.fetch_add(1, std::memory_order_acq_rel);
    }
#ifdef _OPENMP
    if (omp_get_thread_num() == 0)
#endif
      stop.poll_until([&] { return rows_done.load(std::memory_order_acquire) == N; });
  }
  if (thrown) std::rethrow_exception(thrown);
  for (arma::uword j = 0; j < N; ++j)
    if (status[j] == quadmom::Status::interrupted) quadmom::bridge::raise(status[j]);
  for (arma::uword j = 0; j < N; ++j) {
    if (status[j] == quadmom::Status::done) continue;
    std::ostringstream context;
    context << "Row " << j + 1 << " of `lower` and `upper`: ";
    quadmom::bridge::raise(status[j], context.str(), points_asked[j], model.dimensions(),
                           failure);
  }
  return out;
}
