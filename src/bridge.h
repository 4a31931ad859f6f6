// Between R and the integrator: the rules as R hands them over, the user
// interrupt as the integrator asks for it, and its statuses as R errors.
#ifndef QUADMOM_BRIDGE_H
#define QUADMOM_BRIDGE_H

#include <RcppArmadillo.h>

#include <quadmom/integral.h>
#include <quadmom/problem.h>
#include <quadmom/rule.h>

#include "quadmom_types.h"

namespace quadmom {
namespace bridge {

// The rules of an integral: the ladder and the rules of orders 1, 2, ...
// below it (see quadmom::integrate()).
struct Rules {
  std::vector<Rule> ladder, lower;
};

// quadmom::integrate(), compiled once, in core.cpp: the other files see only
// the types of an integral, so that a change to the integrator recompiles
// core.cpp alone.
Integral integrate(const Problem& p, const Request& request, const Rules& rules,
                   const Settings& settings, Interrupter& stop);

// Rules given one after the other: `orders` says how many of the nodes and
// weights each rule of the ladder takes, and the rules of orders 1 to
// `lower` follow. Refuses orders that do not add up to the nodes, or fewer
// than two rules in the ladder.
Rules rules_of(const arma::vec& nodes, const arma::vec& weights,
               const std::vector<int>& orders, int lower);

// The model shared by the observations; refuses arguments whose sizes
// disagree and a latent_cov without a root.
Model checked_model(const arma::vec& sd, const arma::mat& loadings,
                    const arma::vec& latent_mean, const arma::mat& latent_cov);

std::string mode_search_failed(Status status, int max_steps = max_mode_steps);

// What went wrong, in words, for a status other than done and interrupted;
// `what` is the message of the exception behind Status::failed.
std::string failure(Status status, double points_asked, arma::uword dimensions,
                    const std::string& what = "");

// Raises `status` in R: an interrupt as R's interrupt, anything else as an
// error whose message starts with `context`. Returns for `done`.
void raise(Status status, const std::string& context = "", double points_asked = 0,
           arma::uword dimensions = 0, const std::string& what = "");

}  // namespace bridge
}  // namespace quadmom

#endif
