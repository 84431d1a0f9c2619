// A synthetic, valid panel model of any size, for the demo and the
// benchmarks: draws from a seeded generator, dyadic weights whose running
// sums end at exactly 1, and tables with a plausible mix of decisions.
#pragma once

#include "drovak/panel.hpp"

#include <cstdint>
#include <random>
#include <vector>

namespace drovak::example {

struct SyntheticModel {
  PanelSizes sizes;
  std::vector<std::vector<double>> doubles;    // by argument number - 1
  std::vector<std::vector<std::int32_t>> ints; // by argument number - 1
  const void *data[kArgumentCount] = {};

  PanelInputs inputs() const { return inputs_from_data(data); }
  std::size_t history_size() const {
    return static_cast<std::size_t>(sizes.n_agents) * kHistoryFields *
           (static_cast<std::size_t>(sizes.n_periods) + 1);
  }
};

// Weights k/1024 with the k summing to 1024: exact running sums ending at 1.
inline std::vector<double> dyadic_weights(std::int32_t n,
                                          std::mt19937_64 &rng) {
  std::vector<double> w(static_cast<std::size_t>(n), 0.0);
  if (n <= 0)
    return w;
  std::vector<int> k(static_cast<std::size_t>(n), 1);
  for (int left = 1024 - n; left > 0; --left)
    ++k[rng() % static_cast<std::uint64_t>(n)];
  for (std::int32_t j = 0; j < n; ++j)
    w[j] = k[j] / 1024.0;
  return w;
}

inline SyntheticModel make_synthetic_model(std::int32_t N, std::int32_t T,
                                           std::int32_t L, std::int32_t S,
                                           std::int32_t G,
                                           std::uint64_t seed = 1) {
  SyntheticModel m;
  m.sizes = {N, T, T / 2, L, S, G};
  m.doubles.resize(kArgumentCount);
  m.ints.resize(kArgumentCount);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto chance = [&](double p) { return unit(rng) < p; };

  for (const ArgumentInfo &a : kArguments) {
    std::size_t n = 1;
    for (int d = 0; d < a.shape.rank; ++d)
      n *= static_cast<std::size_t>(extent_size(a.shape.dims[d], m.sizes));
    if (a.type == ElementType::Int32)
      m.ints[a.number - 1].assign(n, 0);
    else
      m.doubles[a.number - 1].assign(n, 0.0);
  }
  auto D = [&](Arg a) -> std::vector<double> & {
    return m.doubles[arg_index(a)];
  };
  auto I = [&](Arg a) -> std::vector<std::int32_t> & {
    return m.ints[arg_index(a)];
  };

  I(Arg::n_agents)[0] = N;
  I(Arg::n_periods)[0] = T;
  I(Arg::regime_end)[0] = m.sizes.regime_end;
  I(Arg::n_levels)[0] = L;
  I(Arg::n_sites)[0] = S;
  I(Arg::n_groups)[0] = G;

  // Slice 1: a mix of states with valid levels, sites and groups.
  std::vector<double> &h = D(Arg::init_history);
  for (std::int64_t i = 0; i < N; ++i) {
    const int state = static_cast<int>(rng() % 5);
    auto put = [&](Field f, double v) {
      h[static_cast<std::size_t>(history_position(N, i + 1, f, 1))] = v;
    };
    put(Field::agent_id, static_cast<double>(i + 1));
    put(Field::state, state);
    put(Field::level_a, 1 + static_cast<double>(rng() % L));
    put(Field::level_b, 1 + static_cast<double>(rng() % L));
    put(Field::site, state == IDLE ? 0 : 1 + static_cast<double>(rng() % S));
    put(Field::group, 1 + static_cast<double>(rng() % G));
  }
  // The draws, u_exit to u_group.
  for (int k = arg_number(Arg::u_exit); k <= arg_number(Arg::u_group); ++k)
    for (double &u : D(static_cast<Arg>(k)))
      u = unit(rng);
  D(Arg::site_weights) = dyadic_weights(S, rng);
  D(Arg::group_weights) = dyadic_weights(G, rng);
  D(Arg::p_exit)[0] = 0.04;
  D(Arg::p_level)[0] = 0.15;
  D(Arg::p_regroup)[0] = 0.5;
  D(Arg::p_drop) = {0.05, 0.08};
  // site_cdf: row r cumulative, most weight on staying at r.
  std::vector<double> &cdf = D(Arg::site_cdf);
  for (std::int32_t r = 0; r < S; ++r) {
    std::vector<double> w = dyadic_weights(S, rng);
    double acc = 0;
    for (std::int32_t j = 0; j < S; ++j) {
      acc += w[j];
      cdf[r + static_cast<std::size_t>(S) * j] = acc;
    }
  }
  for (Arg a : {Arg::value_t1, Arg::value_t2})
    for (double &v : D(a))
      v = 10.0 * unit(rng);
  // The chance tables, chance0_t2 to chance4_t1.
  for (int k = arg_number(Arg::chance0_t2); k <= arg_number(Arg::chance4_t1);
       ++k)
    for (double &v : D(static_cast<Arg>(k)))
      v = 0.4 * unit(rng);
  // The decision tables: every int32 argument that is not a scalar.
  for (const ArgumentInfo &info : kArguments) {
    if (info.type != ElementType::Int32 || info.shape.rank == 0)
      continue;
    const Arg a = static_cast<Arg>(info.number);
    const bool settle = a == Arg::rule3_settle || a == Arg::rule4_settle;
    const bool leave = a == Arg::rule1_leave || a == Arg::rule2_leave;
    const double p_one = leave ? 0.1 : settle ? 0.3 : 0.6;
    for (std::int32_t &v : I(a))
      v = chance(p_one) ? 1 : 0;
  }
  for (int k = 0; k < kArgumentCount; ++k)
    m.data[k] = kArguments[k].type == ElementType::Int32
                    ? static_cast<const void *>(m.ints[k].data())
                    : static_cast<const void *>(m.doubles[k].data());
  return m;
}

} // namespace drovak::example
