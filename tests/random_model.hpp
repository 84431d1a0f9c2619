// Random panel models for differential tests. Every argument is filled, and
// the values lean on the edges: draws that equal a probability, a chance
// value or a cumulative entry exactly, NaNs in draws, probabilities, chance
// and value tables, rule tables of 0, 1, 2 and -1, fractional levels, zero
// weights, non-monotone and NaN-holding site_cdf rows. Options add vacant
// slots and states outside 0..4, or faults: fields outside their ranges and
// draws beyond their tables.
#pragma once

#include "model.hpp"

#include "drovak/numeric.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <tuple>
#include <vector>

namespace drovak::test {

// SplitMix64: small, and the same stream on every platform and library.
class Rng {
public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1), 53 random bits.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in 0..n-1 (0 when n < 1).
  std::int32_t below(std::int64_t n) {
    return n < 1 ? 0
                 : static_cast<std::int32_t>(next() %
                                             static_cast<std::uint64_t>(n));
  }
  // Uniform in lo..hi, both included.
  std::int32_t between(std::int32_t lo, std::int32_t hi) {
    return lo + below(std::int64_t{hi} - lo + 1);
  }
  bool coin(double p) { return unit() < p; }
  template <class V> auto pick(const V &v) {
    return v[below(static_cast<std::int64_t>(std::size(v)))];
  }

private:
  std::uint64_t state_;
};

struct RandomModelOptions {
  std::int32_t N = 10, T = 5, L = 3, S = 4, G = 2; // sizes, each >= 0
  bool vacancies = false; // vacant slots and states outside 0..4 in slice 1
  bool faults = false;    // fields out of range, draws beyond their tables (and
                          // vacancies as well)
};

namespace random_detail {

inline double nan_with_payload(Rng &rng) {
  // Quiet NaNs with a payload and either sign: copies must keep the bits.
  const std::uint64_t payload = rng.next() & 0x0007FFFFFFFFFFFFull;
  const std::uint64_t sign = rng.coin(0.5) ? 0x8000000000000000ull : 0;
  return std::bit_cast<double>(sign | 0x7FF8000000000000ull | payload);
}

// A value in 1..n, fractional a quarter of the time (2.7 indexes as 2).
inline double valid_index(Rng &rng, std::int32_t n) {
  double v = 1.0 + rng.below(n);
  if (rng.coin(0.25)) {
    const double fractions[] = {0.5, 0.7, 0.999999999, rng.unit()};
    v += rng.pick(fractions);
  }
  return v;
}

// A value outside 1..n once truncated, or not a number at all.
inline double invalid_index(Rng &rng, std::int32_t n) {
  const double inf = std::numeric_limits<double>::infinity();
  const double cases[] = {0.0,
                          -0.0,
                          -1.0,
                          0.5,
                          0.9999999999999999,
                          -0.5,
                          static_cast<double>(n) + 1.0,
                          static_cast<double>(n) + 1.5,
                          std::numeric_limits<double>::quiet_NaN(),
                          inf,
                          -inf,
                          1e300,
                          2147483648.0,
                          -2147483649.0};
  return rng.pick(cases);
}

// Record fields that no step reads: anything, and it must stay as it is.
inline double junk(Rng &rng) {
  const double cases[] = {0.0, -0.0, 1.0, 2.0, -5.0, 0.25};
  if (rng.coin(0.2))
    return nan_with_payload(rng);
  if (rng.coin(0.3))
    return rng.unit() * 100.0;
  return rng.pick(cases);
}

// Weights that sum to 1 or very nearly: equal shares, exact dyadic shares
// with zeros among them, normalised random shares, or shares with one
// negative entry (a running sum that goes down once).
inline void fill_weights(Rng &rng, std::vector<double> &w) {
  const std::size_t n = w.size();
  if (n == 0)
    return;
  switch (rng.below(5)) {
  case 0:
    std::fill(w.begin(), w.end(), 1.0 / static_cast<double>(n));
    break;
  case 1:
  case 2: { // cut points in 0..2^k, sorted: exact sums, equal cuts give 0
    const std::int32_t total = 1 << rng.between(2, 6);
    std::vector<std::int32_t> cut(n + 1);
    cut[0] = 0;
    cut[n] = total;
    for (std::size_t j = 1; j < n; ++j)
      cut[j] = rng.between(0, total);
    std::sort(cut.begin() + 1, cut.end() - 1);
    for (std::size_t j = 0; j < n; ++j)
      w[j] = static_cast<double>(cut[j + 1] - cut[j]) / total;
    break;
  }
  case 3: {
    double sum = 0.0;
    for (double &x : w) {
      x = rng.coin(0.15) ? 0.0 : rng.unit();
      sum += x;
    }
    if (sum == 0.0) // all zero: equal shares
      std::fill(w.begin(), w.end(), 1.0 / static_cast<double>(n));
    else
      for (double &x : w)
        x /= sum;
    break;
  }
  default: {
    std::fill(w.begin(), w.end(), 1.0 / static_cast<double>(n));
    if (n >= 2) {
      const std::size_t j = rng.below(static_cast<std::int64_t>(n) - 1);
      w[j] += 0.25;
      w[j + 1] -= 0.25;
    }
    break;
  }
  }
}

inline std::vector<double> running_sum(const std::vector<double> &w) {
  std::vector<double> s(w.size());
  cumulate(w.data(), s.data(), static_cast<std::int32_t>(w.size()));
  return s;
}

// One row of site_cdf (S entries, ending at exactly 1): sorted uniform
// values, exact dyadic steps, a single step from 0 to 1, or a row with a NaN
// or a dip inside.
inline void fill_cdf_row(Rng &rng, Model &m, std::int32_t r) {
  const std::int32_t S = m.S;
  std::vector<double> row(static_cast<std::size_t>(S));
  switch (rng.below(4)) {
  case 0:
    for (double &x : row)
      x = rng.unit();
    std::sort(row.begin(), row.end());
    break;
  case 1: {
    std::vector<double> w(row.size());
    fill_weights(rng, w);
    row = running_sum(w);
    break;
  }
  case 2: {
    const std::int32_t step = rng.below(S);
    for (std::int32_t j = 0; j < S; ++j)
      row[j] = j < step ? 0.0 : 1.0;
    break;
  }
  default:
    for (std::int32_t j = 0; j < S; ++j)
      row[j] = static_cast<double>(j + 1) / S;
    if (S >= 2) {
      const std::int32_t j = rng.below(S - 1);
      row[j] =
          rng.coin(0.5) ? std::numeric_limits<double>::quiet_NaN() : rng.unit();
    }
    break;
  }
  row[S - 1] = 1.0;
  for (std::int32_t j = 1; j <= S; ++j)
    m.cdf(r, j) = row[j - 1];
}

inline double table_value(Rng &rng) {
  const double inf = std::numeric_limits<double>::infinity();
  const double cases[] = {0.0, -0.0, 1.0, -3.0, inf, -inf, 1e300, 5e-324};
  const double r = rng.unit();
  if (r < 0.1)
    return nan_with_payload(rng);
  if (r < 0.3)
    return rng.pick(cases);
  return rng.unit() * 20.0 - 10.0;
}

// Integer decisions: 1 with the table's own share, else mostly 0, with 2,
// -1 and the extremes of int32 now and then.
inline void fill_rules(Rng &rng, std::vector<std::int32_t> &v) {
  const double shares[] = {0.1, 0.5, 0.9};
  const double ones = rng.pick(shares);
  const std::int32_t others[] = {2, -1, 7,
                                 std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()};
  for (std::int32_t &x : v) {
    if (rng.coin(ones))
      x = 1;
    else if (rng.coin(0.8))
      x = 0;
    else if (rng.coin(0.8))
      x = rng.coin(0.5) ? 2 : -1;
    else
      x = rng.pick(others);
  }
}

// A probability: often 0, 1/2 or 1, sometimes NaN, else uniform.
inline double probability(Rng &rng) {
  const double r = rng.unit();
  if (r < 0.05)
    return std::numeric_limits<double>::quiet_NaN();
  if (r < 0.15)
    return 0.0;
  if (r < 0.2)
    return 1.0;
  if (r < 0.25)
    return 0.5;
  return rng.unit();
}

// Draws: uniform in [0, 1), but with the given share taken from `edges`
// (values that some probability or table entry holds exactly), and NaN and
// 0 now and then.
inline void fill_draws(Rng &rng, std::vector<double> &u,
                       const std::vector<double> &edges, double edge_share) {
  for (double &x : u) {
    const double r = rng.unit();
    if (r < 0.03)
      x = std::numeric_limits<double>::quiet_NaN();
    else if (r < 0.05)
      x = 0.0;
    else if (r < 0.05 + edge_share && !edges.empty())
      x = rng.pick(edges);
    else
      x = rng.unit();
  }
}

// Keeps draws at or below a table's last entry, the equality edge included,
// so that no category falls beyond the table.
inline void clamp_draws(std::vector<double> &u, double last) {
  for (double &x : u)
    if (x > last) // NaN stays: it draws category 1
      x = last;
}

enum Injection {
  bad_level_a,
  bad_level_b,
  bad_site,
  bad_group,
  nearly_vacant,
  draws_above_one,
  site_weights_short,
  group_weights_short,
  cdf_row_short,
  nan_weight,
  injection_count
};

} // namespace random_detail

// random_model -- a model of the given sizes, filled from the seed.
//
// Without faults every field in slice 1 lies in range and every draw stays
// within its table, so the run ends without a fault. With faults, one to
// three injections are made (they may or may not be reached in the run).
inline Model random_model(std::uint64_t seed, const RandomModelOptions &o) {
  using namespace random_detail;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Rng rng(seed * 0x2545F4914F6CDD1Dull + 0x1234567);
  Model m(o.N, o.T, o.L, o.S, o.G);
  const std::int32_t N = o.N, T = o.T, L = o.L, S = o.S, G = o.G;

  bool inject[injection_count] = {};
  if (o.faults)
    for (int n = rng.between(1, 3); n > 0; --n)
      inject[rng.below(injection_count)] = true;

  m.regime_end = rng.between(-1, T + 1);

  // Probabilities.
  m.p_exit = rng.coin(0.03) ? nan : rng.coin(0.1) ? 0.0 : rng.unit() * 0.25;
  m.p_level = probability(rng);
  m.p_regroup = probability(rng);
  m.p_drop[0] = probability(rng);
  m.p_drop[1] = probability(rng);

  // Weights and their running sums.
  fill_weights(rng, m.site_weights);
  fill_weights(rng, m.group_weights);
  if (inject[site_weights_short])
    for (double &w : m.site_weights)
      w *= 0.5 + 0.45 * rng.unit();
  if (inject[group_weights_short])
    for (double &w : m.group_weights)
      w *= 0.5 + 0.45 * rng.unit();
  if (inject[nan_weight]) {
    auto &w = rng.coin(0.5) ? m.site_weights : m.group_weights;
    if (!w.empty())
      w[rng.below(static_cast<std::int64_t>(w.size()))] = nan;
  }
  const std::vector<double> site_cum = running_sum(m.site_weights);
  const std::vector<double> group_cum = running_sum(m.group_weights);

  // The site chain.
  for (std::int32_t r = 1; r <= S; ++r)
    fill_cdf_row(rng, m, r);
  if (inject[cdf_row_short] && S > 0)
    m.cdf(rng.between(1, S), S) = rng.coin(0.5) ? 0.7 : nan;

  // Value and chance tables; chance values come mostly from a small pool
  // that the offer draws also use, so that they meet exactly.
  for (auto *v : {&m.value_t1, &m.value_t2})
    for (double &x : *v)
      x = table_value(rng);
  std::vector<double> chance_pool{0.0,        1.0,        0.5,
                                  rng.unit(), rng.unit(), rng.unit()};
  for (auto *v : {&m.chance0_t2, &m.chance0_t1, &m.chance3_t1, &m.chance3_t2,
                  &m.chance4_t2, &m.chance4_t1})
    for (double &x : *v) {
      const double r = rng.unit();
      x = r < 0.05 ? nan : r < 0.75 ? rng.pick(chance_pool) : rng.unit();
    }

  for (auto *v :
       {&m.rule0_track, &m.accept0_t2, &m.admit_t2, &m.accept0_t1, &m.admit_t1,
        &m.rule1_leave, &m.rule1_quit, &m.rule2_leave, &m.rule2_quit,
        &m.rule3_track, &m.accept3_t1, &m.rule3_settle, &m.accept3_t2,
        &m.rule4_track, &m.accept4_t2, &m.rule4_settle, &m.accept4_t1})
    fill_rules(rng, *v);

  // Draws, each kind with the values it is compared with as its edges.
  std::vector<double> cdf_entries;
  for (double x : m.site_cdf)
    if (x == x) // not NaN
      cdf_entries.push_back(x);
  fill_draws(rng, m.u_exit, {m.p_exit}, 0.04);
  fill_draws(rng, m.u_chance, chance_pool, 0.4);
  fill_draws(rng, m.u_candidate, site_cum, 0.3);
  fill_draws(rng, m.u_drop, {m.p_drop[0], m.p_drop[1]}, 0.2);
  fill_draws(rng, m.u_site, cdf_entries, 0.3);
  fill_draws(rng, m.u_level, {m.p_level}, 0.2);
  fill_draws(rng, m.u_regroup, {m.p_regroup}, 0.2);
  fill_draws(rng, m.u_group, group_cum, 0.3);
  if (!o.faults) {
    if (!site_cum.empty())
      clamp_draws(m.u_candidate, site_cum.back());
    if (!group_cum.empty())
      clamp_draws(m.u_group, group_cum.back());
    clamp_draws(m.u_site, 1.0); // every row ends at exactly 1
  }
  if (inject[draws_above_one] && N > 0 && T > 0) {
    const double inf = std::numeric_limits<double>::infinity();
    const double above[] = {1.5, inf, 1.0000000000000002, 1e300};
    for (int n = rng.between(1, 4); n > 0; --n) {
      std::vector<double> *kinds[] = {&m.u_candidate, &m.u_site, &m.u_group};
      std::vector<double> &u = *rng.pick(kinds);
      u[rng.below(static_cast<std::int64_t>(u.size()))] = rng.pick(above);
    }
  }

  // Slice 1: a mix of states 0..4 with fields in range; the records no step
  // reads hold junk that must survive where no step writes it.
  const double vacancy_share = o.vacancies || o.faults ? rng.unit() * 0.3 : 0;
  const double odd_state_share = o.vacancies || o.faults ? 0.05 : 0;
  for (std::int32_t i = 1; i <= N; ++i) {
    const double ids[] = {
        static_cast<double>(i), 100.0 + i, 1e9 + i, 0.5 + i, -0.0,
        nan_with_payload(rng)};
    const std::int32_t state = rng.below(5);
    double site = 0.0;
    if (state != IDLE)
      site = valid_index(rng, S);
    else if (rng.coin(0.3)) // an idle agent's site is not read
      site = rng.coin(0.7) ? valid_index(rng, S) : nan_with_payload(rng);
    m.agent(i, rng.pick(ids),
            state == IDLE && rng.coin(0.2) ? -0.0 : static_cast<double>(state),
            valid_index(rng, L), valid_index(rng, L), site,
            valid_index(rng, G));
    for (Field f :
         {Field::track_value, Field::joined, Field::period, Field::track_tried})
      m.init(i, f) = junk(rng);
    if (rng.coin(vacancy_share)) {
      m.agent(i, rng.coin(0.5) ? 0.0 : -0.0, rng.coin(0.5) ? 0.0 : -0.0, 0.0,
              0.0, 0.0, rng.coin(0.8) ? 0.0 : -0.0);
    } else if (rng.coin(odd_state_share)) {
      const double odd[] = {5.0,
                            1.5,
                            nan,
                            -1.0,
                            4.000000000000001,
                            -3.0,
                            1e9,
                            std::numeric_limits<double>::infinity()};
      m.init(i, Field::state) = rng.pick(odd);
    }
  }
  // Faults in slice 1, each in a random slot.
  if (N > 0) {
    if (inject[bad_level_a])
      m.init(rng.between(1, N), Field::level_a) = invalid_index(rng, L);
    if (inject[bad_level_b])
      m.init(rng.between(1, N), Field::level_b) = invalid_index(rng, L);
    if (inject[bad_site]) {
      const std::int32_t i = rng.between(1, N);
      m.agent(i, i, rng.between(1, 4), valid_index(rng, L), valid_index(rng, L),
              invalid_index(rng, S), valid_index(rng, G));
    }
    if (inject[bad_group])
      m.init(rng.between(1, N), Field::group) = invalid_index(rng, G);
    if (inject[nearly_vacant]) {
      // All six carried fields 0 but one: not vacant, so its levels are
      // used (and are 0).
      const std::int32_t i = rng.between(1, N);
      m.agent(i, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
      const Field carried[] = {Field::agent_id, Field::level_a, Field::level_b,
                               Field::site, Field::group};
      m.init(i, rng.pick(carried)) = rng.coin(0.5) ? 1.0 : nan;
    }
  }

  // Later slices of init_history are never read.
  for (std::size_t p = static_cast<std::size_t>(10) * N;
       p < m.init_history.size(); ++p)
    m.init_history[p] = rng.coin(0.5) ? 3.0 : nan_with_payload(rng);
  return m;
}

// Truncates the fractional levels, sites and groups of slice 1 that lie
// within their limits, and gives the idle agents whose site lies outside
// 0..S (no step reads it) site 0, so that every record there is one the
// engine can carry in integer form (a value outside its limits stays): a
// model whose blocks the engine runs in integer form, and a base to plant
// odd records in.
inline void whole_first_slice(Model &m) {
  for (std::int32_t i = 1; i <= m.N; ++i) {
    for (auto [f, lo, hi] :
         {std::tuple{Field::level_a, 1, m.L},
          std::tuple{Field::level_b, 1, m.L}, std::tuple{Field::site, 0, m.S},
          std::tuple{Field::group, 1, m.G}}) {
      double &v = m.init(i, f);
      // Within lo <= v < hi + 1 (NaN fails): the truncation is in lo..hi.
      if (v >= lo && v < hi + 1.0)
        v = std::trunc(v);
    }
    double &site = m.init(i, Field::site);
    // IDLE (-0.0 too) with a site outside 0..S, NaN included.
    if (m.init(i, Field::state) == IDLE && !(site >= 0 && site <= m.S))
      site = 0.0;
  }
}

} // namespace drovak::test
