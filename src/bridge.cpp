// Rules from R, interrupts and the integrator's statuses as R conditions.
#include "bridge.h"

#include <R_ext/Utils.h>

#include "r_services.h"

namespace quadmom {
namespace bridge {

namespace {

// R_CheckUserInterrupt() leaves by a long jump when an interrupt is pending, which would skip the
// destructors of the C++ frames it crosses. It is therefore called only under R_ToplevelExec(),
// whose callback signature this wrapper has.
void check_interrupt(void*) { R_CheckUserInterrupt(); }

std::string not_psd(arma::uword q) {
  std::ostringstream out;
  out << "`latent_cov` must be a symmetric positive semi-definite " << q << " x " << q
      << " matrix.";
  return out.str();
}

}  // namespace

Rules rules_of(const arma::vec& nodes, const arma::vec& weights,
               const std::vector<int>& orders, int lower) {
  // Summed in doubles, so that large orders cannot overflow an int before the comparison with the
  // number of nodes.
  double total = 0;
  bool positive = lower >= 0;
  for (int order : orders) {
    total += order;
    positive = positive && order > 0;
  }
  // The rules of orders 1 to `lower` take 1 + 2 + ... + lower nodes: orders {3, 5} with lower = 2
  // need 8 + 3 = 11. A lower of -1 would add 0 and go unnoticed here, hence the sign test in
  // `positive`.
  total += lower * (lower + 1.0) / 2.0;
  if (orders.size() < 2 || !positive || nodes.n_elem != weights.n_elem ||
      total != nodes.n_elem)
    Rcpp::stop("The rules need two or more positive orders that add up to the number of "
               "nodes and of weights.");
  Rules rules;
  arma::uword at = 0;
  // Cuts the next `order` nodes and weights and moves `at` past them. The checks above keep the
  // slices in range, and an order of 0 would make the inclusive end at + order - 1 wrong. Both
  // loops share `at`, so the ladder must be taken first: with {3, 5} and lower = 2 it gets
  // elements 0-2 and 3-7, the lower rules 8 and 9-10.
  const auto take = [&](int order, std::vector<Rule>& to) {
    Rule rule;
    rule.nodes = nodes.subvec(at, at + order - 1);
    rule.weights = weights.subvec(at, at + order - 1);
    to.push_back(std::move(rule));
    at += order;
  };
  for (int order : orders) take(order, rules.ladder);
  for (int order = 1; order <= lower; ++order) take(order, rules.lower);
  return rules;
}

// R_ToplevelExec() gives FALSE when the check jumped out. The check uses up the interrupt, so a
// caller that sees true has to pass it on, as raise() does for Status::interrupted.
bool interrupt_pending() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

Model checked_model(const arma::vec& sd, const arma::mat& loadings,
                    const arma::vec& latent_mean, const arma::mat& latent_cov) {
  const arma::uword n = sd.n_elem, q = loadings.n_cols;
  if (loadings.n_rows != n || latent_mean.n_elem != q || latent_cov.n_rows != q ||
      latent_cov.n_cols != q)
    Rcpp::stop(message::model_sizes_disagree);
  // base::eigen refuses what is not finite, which is not symmetric either
  const Eigen eigen = is_symmetric(latent_cov) ? eigen_of(latent_cov) : Eigen();
  Model model;
  // Every status but done ends in the same message about `latent_cov`, so a new way for
  // make_model() to fail would be reported as that too.
  if (make_model(sd, loadings, latent_mean, latent_cov, eigen, model) != Status::done)
    Rcpp::stop(not_psd(q));
  return model;
}

std::string mode_search_failed(Status status, int max_steps) {
  std::ostringstream reason;
  if (status == Status::mode_not_finite_at_mean)
    reason << "the log-probability of the rectangle is not finite at the latent mean";
  else if (status == Status::mode_curvature_not_finite)
    reason << "the curvature of the log-integrand is not finite";
  else
    reason << "Newton's method did not converge in " << max_steps << " steps";
  return std::string("The search for the mode of the integrand over the latent factors "
                     "failed: ") +
         reason.str() +
         ". Check that the rectangle's probability is not zero at working precision, "
         "and that no `sd` is vanishingly small against its loadings, which makes the "
         "integrand a step.";
}

std::string failure(Status status, double points_asked, arma::uword dimensions,
                    const std::string& what) {
  switch (status) {
    case Status::mode_not_finite_at_mean:
    case Status::mode_curvature_not_finite:
    case Status::mode_no_convergence:
      return mode_search_failed(status);
    case Status::zero_probability:
      return "the data have probability zero at working precision; their score and "
             "conditional moments are undefined.";
    case Status::latent_cov_not_psd:
      return "`latent_cov` must be a symmetric positive semi-definite matrix.";
    // The estimate counts 2 * dimensions + 2 doubles of 8 bytes a point, rounded up to whole MB:
    // 1e6 points over 2 factors give 48e6 / 1048576 = 45.8, shown as 46.
    case Status::out_of_memory: {
      std::ostringstream out;
      out << "out of memory: a grid of " << points_asked << " points over " << dimensions
          << " factor" << (dimensions == 1 ? "" : "s") << " was asked for (about "
          << std::ceil(points_asked * (2.0 * dimensions + 2.0) * 8.0 / 1048576.0)
          << " MB); lower `order`.";
      return out.str();
    }
    case Status::grid_misses_rectangle:
      return "every point of the grid of the given `order` has probability zero, though "
             "the rectangle's is not zero: the grid misses where it lies. Leave `order` at "
             "its default, NULL, with `adaptive = TRUE`: that grid is centred where the "
             "probability lies and refined to `tol`.";
    case Status::invalid_arguments:
      return "the rules or settings handed to the integrator are unusable.";
    case Status::failed:
      return "the computation failed: " + what + ".";
    default:
      return "the computation did not finish.";
  }
}

void raise(Status status, const std::string& context, double points_asked,
           arma::uword dimensions, const std::string& what) {
  if (status == Status::done) return;
  // Thrown as a C++ exception, so that destructors run before Rcpp turns it into R's interrupt;
  // failure() has no wording for this status.
  if (status == Status::interrupted) throw Rcpp::internal::InterruptedException();
  std::string message = failure(status, points_asked, dimensions, what);
  if (context.empty() && status != Status::zero_probability) Rcpp::stop(message);
  Rcpp::stop(context + message);
}

}  // namespace bridge
}  // namespace quadmom
