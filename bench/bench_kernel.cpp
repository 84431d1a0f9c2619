// Benchmarks of simulate_panel: the literal reference and the kernel on three
// synthetic models, the kernel's scaling over worker threads, and a
// STREAM-like triad at the same thread counts, so that the kernel's
// throughput can be set against the memory bandwidth it could have.
//
// Names: <variant>/<model>/threads:<P>, where P is SimulationOptions::threads
// (the kernel's own workers; Google Benchmark itself runs one thread).
//   literal            reference run; the zero fill it needs is done under
//                      PauseTiming, outside the timed region
//   literal+zero-fill  the same, with the zero fill of the history timed
//   kernel             simulate_panel into one history buffer that is reused
//                      by every iteration (its pages already mapped)
//   kernel-seeded      kernel, with the engine's own seeded draws instead of
//                      the model's draw arrays
//   tables             tabulate_panel with the standard set of tables
//                      (standard_tables), no history: medium and large, on
//                      one thread and on all
//   tables-seeded      the same with seeded draws
//   paired             one thread, medium and large: the literal, the kernel,
//                      the kernel seeded and tables, one call of each per
//                      round, for the median of the rounds' ratios
//                      (BM_paired)
//   kernel-fresh       simulate_panel into a freshly allocated, untouched
//                      buffer per iteration: the allocation and the page
//                      faults of the first touch are timed (the release of
//                      the buffer is not), as a host calling once would see
//   triad              a[i] = b[i] + s * c[i] over three 512 MiB arrays
//   draws-<lanes>      the seeded draws alone (make_draws) of 512 slots in
//                      64 periods, on one path of the generator (scalar,
//                      avx2, avx512; skipped where the processor has not
//                      got it), into arrays that stay in cache
//   call               repeated calls on the call models (10x2 to 10000x50):
//                      a history allocated per call, default threads
//                      (threads:0), the history freed, all timed
//   literal-call       the same with a zero-filled history and the literal
//                      run, the plainest entry's work
//   small-panel        small panels (1000x200, 10000x50 and two near the
//                      smallest the default runs on several threads) into a
//                      reused history, on 1 thread, on all and by default
//                      (threads:0)
//   fresh-small-pages  one call per repetition into fresh memory of the
//   fresh-huge-pages   large model, twelve repetitions: with ordinary pages
//                      asked for, and with transparent huge pages (the
//                      entries take the first below 8 threads and the second
//                      from 8: gateway/huge_pages.hpp); the report gives the
//                      spread of the calls
//
// Counters:
//   slot_periods_per_s  N * T slot-periods per run, over wall-clock time
//   calls_per_s         runs per second (call, literal-call)
//   GB_per_s            bytes moved per second (1 GB = 1e9 bytes) under the
//                       models below.
//
// Bytes model of one slot-period (a model, not a measurement): the kernel
// reads the 6 carried fields of slice t (agent_id, state, level_a, level_b,
// site, group: 48 B) and the 8 draw columns at (slot, period) (64 B), and
// writes the 10 fields of one slice's worth (4 per-period fields of slice t
// and 6 carried fields of slice t+1: 80 B): 192 B per slot-period. (A
// compact block reads its carried fields from its own copy and writes them
// back, 2 x 28 B where the model counts 48 B: about 200 B in all.) The
// decision tables are taken as cache-resident (the medium and large models'
// tables are a few MB); the copy of slice 1 and the final slice's per-period
// fields (a few per cent at T = 26) and the read-for-ownership of written
// lines are not counted.
//
// Triad (STREAM convention): 24 B per element (two 8 B reads, one 8 B
// write), the read-for-ownership of a[] not counted, so the two bandwidths
// are counted alike.
//
// Memory: one model and one history buffer are alive at a time (the large
// model's history is 2.2 GB, its draws 1.7 GB); of init_history only slice 1
// is kept, as it is all a run reads of it. The triad arrays are released
// before a model is built.
#include "drovak/draws.hpp"
#include "drovak/tables.hpp"
#include "gateway/huge_pages.hpp"
#include "reference/literal_panel.hpp"
#include "synthetic_model.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace {

using drovak::example::SyntheticModel;

constexpr double kBytesPerSlotPeriod = 192.0;
constexpr double kTriadBytesPerElement = 24.0;

// ---------------------------------------------------------------------------
// Models and the history buffer
// ---------------------------------------------------------------------------

struct ModelSize {
  const char *name;
  std::int32_t N, T, L, S, G;
};

constexpr ModelSize kModels[] = {
    {"small", 1'000, 20, 5, 10, 3},
    {"medium", 100'000, 50, 8, 16, 4},
    {"large", 1'000'000, 26, 8, 16, 4},
    // The repeated calls (call, literal-call); 10000x50's history, 39 MiB,
    // is just above glibc's largest mmap threshold (32 MiB).
    {"10x2", 10, 2, 8, 16, 4},
    {"1000x20", 1'000, 20, 8, 16, 4},
    {"10000x40", 10'000, 40, 8, 16, 4},
    {"10000x50", 10'000, 50, 8, 16, 4},
};
constexpr int kFirstCallModel = 3;
constexpr int kModelCount = static_cast<int>(std::size(kModels));

std::optional<SyntheticModel> g_model;
int g_model_id = -1;

void release_triad();

// The model of kModels[id], built on first use; the previous one is freed.
const SyntheticModel &model(int id) {
  if (g_model_id != id) {
    release_triad();
    g_model.reset();
    const ModelSize &m = kModels[id];
    g_model = drovak::example::make_synthetic_model(m.N, m.T, m.L, m.S, m.G,
                                                    /*seed=*/20240601);
    // Only slice 1 of init_history is read by a run: keep just that.
    std::vector<double> &init = g_model->doubles[0];
    init.resize(static_cast<std::size_t>(m.N) * drovak::kHistoryFields);
    init.shrink_to_fit();
    g_model->data[0] = init.data();
    g_model_id = id;
  }
  return *g_model;
}

std::unique_ptr<double[]> g_history;
std::size_t g_history_size = 0;

void release_history() {
  g_history.reset();
  g_history_size = 0;
}

// The reused history buffer of n doubles, allocated and zero-filled once (so
// its pages are mapped before any timed run); one buffer at a time.
double *warm_history(std::size_t n) {
  if (g_history_size != n) {
    release_history();
    g_history = std::make_unique_for_overwrite<double[]>(n);
    std::memset(g_history.get(), 0, n * sizeof(double));
    g_history_size = n;
  }
  return g_history.get();
}

void set_counters(benchmark::State &state, const SyntheticModel &m) {
  const double slot_periods = static_cast<double>(m.sizes.n_agents) *
                              m.sizes.n_periods *
                              static_cast<double>(state.iterations());
  state.counters["slot_periods_per_s"] =
      benchmark::Counter(slot_periods, benchmark::Counter::kIsRate);
  state.counters["GB_per_s"] = benchmark::Counter(
      slot_periods * kBytesPerSlotPeriod * 1e-9, benchmark::Counter::kIsRate);
}

bool check(benchmark::State &state, const drovak::Fault &f) {
  if (!f)
    return true;
  state.SkipWithError(("simulation failed: " + f.message()).c_str());
  return false;
}

// ---------------------------------------------------------------------------
// The panel benchmarks, on model kModels[id] with the given threads
// ---------------------------------------------------------------------------

void BM_literal(benchmark::State &state, int id) {
  const SyntheticModel &m = model(id);
  const drovak::PanelInputs in = m.inputs();
  double *h = warm_history(m.history_size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memset(h, 0, m.history_size() * sizeof(double));
    state.ResumeTiming();
    if (!check(state, drovak::test::literal_simulate_panel(h, in)))
      break;
    benchmark::ClobberMemory();
  }
  set_counters(state, m);
}

void BM_literal_zero_fill(benchmark::State &state, int id) {
  const SyntheticModel &m = model(id);
  const drovak::PanelInputs in = m.inputs();
  double *h = warm_history(m.history_size());
  for (auto _ : state) {
    std::memset(h, 0, m.history_size() * sizeof(double));
    if (!check(state, drovak::test::literal_simulate_panel(h, in)))
      break;
    benchmark::ClobberMemory();
  }
  set_counters(state, m);
}

// Runs of the model into one warm history, with the given options.
void run_warm(benchmark::State &state, int id,
              const drovak::SimulationOptions &options) {
  const SyntheticModel &m = model(id);
  const drovak::PanelInputs in = m.inputs();
  double *h = warm_history(m.history_size());
  for (auto _ : state) {
    if (!check(state, drovak::simulate_panel(h, in, options)))
      break;
    benchmark::ClobberMemory();
  }
  set_counters(state, m);
}

void BM_kernel(benchmark::State &state, int id, int threads) {
  run_warm(state, id, drovak::SimulationOptions{threads});
}

// The engine's own seeded draws instead of the model's draw arrays (which
// it then does not read): 128 of the 192 bytes per slot-period move.
void BM_kernel_seeded(benchmark::State &state, int id, int threads) {
  const drovak::DrawKey key{7, 0};
  drovak::SimulationOptions options{threads};
  options.draws = &key;
  run_warm(state, id, options);
}

// The seeded draws alone on one path of the generator: 512 slots (eight
// chunks) in each of 64 periods, into eight arrays of 256 KiB in all.
void BM_draws(benchmark::State &state, drovak::DrawLanes lanes) {
  if (!drovak::draw_lanes_supported(lanes)) {
    state.SkipWithError("not supported by this build or processor");
    return;
  }
  constexpr std::int64_t n = 512;
  constexpr std::int32_t periods = 64;
  std::vector<double> arrays(
      static_cast<std::size_t>(drovak::kDrawCount * n * periods));
  double *out[drovak::kDrawCount];
  for (int k = 0; k < drovak::kDrawCount; ++k)
    out[k] = arrays.data() + static_cast<std::size_t>(k * n * periods);
  const drovak::DrawLanes before = drovak::use_draw_lanes(lanes);
  const drovak::DrawKey key{7, 0};
  for (auto _ : state) {
    drovak::make_draws(key, 0, n, 1, periods, out);
    benchmark::DoNotOptimize(arrays.data());
    benchmark::ClobberMemory();
  }
  drovak::use_draw_lanes(before);
  state.counters["slot_periods_per_s"] =
      benchmark::Counter(static_cast<double>(n * periods) *
                             static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The standard set of tables (period x state; period x state x
// next_state; period x group x state; period x state sum of track_value),
// tables only: no history is written. Its own draw arrays, or seeded.
const std::vector<drovak::TableSpec> &standard_tables() {
  static const std::vector<drovak::TableSpec> specs = [] {
    std::vector<drovak::TableSpec> t(4);
    drovak::make_table_spec("shares", {"period", "state"}, "", t[0]);
    drovak::make_table_spec("moves", {"period", "state", "next_state"}, "",
                            t[1]);
    drovak::make_table_spec("groups", {"period", "group", "state"}, "", t[2]);
    drovak::make_table_spec("value", {"period", "state"}, "track_value", t[3]);
    return t;
  }();
  return specs;
}

void run_tables(benchmark::State &state, int id,
                const drovak::SimulationOptions &options) {
  const SyntheticModel &m = model(id);
  const drovak::PanelInputs in = m.inputs();
  drovak::TableResults out;
  for (auto _ : state) {
    if (!check(state,
               drovak::tabulate_panel(in, standard_tables(), out, options)))
      return;
    benchmark::DoNotOptimize(out.counts.data());
  }
  set_counters(state, m);
}

void BM_tables(benchmark::State &state, int id, int threads) {
  run_tables(state, id, drovak::SimulationOptions{threads});
}

void BM_tables_seeded(benchmark::State &state, int id, int threads) {
  const drovak::DrawKey key{7, 0};
  drovak::SimulationOptions options{threads};
  options.draws = &key;
  run_tables(state, id, options);
}

void BM_kernel_fresh(benchmark::State &state, int id, int threads) {
  const SyntheticModel &m = model(id);
  const drovak::PanelInputs in = m.inputs();
  const drovak::SimulationOptions options{threads};
  release_history(); // at most one history buffer of this size alive
  for (auto _ : state) {
    // Untouched memory: a buffer this large comes straight from the system.
    auto h = std::make_unique_for_overwrite<double[]>(m.history_size());
    const bool ok = check(state, drovak::simulate_panel(h.get(), in, options));
    benchmark::ClobberMemory();
    state.PauseTiming();
    h.reset();
    state.ResumeTiming();
    if (!ok)
      break;
  }
  set_counters(state, m);
}

// Repeated calls as a host makes them: a history allocated for each call
// (malloc hands back the previous call's block below its mmap threshold,
// fresh pages above it), the default threads, the history freed; all of it
// timed. literal-call is the literal run behind the plainest entry: a
// zero-filled history (calloc) and one run on one thread.
void BM_call(benchmark::State &state, int id) {
  const SyntheticModel &m = model(id);
  const drovak::PanelInputs in = m.inputs();
  release_history();
  for (auto _ : state) {
    auto h = std::make_unique_for_overwrite<double[]>(m.history_size());
    if (!check(state, drovak::simulate_panel(h.get(), in)))
      break;
    benchmark::DoNotOptimize(h.get());
    benchmark::ClobberMemory();
  }
  set_counters(state, m);
  state.counters["calls_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_literal_call(benchmark::State &state, int id) {
  const SyntheticModel &m = model(id);
  const drovak::PanelInputs in = m.inputs();
  release_history();
  for (auto _ : state) {
    std::unique_ptr<double, decltype(&std::free)> h(
        static_cast<double *>(std::calloc(m.history_size(), sizeof(double))),
        &std::free);
    if (!h) {
      state.SkipWithError("out of memory");
      break;
    }
    if (!check(state, drovak::test::literal_simulate_panel(h.get(), in)))
      break;
    benchmark::DoNotOptimize(h.get());
    benchmark::ClobberMemory();
  }
  set_counters(state, m);
  state.counters["calls_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------
// Small panels and the spread of fresh calls
// ---------------------------------------------------------------------------

// Small panels, the call models' tables (8 levels, 16 sites, 4 groups).
constexpr ModelSize kSmallPanels[] = {
    {"1000x200", 1'000, 200, 8, 16, 4},
    {"10000x50", 10'000, 50, 8, 16, 4},
    {"1000x50", 1'000, 50, 8, 16, 4},
    {"600x30", 600, 30, 8, 16, 4},
};

// The small panel kSmallPanels[k] and a history for it, kept beside the
// model of model() (a few tens of MB at most).
struct SmallPanel {
  int k = -1;
  std::optional<SyntheticModel> m;
  std::vector<double> history;
};
SmallPanel g_small;

SmallPanel &small_panel(int k) {
  if (g_small.k != k) {
    const ModelSize &s = kSmallPanels[k];
    g_small.m.reset();
    g_small.m = drovak::example::make_synthetic_model(s.N, s.T, s.L, s.S, s.G,
                                                      /*seed=*/20240601);
    g_small.history.assign(g_small.m->history_size(), 0.0);
    g_small.k = k;
  }
  return g_small;
}

void BM_small_panel(benchmark::State &state, int k, int threads) {
  SmallPanel &p = small_panel(k);
  const drovak::PanelInputs in = p.m->inputs();
  const drovak::SimulationOptions options{threads};
  for (auto _ : state) {
    if (!check(state, drovak::simulate_panel(p.history.data(), in, options)))
      break;
    benchmark::ClobberMemory();
  }
  set_counters(state, *p.m);
}

// The process's system time in seconds (0 where it is not counted).
double system_seconds() {
#if defined(__linux__)
  rusage u;
  if (getrusage(RUSAGE_SELF, &u) == 0)
    return static_cast<double>(u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_stime.tv_usec);
#endif
  return 0.0;
}

// One call into fresh memory per iteration, as a host calling in a loop
// sees it: the allocation, the advice on its pages, the call and the
// release all timed (the release is where the system takes the pages
// back). huge: transparent huge pages asked for, else ordinary pages (the
// entries' advice on 1 and on 8 workers).
void BM_fresh_pages(benchmark::State &state, int threads, bool huge) {
  const SyntheticModel &m = model(2);
  const drovak::PanelInputs in = m.inputs();
  const drovak::SimulationOptions options{threads};
  const std::size_t bytes = m.history_size() * sizeof(double);
  release_history();
  double system = 0.0;
  for (auto _ : state) {
    const double before = system_seconds();
    std::unique_ptr<double, decltype(&std::free)> h(
        static_cast<double *>(std::malloc(bytes)), &std::free);
    if (!h) {
      state.SkipWithError("out of memory");
      break;
    }
    drovak::gateway::advise_history_pages(
        h.get(), bytes,
        huge ? drovak::gateway::HistoryPages::huge
             : drovak::gateway::HistoryPages::ordinary);
    const bool ok = check(state, drovak::simulate_panel(h.get(), in, options));
    benchmark::ClobberMemory();
    h.reset();
    system += system_seconds() - before;
    if (!ok)
      break;
  }
  set_counters(state, m);
  state.counters["sys_s_per_call"] =
      state.iterations() > 0 ? system / static_cast<double>(state.iterations())
                             : 0.0;
}

// ---------------------------------------------------------------------------
// The triad
// ---------------------------------------------------------------------------

constexpr std::size_t kTriadElements = std::size_t{64} << 20; // 512 MiB each

struct TriadArrays {
  std::unique_ptr<double[]> a, b, c;
  int threads = 0;
};
TriadArrays g_triad;

void release_triad() { g_triad = TriadArrays{}; }

// Worker w's contiguous chunk of n elements, in whole cache lines.
std::pair<std::size_t, std::size_t> chunk(std::size_t n, int workers, int w) {
  const std::size_t per =
      ((n + static_cast<std::size_t>(workers) - 1) / workers + 7) / 8 * 8;
  const std::size_t lo = std::min(n, per * static_cast<std::size_t>(w));
  return {lo, std::min(n, lo + per)};
}

template <class F> void on_workers(int workers, F f) {
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(workers) - 1);
  for (int w = 1; w < workers; ++w)
    pool.emplace_back(f, w);
  f(0);
  for (std::thread &t : pool)
    t.join();
}

// The arrays for `threads` workers, first touched by the workers that will
// use each chunk.
TriadArrays &triad_arrays(int threads) {
  if (g_triad.threads != threads) {
    release_history();
    release_triad();
    g_triad.a = std::make_unique_for_overwrite<double[]>(kTriadElements);
    g_triad.b = std::make_unique_for_overwrite<double[]>(kTriadElements);
    g_triad.c = std::make_unique_for_overwrite<double[]>(kTriadElements);
    g_triad.threads = threads;
    on_workers(threads, [&](int w) {
      const auto [lo, hi] = chunk(kTriadElements, threads, w);
      for (std::size_t i = lo; i < hi; ++i) {
        g_triad.a[i] = 0.0;
        g_triad.b[i] = 1.0;
        g_triad.c[i] = 2.0;
      }
    });
  }
  return g_triad;
}

void triad_part(double *__restrict a, const double *__restrict b,
                const double *__restrict c, double s, std::size_t lo,
                std::size_t hi) {
  for (std::size_t i = lo; i < hi; ++i)
    a[i] = b[i] + s * c[i];
}

void BM_triad(benchmark::State &state, int threads) {
  TriadArrays &t = triad_arrays(threads);
  const double s = 3.0;
  for (auto _ : state) {
    on_workers(threads, [&](int w) {
      const auto [lo, hi] = chunk(kTriadElements, threads, w);
      triad_part(t.a.get(), t.b.get(), t.c.get(), s, lo, hi);
    });
    benchmark::ClobberMemory();
  }
  const double elements = static_cast<double>(kTriadElements) *
                          static_cast<double>(state.iterations());
  state.counters["GB_per_s"] = benchmark::Counter(
      elements * kTriadBytesPerElement * 1e-9, benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

// 1, 2, 4, 8, ... below the machine's hardware threads, then exactly that.
// ---------------------------------------------------------------------------
// Paired rounds on one thread
// ---------------------------------------------------------------------------

// The one-thread ratios, each from calls made side by side: every round
// times one call of each variant (the literal into a zero-filled history,
// its fill untimed; the kernel, the kernel seeded, tables of the standard
// set), the order turned by one each round so that no variant always
// follows the same one. A round's ratios set calls seconds apart against
// each other, so the machine's slow drifts, which the separate runs above
// see as differences between variants, mostly fall out of them.
//
// Counters: the median over rounds of each round's ratio, and the best
// call of one against the best of the other (_best):
//   kernel_x   literal / kernel       tables_x  literal / tables
//   seeded_x   kernel / kernel-seeded
enum Paired { kLiteral, kKernel, kSeeded, kTables, kPairedCount };

void BM_paired(benchmark::State &state, int id, int rounds) {
  const SyntheticModel &m = model(id);
  const drovak::PanelInputs in = m.inputs();
  double *h = warm_history(m.history_size());
  const drovak::DrawKey key{7, 0};
  const drovak::SimulationOptions one{1};
  drovak::SimulationOptions seeded{1};
  seeded.draws = &key;
  drovak::TableResults out;
  using Clock = std::chrono::steady_clock;
  // The seconds of one call of variant v; NaN after a fault.
  const auto timed = [&](int v) {
    if (v == kLiteral)
      std::memset(h, 0, m.history_size() * sizeof(double));
    const Clock::time_point t0 = Clock::now();
    drovak::Fault f;
    switch (v) {
    case kLiteral:
      f = drovak::test::literal_simulate_panel(h, in);
      break;
    case kKernel:
      f = drovak::simulate_panel(h, in, one);
      break;
    case kSeeded:
      f = drovak::simulate_panel(h, in, seeded);
      break;
    default:
      f = drovak::tabulate_panel(in, standard_tables(), out, one);
    }
    benchmark::ClobberMemory();
    const std::chrono::duration<double> s = Clock::now() - t0;
    return check(state, f) ? s.count() : NAN;
  };
  std::vector<double> t[kPairedCount];
  for (auto _ : state)
    for (int r = 0; r < rounds; ++r)
      for (int i = 0; i < kPairedCount; ++i) {
        const int v = (r + i) % kPairedCount;
        const double seconds = timed(v);
        if (std::isnan(seconds))
          return; // the run reports the call's error, and no counters
        t[v].push_back(seconds);
      }
  const auto median = [](std::vector<double> x) { // no NaN among them
    std::sort(x.begin(), x.end());
    const std::size_t n = x.size();
    return n == 0 ? NAN : n % 2 ? x[n / 2] : 0.5 * (x[n / 2 - 1] + x[n / 2]);
  };
  const auto best = [](const std::vector<double> &x) {
    return x.empty() ? NAN : *std::min_element(x.begin(), x.end());
  };
  // Variant a's time over variant b's, round by round, as a counter.
  const auto pair = [&](const char *name, int a, int b) {
    std::vector<double> q(t[a].size());
    for (std::size_t i = 0; i < q.size(); ++i)
      q[i] = t[a][i] / t[b][i];
    state.counters[name] = median(q);
    state.counters[std::string(name) + "_best"] = best(t[a]) / best(t[b]);
  };
  pair("kernel_x", kLiteral, kKernel);
  pair("tables_x", kLiteral, kTables);
  pair("seeded_x", kKernel, kSeeded);
  state.counters["rounds"] = static_cast<double>(t[kLiteral].size());
  state.counters["literal_s"] = median(t[kLiteral]);
}

std::vector<int> thread_counts() {
  const int hw = std::max(1u, std::thread::hardware_concurrency());
  std::vector<int> out;
  for (int p = 1; p < hw; p *= 2)
    out.push_back(p);
  out.push_back(hw);
  return out;
}

std::string name(const char *variant, const char *model, int threads) {
  return std::string(variant) + "/" + model +
         "/threads:" + std::to_string(threads);
}

// Wall-clock time throughout. Fixed iteration counts on the large model (a
// run takes about a second on one thread) keep the whole suite to minutes.
void settings(benchmark::internal::Benchmark *b, int id, bool slow) {
  b->Unit(benchmark::kMillisecond)->UseRealTime();
  if (id == 2)
    b->Iterations(slow ? 2 : 3);
  else
    b->MinTime(id == 0 ? 0.2 : 0.5);
}

void register_all() {
  using benchmark::RegisterBenchmark;
  using benchmark::State;
  const std::vector<int> counts = thread_counts();
  const int hw = counts.back();

  for (int p : counts)
    RegisterBenchmark(name("triad", "3x512MiB", p).c_str(),
                      [p](State &s) { BM_triad(s, p); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.5);

  for (auto [lanes, variant] :
       {std::pair{drovak::DrawLanes::scalar, "draws-scalar"},
        std::pair{drovak::DrawLanes::avx2, "draws-avx2"},
        std::pair{drovak::DrawLanes::avx512, "draws-avx512"}})
    RegisterBenchmark(name(variant, "512x64", 1).c_str(),
                      [lanes](State &s) { BM_draws(s, lanes); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MinTime(0.2)
        ->Repetitions(5);

  // Repeated calls: five repetitions each, of which the report gives the
  // median and the best.
  for (int id = kFirstCallModel; id < kModelCount; ++id) {
    const char *m = kModels[id].name;
    RegisterBenchmark(name("literal-call", m, 1).c_str(),
                      [id](State &s) { BM_literal_call(s, id); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MinTime(0.1)
        ->Repetitions(5);
    // threads:0 -- the default (resolve_threads).
    RegisterBenchmark(name("call", m, 0).c_str(),
                      [id](State &s) { BM_call(s, id); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MinTime(0.1)
        ->Repetitions(5);
  }

  for (int id = 0; id < kFirstCallModel; ++id) {
    const char *m = kModels[id].name;
    settings(RegisterBenchmark(name("literal", m, 1).c_str(),
                               [id](State &s) { BM_literal(s, id); }),
             id, true);
    settings(RegisterBenchmark(name("literal+zero-fill", m, 1).c_str(),
                               [id](State &s) { BM_literal_zero_fill(s, id); }),
             id, true);
    // Each seeded run beside its explicit-draw run, for their ratio.
    for (int p : counts) {
      settings(RegisterBenchmark(name("kernel", m, p).c_str(),
                                 [id, p](State &s) { BM_kernel(s, id, p); }),
               id, false);
      settings(
          RegisterBenchmark(name("kernel-seeded", m, p).c_str(),
                            [id, p](State &s) { BM_kernel_seeded(s, id, p); }),
          id, false);
    }
  }
  for (int id : {1, 2})
    for (int p : {1, hw}) {
      const char *m = kModels[id].name;
      settings(RegisterBenchmark(name("tables", m, p).c_str(),
                                 [id, p](State &s) { BM_tables(s, id, p); }),
               id, false);
      settings(
          RegisterBenchmark(name("tables-seeded", m, p).c_str(),
                            [id, p](State &s) { BM_tables_seeded(s, id, p); }),
          id, false);
    }
  // Paired rounds, one thread: nine of the medium model, five of the large
  // (about 10 and 30 seconds).
  for (auto [id, rounds] : {std::pair{1, 9}, std::pair{2, 5}})
    RegisterBenchmark(name("paired", kModels[id].name, 1).c_str(),
                      [id, rounds](State &s) { BM_paired(s, id, rounds); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  std::vector<int> fresh{1};
  if (hw > 1)
    fresh.push_back(hw);
  for (int p : fresh)
    settings(RegisterBenchmark(name("kernel-fresh", "large", p).c_str(),
                               [p](State &s) { BM_kernel_fresh(s, 2, p); }),
             2, false);

  // Small panels: 1 thread, all, the default (threads:0); five repetitions
  // each, of which the report gives the median and the best.
  for (int k = 0; k < static_cast<int>(std::size(kSmallPanels)); ++k)
    for (int p : {1, hw, 0})
      RegisterBenchmark(name("small-panel", kSmallPanels[k].name, p).c_str(),
                        [k, p](State &s) { BM_small_panel(s, k, p); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.2)
          ->Repetitions(5);
  // The spread of fresh large calls: twelve single calls each.
  for (int p : fresh)
    for (bool huge : {false, true})
      RegisterBenchmark(
          name(huge ? "fresh-huge-pages" : "fresh-small-pages", "large", p)
              .c_str(),
          [p, huge](State &s) { BM_fresh_pages(s, p, huge); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1)
          ->Repetitions(12);
}

} // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
