// Smolyak sparse grids over the whitened factors, centred and scaled at the
// mode of the integrand as the adaptive tensor grids are. A sparse grid is a
// signed combination of tensor products of univariate rules whose sizes
// differ from factor to factor. The univariate rules are Genz and Keister's
// nested extensions of Gauss-Hermite rules for the normal density (1, 3, 7,
// 9, 17, 19, 31, 33 and 35 points), so that the tensor products share most
// of their points. An index j gives each factor the position of its rule in
// that sequence. The classical grid of level L (as Heiss and Winschel number
// them) is exact for polynomials of total degree 2L - 1; the
// dimension-adaptive grid (Gerstner and Griebel) grows its index set where
// the differences between the tensor rules, measured on the probability,
// are largest.
#ifndef QUADMOM_SPARSE_GRID_H
#define QUADMOM_SPARSE_GRID_H

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "kernel.h"
#include "limits.h"

namespace quadmom {

// The position of each factor's rule in the sequence.
using SparseIndex = std::vector<int>;
using SparseIndexSet = std::set<SparseIndex>;

// The number of nested rules, the highest level of a classical grid, and
// the most factors whose points' keys fit in 64 bits.
const int nested_rules = 9;
const int max_sparse_level = limits::max_sparse_level;
const arma::uword max_sparse_dimensions = limits::max_factors;

namespace detail {

// The non-negative nodes of the largest rule, increasing, and the rules as
// Heiss and Winschel tabulate them: the number of non-negative nodes, which
// of those nodes, and their weights (that of each of +x and -x).
const double genz_keister_nodes[18] = {
  0,
  0.24899229757996061,
  0.74109534999454085,
  1.230423634027306,
  1.7320508075688772,
  2.2336260616769419,
  2.5960831150492023,
  2.8612795760570582,
  3.2053337944991944,
  3.6353185190372783,
  4.1849560176727323,
  4.7364330859522967,
  5.1870160399136562,
  5.6981777684881099,
  6.3633944943363696,
  7.1221067008046166,
  7.9807717985905606,
  9.0169397898903032,
};

struct NestedRule {
  int size;
  int node[18];
  double weight[18];
};

const NestedRule genz_keister_rules[nested_rules] = {
  {1, {0}, {1}},
  {2, {0, 4}, {0.66666666666666663, 0.16666666666666666}},
  {4, {0, 2, 4, 10}, {0.45874486825749189, 0.13137860698313561, 0.13855327472974924, 0.00069568415836913987}},
  {5, {0, 2, 4, 7, 10}, {0.25396825396825407, 0.27007432957793776, 0.094850948509485125, 0.0079963254708935293, 9.426945755651747e-05}},
  {9, {0, 2, 3, 4, 6, 7, 10, 12, 14}, {0.26692223033505302, 0.25456123204171222, 0.014192654826449365, 0.08868100215202801, 0.0019656770938777492, 0.0070334802378279075, 0.00010563783615416941, -8.2049207541509217e-07, 2.1136499505424257e-08}},
  {10, {0, 2, 3, 4, 6, 7, 8, 10, 12, 14}, {0.30346719985420623, 0.20832499164960877, 0.061151730125247716, 0.06409605468680761, 0.018085234254798462, -0.0063372247933737571, 0.0028848804365067559, 6.0123369459847997e-05, 6.094808731468984e-07, 8.6296846022298632e-10}},
  {16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 15, 16, 17}, {0.25890005324151566, 0.028128101540033167, 0.1996886351173455, 0.065417392836092561, 0.061718532565867179, 0.0017608475581318002, 0.01659249269893601, -0.0055610063068358157, 0.0027298430467334002, 1.5044205390914219e-05, 5.9474961163931621e-05, 6.1435843232617913e-07, 7.9298267864869338e-10, 5.1158053105504208e-12, -1.4840835740298868e-13, 1.2618464280815118e-15}},
  {17, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17}, {0.13911022236338039, 0.10387687125574284, 0.17607598741571459, 0.077443602746299481, 0.054677556143463042, 0.0073530110204955076, 0.01152924706539879, -0.0027712189007789243, 0.0021202259559596325, 8.3236045295766745e-05, 5.5691158981081479e-05, 6.9086261179113738e-07, -1.348601734854293e-08, 1.5542195992782658e-09, -1.9341305000880955e-11, 2.6640625166231651e-13, -9.9313913286822465e-16}},
  {18, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, {0.00051489450806921377, 0.19176011588804434, 0.14807083115521585, 0.092364726716986353, 0.045273685465150391, 0.015673473751851151, 0.0031554462691875513, 0.0023113452403522071, 0.00081895392750226735, 0.00027524214116785131, 3.5729348198975332e-05, 2.7342206801187888e-06, 2.467642134579814e-07, 2.1394194479561062e-08, 4.6011760348655917e-10, 3.0972223576062995e-12, 5.4500412650638128e-15, 1.0541326582334014e-18}}
};

// The lowest level at which a classical grid takes each rule: the rule at
// position p is exact to degree 2 first_level[p] - 1 at least.
const int first_level[nested_rules] = {1, 2, 4, 5, 9, 10, 16, 17, 18};

// A node's number: 17 + k for the k-th non-negative node, 17 - k for its
// negative; a point's key: the numbers of its coordinates in base 35.
const int node_numbers = 35, zero_node = 17;

inline double node_value(int number) {
  return number >= zero_node ? genz_keister_nodes[number - zero_node]
                             : -genz_keister_nodes[zero_node - number];
}

// The rule at position p (from 1), made once: the numbers of its nodes on
// the whole line and their weights.
struct NumberedRule {
  std::vector<int> number;
  std::vector<double> weight;
};

inline const NumberedRule& level_rule(int position) {
  static const std::vector<NumberedRule> rules = [] {
    std::vector<NumberedRule> out;
    for (const NestedRule& nested : genz_keister_rules) {
      NumberedRule rule;
      for (int k = nested.size - 1; k > 0; --k) {
        rule.number.push_back(zero_node - nested.node[k]);
        rule.weight.push_back(nested.weight[k]);
      }
      for (int k = 0; k < nested.size; ++k) {
        rule.number.push_back(zero_node + nested.node[k]);
        rule.weight.push_back(nested.weight[k]);
      }
      out.push_back(rule);
    }
    return out;
  }();
  return rules[position - 1];
}

// The difference of the rule at position p and the one before (nothing
// before the first): the nodes of rule p with the weights of rule p less
// those of rule p - 1, which the nesting puts at the same nodes. The
// tensor product of such differences over the factors of an index j is
// what j adds to a sparse grid (Gerstner and Griebel's surplus).
inline const NumberedRule& level_difference(int position) {
  static const std::vector<NumberedRule> differences = [] {
    std::vector<NumberedRule> out;
    for (int p = 1; p <= nested_rules; ++p) {
      NumberedRule d = level_rule(p);
      if (p > 1) {
        const NumberedRule& before = level_rule(p - 1);
        for (std::size_t k = 0; k < d.number.size(); ++k)
          for (std::size_t b = 0; b < before.number.size(); ++b)
            if (before.number[b] == d.number[k]) d.weight[k] -= before.weight[b];
      }
      out.push_back(d);
    }
    return out;
  }();
  return differences[position - 1];
}

// The sum of the levels above the first that index j takes.
inline int level_sum(const SparseIndex& j) {
  int sum = 0;
  for (int position : j) sum += first_level[position - 1] - 1;
  return sum;
}

inline double tensor_size(const SparseIndex& j) {
  double size = 1.0;
  for (int position : j) size *= level_rule(position).number.size();
  return size;
}

// The tensor product of the rules of index j (or, with `differences`, of
// the differences of the rules): its points' keys and weights. The factors'
// nodes count like an odometer's digits, the first fastest; the key and the
// products of the weights of the factors from each digit up are updated
// from the digits that turned, so that a point costs a few operations
// whatever the number of factors.
inline void tensor_points(const SparseIndex& j, std::vector<std::uint64_t>& keys,
                          std::vector<double>& weights, bool differences = false) {
  const std::size_t points = static_cast<std::size_t>(tensor_size(j));
  keys.resize(points);
  weights.resize(points);
  const std::size_t r = j.size();
  std::vector<const NumberedRule*> rules;
  for (int position : j)
    rules.push_back(differences ? &level_difference(position) : &level_rule(position));
  std::vector<std::size_t> at(r, 0);
  std::vector<std::uint64_t> place(r, 1);
  for (std::size_t d = 1; d < r; ++d) place[d] = place[d - 1] * node_numbers;
  // above[d]: the product of the weights of factors d, ..., r - 1 at their
  // nodes, above[r] = 1; key: the other factors' part of the key
  std::vector<double> above(r + 1, 1.0);
  std::uint64_t key = 0;
  for (std::size_t d = r; d-- > 1;) {
    above[d] = rules[d]->weight[0] * above[d + 1];
    key += place[d] * rules[d]->number[0];
  }
  const NumberedRule& first = *rules[0];
  const std::size_t sweep = first.number.size();
  for (std::size_t k = 0; k < points; k += sweep) {
    const double other = above[1];
    for (std::size_t i = 0; i < sweep; ++i) {
      keys[k + i] = key + first.number[i];
      weights[k + i] = first.weight[i] * other;
    }
    // turn the digits above the first: each that wraps turns the next
    std::size_t d = 1;
    for (; d < r; ++d) {
      const std::vector<int>& number = rules[d]->number;
      key -= place[d] * number[at[d]];
      if (++at[d] == number.size()) at[d] = 0;
      key += place[d] * number[at[d]];
      if (at[d] != 0) break;
    }
    for (std::size_t e = std::min(d, r - 1) + 1; e-- > 1;)
      above[e] = rules[e]->weight[at[e]] * above[e + 1];
  }
}

// The points of the keys given, one per row, over r factors.
inline arma::mat key_points(const std::vector<std::uint64_t>& keys, arma::uword r) {
  arma::mat z(keys.size(), r);
  for (arma::uword k = 0; k < z.n_rows; ++k) {
    std::uint64_t rest = keys[k];
    for (arma::uword d = 0; d < r; ++d) {
      z.at(k, d) = node_value(static_cast<int>(rest % node_numbers));
      rest /= node_numbers;
    }
  }
  return z;
}

// j + e for the corner e of {0, 1}^r numbered `corner` (bit d for factor d),
// with (-1)^|e| in `sign`; `step` is +1 or -1.
inline SparseIndex corner_of(const SparseIndex& j, unsigned corner, int step, double& sign) {
  SparseIndex out = j;
  sign = 1.0;
  for (std::size_t d = 0; d < j.size(); ++d)
    if (corner & (1u << d)) {
      out[d] += step;
      sign = -sign;
    }
  return out;
}

// The weight of tensor rule j in the combination over a downward-closed
// index set: sum over e in {0, 1}^r with j + e in the set of (-1)^|e|.
inline double combination_coefficient(const SparseIndex& j, const SparseIndexSet& set) {
  double c = 0.0;
  for (unsigned corner = 0; corner < (1u << j.size()); ++corner) {
    double sign = 1.0;
    if (set.count(corner_of(j, corner, 1, sign))) c += sign;
  }
  return c;
}

}  // namespace detail

// The indices of the classical grid of `level` over r factors: those whose
// levels above the first add up to less than `level`. Over many factors
// they are many: `stop`, where given, is asked as they are found, and the
// set stops short once it said stop.
inline SparseIndexSet smolyak_indices(arma::uword r, int level, Interrupter* stop = nullptr) {
  SparseIndexSet out{SparseIndex(r, 1)};
  std::vector<SparseIndex> reached(out.begin(), out.end());
  while (!reached.empty()) {
    if (stop && stop->stopped()) break;
    const SparseIndex from = reached.back();
    reached.pop_back();
    for (arma::uword d = 0; d < r; ++d) {
      SparseIndex to = from;
      if (++to[d] > nested_rules || detail::level_sum(to) >= level) continue;
      if (out.insert(to).second) reached.push_back(to);
    }
  }
  return out;
}

namespace detail {

// Values by the keys of points, in the order the keys came: an
// open-addressing table of the keys with their positions in that order, so
// that a lookup touches a cache line or two where a node-based map chases
// pointers across the heap, and compares keys without touching the values.
// Iterates as (key, value) pairs in that order.
template <class Value>
class KeyedTable {
 public:
  static const std::size_t absent = static_cast<std::size_t>(-1);

  // The position of `key`, or `absent`.
  std::size_t find(std::uint64_t key) const {
    if (slots_.empty()) return absent;
    for (std::size_t s = slot_of(key);; s = (s + 1) & mask_) {
      const Slot& slot = slots_[s];
      if (slot.at == 0) return absent;
      if (slot.key == key) return slot.at - 1;
    }
  }

  // The position of `key`, added with a value-initialised value if absent.
  std::size_t insert(std::uint64_t key) {
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    std::size_t s = slot_of(key);
    for (; slots_[s].at != 0; s = (s + 1) & mask_)
      if (slots_[s].key == key) return slots_[s].at - 1;
    entries_.emplace_back(key, Value());
    slots_[s] = Slot{key, entries_.size()};
    return entries_.size() - 1;
  }

  Value& value(std::size_t at) { return entries_[at].second; }

  // Hints that `key` will be looked up, or that the value at `at` will be
  // used.
  void prefetch_slot(std::uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(key)]);
  }
  void prefetch_value(std::size_t at) const { __builtin_prefetch(&entries_[at]); }
  std::size_t size() const { return entries_.size(); }
  typename std::vector<std::pair<std::uint64_t, Value>>::const_iterator begin() const {
    return entries_.begin();
  }
  typename std::vector<std::pair<std::uint64_t, Value>>::const_iterator end() const {
    return entries_.end();
  }

 private:
  // a key and its position plus 1; 0 is empty (as Slot() is)
  struct Slot {
    std::uint64_t key;
    std::size_t at;
  };

  // Fibonacci hashing: the top bits of the key times 2^64 / phi, which
  // spreads the keys' mixed-radix digits over the table
  std::size_t slot_of(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void grow() {
    const std::size_t size = slots_.empty() ? 1024 : 2 * slots_.size();
    slots_.assign(size, Slot());
    mask_ = size - 1;
    shift_ = 64;
    for (std::size_t s = size; s > 1; s >>= 1) --shift_;
    for (std::size_t at = 0; at < entries_.size(); ++at) {
      std::size_t s = slot_of(entries_[at].first);
      while (slots_[s].at != 0) s = (s + 1) & mask_;
      slots_[s] = Slot{entries_[at].first, at + 1};
    }
  }

  std::vector<std::pair<std::uint64_t, Value>> entries_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

// The grid of the points keyed as above, with their weights, centred at the
// mode; points whose weights cancel or underflow are left out.
inline LatentGrid keyed_grid(const std::unordered_map<std::uint64_t, double>& weight_at,
                             const Mode& mode) {
  std::vector<std::uint64_t> kept;
  std::vector<double> kept_weight;
  for (const auto& point : weight_at)
    if (point.second != 0) {
      kept.push_back(point.first);
      kept_weight.push_back(point.second);
    }
  const arma::vec weight(kept_weight);
  LatentGrid grid;
  centre_at_mode(mode, key_points(kept, mode.u.n_elem), arma::log(arma::abs(weight)), grid);
  grid.sign = arma::sign(weight);
  return grid;
}

}  // namespace detail

// The grid for N(0, I) of a downward-closed index set: the tensor rules'
// points with their weights times the rules' coefficients, points that
// several rules share merged; then centred at the mode. Points whose weights
// cancel or underflow are left out. Asks `stop` between the tensor rules;
// false when it said stop.
inline bool sparse_grid(const SparseIndexSet& set, const Mode& mode, LatentGrid& grid,
                        Interrupter& stop) {
  std::unordered_map<std::uint64_t, double> weight_at;
  std::vector<std::uint64_t> keys;
  std::vector<double> w;
  for (const SparseIndex& j : set) {
    if (stop.stopped()) return false;
    const double c = detail::combination_coefficient(j, set);
    if (c == 0) continue;
    detail::tensor_points(j, keys, w);
    for (std::size_t k = 0; k < keys.size(); ++k) weight_at[keys[k]] += c * w[k];
  }
  grid = detail::keyed_grid(weight_at, mode);
  return true;
}

inline LatentGrid sparse_grid(const SparseIndexSet& set, const Mode& mode) {
  Interrupter never;
  LatentGrid grid;
  sparse_grid(set, mode, grid, never);
  return grid;
}

// The points of the classical grid of `level` over r factors, as the sum of
// its tensor rules' sizes (shared points counted as often as they are
// shared).
inline double smolyak_work(arma::uword r, int level) {
  double work = 0.0;
  for (const SparseIndex& j : smolyak_indices(r, level)) work += detail::tensor_size(j);
  return work;
}

// What visiting a point again (one lookup) costs next to evaluating the
// integrand there: measured at 0.04 to 0.11 over five to eight factors and
// 8 to 20 coordinates.
const double revisit_cost = 0.1;

// The Householder reflection of r dimensions that takes the first axis to
// the diagonal (1, ..., 1) / sqrt(r): the axes of a second grid that meets
// the integrand's features at other angles than the first.
inline arma::mat twin_rotation(arma::uword r) {
  arma::vec v(r);
  v.fill(-1.0 / std::sqrt(static_cast<double>(r)));
  v[0] += 1.0;
  const double length = arma::dot(v, v);
  arma::mat out = arma::eye(r, r);
  if (length > 0) out -= (2.0 / length) * v * v.t();
  return out;
}

// The dimension-adaptive index set (Gerstner and Griebel): `old` indices,
// whose forward neighbours have been looked at, and `active` ones, each with
// its surplus: the tensor product of the rules' differences (see
// level_difference()) summed over the probability, relative to the
// probability at the first point. The grid of every index so far is the sum
// of their surpluses' weights, kept point by point as the indices come.
// The integrand is evaluated once at each point, counted in `evaluations`;
// no index is taken whose points would take them, with the `overhead` of
// the points visited again, past `budget`. With a `rotation`, the grid's
// axes are those of the curvature at the mode turned by it.
class SparseSearch {
 public:
  SparseSearch(const Problem& p, const Mode& mode, double budget, double& evaluations,
               Interrupter& stop, int threads = 1, const arma::mat* rotation = nullptr)
      : evaluations(evaluations), p_(p), has_exact_(p.has_exact()), mode_(mode),
        scale_(turned_scale(mode, rotation)), budget_(budget), stop_(stop),
        threads_(threads) {}

  // Starts from the single point, old, and the rules one step up in one
  // factor each, active. False when interrupted or out of budget.
  bool start() {
    const SparseIndex first(mode_.u.n_elem, 1);
    if (!activate(first)) return false;
    retire(first);
    for (std::size_t d = 0; d < first.size(); ++d) {
      SparseIndex next = first;
      ++next[d];
      if (!activate(next)) return false;
    }
    return true;
  }

  // Moves the active index of the largest surplus (or, with `all`, every
  // active index) to the old ones and activates their admissible forward
  // neighbours. False when nothing could be refined.
  bool refine(bool all) {
    if (active_.empty()) return false;
    std::vector<SparseIndex> chosen;
    if (all) {
      for (const auto& a : active_) chosen.push_back(a.first);
    } else {
      chosen.push_back(by_surplus_.begin()->second);
    }
    return refine(chosen) || !active_.empty();
  }

  // Refines every active index below `level` (see detail::level_sum()) until
  // none is left, so that the set holds the classical grid of that level:
  // a direction whose first surpluses were small by chance is explored all
  // the same. False when interrupted or out of budget.
  bool explore(int level) {
    for (;;) {
      std::vector<SparseIndex> low;
      for (const auto& a : active_)
        if (detail::level_sum(a.first) < level - 1) low.push_back(a.first);
      if (low.empty()) return true;
      refine(low);
      if (interrupted || budget_spent) return false;
    }
  }

  // The sum of the active indices' surpluses: how much the probability may
  // still change, relative.
  double active_difference() const {
    double sum = 0.0;
    for (const auto& a : active_) sum += std::fabs(a.second);
    return sum;
  }

  // The points of the grid so far.
  double points() const { return static_cast<double>(points_.size()); }

  // The grid so far: the points whose weights have not cancelled, in the
  // order they came, each centred at the mode as activate() first placed it.
  LatentGrid grid() const {
    const arma::uword r = mode_.u.n_elem;
    std::vector<std::size_t> kept;
    std::size_t at = 0;
    for (const auto& point : points_) {
      if (point.second.weight != 0) kept.push_back(at);
      ++at;
    }
    LatentGrid out;
    out.u.set_size(kept.size(), r);
    out.log_weight.set_size(kept.size());
    out.sign.set_size(kept.size());
    const auto entries = points_.begin();
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const double w = entries[kept[k]].second.weight;
      out.log_weight[k] = std::log(std::fabs(w)) + centred_log_weight_[kept[k]];
      out.sign[k] = w > 0 ? 1.0 : -1.0;
    }
    for (arma::uword d = 0; d < r; ++d)
      for (std::size_t k = 0; k < kept.size(); ++k) out.u.at(k, d) = centred_[kept[k] * r + d];
    return out;
  }

  // The evaluations, and the points visited again as evaluations: a
  // surplus visits every point of its tensor rule, and over many factors
  // far more of them than there are new ones.
  double& evaluations;
  double overhead = 0.0;
  bool interrupted = false, budget_spent = false;

 private:
  // Moves `chosen` to the old indices and activates their admissible
  // forward neighbours; true when any was activated.
  bool refine(const std::vector<SparseIndex>& chosen) {
    bool grown = false;
    for (const SparseIndex& j : chosen) {
      retire(j);
      for (std::size_t d = 0; d < j.size(); ++d) {
        SparseIndex next = j;
        if (++next[d] > nested_rules || !admissible(next) || active_.count(next)) continue;
        if (!activate(next)) return grown;
        grown = true;
      }
    }
    return grown;
  }

  // Whether every backward neighbour of j is old.
  bool admissible(const SparseIndex& j) const {
    for (std::size_t d = 0; d < j.size(); ++d) {
      if (j[d] == 1) continue;
      SparseIndex back = j;
      --back[d];
      if (!old_.count(back)) return false;
    }
    return true;
  }

  // Adds j to the active indices with its surplus, and its weights to the
  // grid's; the integrand is evaluated at its new points alone, in chunks
  // between which `stop` is asked. A point visited again costs one lookup.
  bool activate(const SparseIndex& j) {
    if (stop_.stopped()) return !(interrupted = true);
    // every point of j is in the grid afterwards, each evaluated once
    if (detail::tensor_size(j) > budget_) return !(budget_spent = true);
    // the buffers of the last index, whose memory is reused: large ones
    // would otherwise be mapped afresh, and their pages faulted in, for
    // every index
    std::vector<std::uint64_t>& keys = keys_;
    std::vector<double>& w = weights_;
    detail::tensor_points(j, keys, w, true);
    // the position of each point in the table
    std::vector<std::size_t>& visited = visited_;
    visited.resize(keys.size());
    find_all(keys, visited);
    std::vector<std::uint64_t>& fresh = fresh_;
    std::vector<std::size_t>& fresh_at = fresh_at_;
    fresh.clear();
    fresh_at.clear();
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (visited[k] == Table::absent) {
        fresh.push_back(keys[k]);
        fresh_at.push_back(k);
      }
    }
    const double revisits = (keys.size() - fresh.size()) * revisit_cost;
    if (evaluations + overhead + fresh.size() + revisits > budget_)
      return !(budget_spent = true);
    evaluations += fresh.size();
    overhead += revisits;
    for (std::size_t f = 0; f < fresh.size(); ++f) visited[fresh_at[f]] = points_.insert(fresh[f]);
    // the new points' logs of the N(0, I) density times the integrand over
    // the density of the rule's normal, N(mode, curvature^-1): the weight
    // of the point at the mode times the coordinates' probabilities there
    LatentGrid grid;
    centre_at_mode(mode_, scale_, detail::key_points(fresh, j.size()), arma::zeros(fresh.size()),
                   grid);
    keep_centred(grid);
    // the log of each new point's integrand, then its integrand over the
    // reference
    arma::vec integrand(fresh.size());
    const arma::uword n = p_.coordinates(), run = IntervalBatch::points_per_run(n);
    // about 4096 points between the questions to `stop`, in whole runs
    const arma::uword block = run * std::max<arma::uword>(1, 4096 / run);
    const int workers = run_workers(fresh.size(), n, run, threads_);
    if (batches_.size() < static_cast<std::size_t>(workers)) batches_.resize(workers);
    for (int w = 0; w < workers; ++w)
      batches_[w].reserve(n, std::min<arma::uword>(run, fresh.size()), false);
    for (arma::uword start = 0; start < fresh.size(); start += block) {
      if (stop_.stopped()) return !(interrupted = true);
      const arma::uword points = std::min<arma::uword>(block, fresh.size() - start);
      for_each_run(points, run, workers, [&](int worker, arma::uword first, arma::uword count) {
        IntervalBatch& batch = batches_[worker];
        batch.evaluate(p_, grid.u, start + first, count, true);
        for (arma::uword k = start + first; k < start + first + count; ++k)
          integrand[k] =
              grid.log_weight[k] + batch.log_probability(p_, k - start - first, has_exact_);
      });
    }
    // the first index is the point at the mode, the reference of every
    // surplus; each point keeps its integrand over that reference
    if (old_.empty() && active_.empty() && fresh.size() > 0 &&
        std::isfinite(integrand.max()))
      log_reference_ = integrand.max();
    integrand -= log_reference_;
    exp_array(integrand.memptr(), integrand.memptr(), integrand.n_elem);
    for (std::size_t f = 0; f < fresh.size(); ++f)
      points_.value(visited[fresh_at[f]]).relative_integrand = integrand[f];
    double surplus = 0.0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k + lookahead < keys.size()) points_.prefetch_value(visited[k + lookahead]);
      Visited& point = points_.value(visited[k]);
      surplus += w[k] * point.relative_integrand;
      point.weight += w[k];
    }
    active_[j] = surplus;
    by_surplus_.emplace(surplus_order(surplus), j);
    return true;
  }

  // The key of a surplus in by_surplus_: the larger, the earlier; one that
  // is not a number (which compares with nothing) as if nothing.
  static double surplus_order(double surplus) {
    return std::isnan(surplus) ? 0.0 : -std::fabs(surplus);
  }

  // Moves the active index j to the old ones.
  void retire(const SparseIndex& j) {
    const auto a = active_.find(j);
    by_surplus_.erase(std::make_pair(surplus_order(a->second), j));
    active_.erase(a);
    old_.insert(j);
  }

  // Appends the new points of `grid`, in the order the table took them, to
  // the centred points and their weights' logs over a unit weight.
  void keep_centred(const LatentGrid& grid) {
    const arma::uword r = grid.u.n_cols;
    const std::size_t first = centred_log_weight_.size();
    centred_.resize((first + grid.u.n_rows) * r);
    centred_log_weight_.insert(centred_log_weight_.end(), grid.log_weight.begin(),
                               grid.log_weight.end());
    for (arma::uword k = 0; k < grid.u.n_rows; ++k)
      for (arma::uword d = 0; d < r; ++d) centred_[(first + k) * r + d] = grid.u.at(k, d);
  }

  // The positions of the points `keys` in the table, or Table::absent; a
  // large table is out of cache, so its slots are asked for some keys
  // ahead.
  void find_all(const std::vector<std::uint64_t>& keys, std::vector<std::size_t>& visited) const {
    const std::size_t to = keys.size();
    for (std::size_t k = 0; k < to; ++k) {
      if (k + lookahead < to) points_.prefetch_slot(keys[k + lookahead]);
      visited[k] = points_.find(keys[k]);
    }
  }

  // How many keys ahead activate() asks for the table's memory.
  static const std::size_t lookahead = 32;

  // A point of the grid: the integrand there over that at the mode (see
  // activate()) and the sum of the weights that the indices so far give it.
  struct Visited {
    double relative_integrand = 0.0, weight = 0.0;
  };

  const Problem& p_;
  bool has_exact_;
  std::vector<IntervalBatch> batches_;  // one per worker
  const Mode& mode_;
  const ModeScale scale_;
  double budget_;
  Interrupter& stop_;
  int threads_;
  SparseIndexSet old_;
  std::map<SparseIndex, double> active_;
  // the active indices by their surpluses, the largest (in size) first and
  // of those the first index: the one refine() takes
  std::set<std::pair<double, SparseIndex>> by_surplus_;
  typedef detail::KeyedTable<Visited> Table;
  Table points_;
  std::vector<std::uint64_t> keys_, fresh_;
  std::vector<double> weights_;
  std::vector<std::size_t> visited_, fresh_at_;
  // each point of the table, by its position: its place u, point by point,
  // and the log of its weight over its rule weight (see centre_at_mode())
  std::vector<double> centred_, centred_log_weight_;
  double log_reference_ = 0.0;
};

}  // namespace quadmom

#endif
