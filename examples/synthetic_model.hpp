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
  auto D = [&](int number) -> std::vector<double> & {
    return m.doubles[number - 1];
  };
  auto I = [&](int number) -> std::vector<std::int32_t> & {
    return m.ints[number - 1];
  };

  I(2)[0] = N;
  I(3)[0] = T;
  I(4)[0] = m.sizes.regime_end;
  I(5)[0] = L;
  I(6)[0] = S;
  I(7)[0] = G;

  // Slice 1: a mix of states with valid levels, sites and groups.
  std::vector<double> &h = D(1);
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
  for (int k = 8; k <= 15; ++k)
    for (double &u : D(k))
      u = unit(rng);
  D(16) = dyadic_weights(S, rng);
  D(17) = dyadic_weights(G, rng);
  D(18)[0] = 0.04; // p_exit
  D(19)[0] = 0.15; // p_level
  D(20)[0] = 0.5;  // p_regroup
  D(21) = {0.05, 0.08};
  // site_cdf: row r cumulative, most weight on staying at r.
  std::vector<double> &cdf = D(22);
  for (std::int32_t r = 0; r < S; ++r) {
    std::vector<double> w = dyadic_weights(S, rng);
    double acc = 0;
    for (std::int32_t j = 0; j < S; ++j) {
      acc += w[j];
      cdf[r + static_cast<std::size_t>(S) * j] = acc;
    }
  }
  for (int k : {23, 24})
    for (double &v : D(k))
      v = 10.0 * unit(rng);
  for (int k = 25; k <= 30; ++k)
    for (double &v : D(k))
      v = 0.4 * unit(rng);
  for (int k = 31; k <= 47; ++k) {
    const bool settle = k == 42 || k == 46;
    const double p_one = (k == 36 || k == 38) ? 0.1 : settle ? 0.3 : 0.6;
    for (std::int32_t &v : I(k))
      v = chance(p_one) ? 1 : 0;
  }
  for (int k = 0; k < kArgumentCount; ++k)
    m.data[k] = kArguments[k].type == ElementType::Int32
                    ? static_cast<const void *>(m.ints[k].data())
                    : static_cast<const void *>(m.doubles[k].data());
  return m;
}

} // namespace drovak::example
