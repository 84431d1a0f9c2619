// drovak_bench_report -- the table, the targets and the plot data of one
// benchmark run.
//
// Usage:   drovak_bench_report RESULTS.json PLOT.dat
// Inputs:  RESULTS.json  the --benchmark_out file of drovak_bench (JSON)
// Outputs: stdout        the table, one row per benchmark, and PASS/MISS per
//                        target; a miss is reported, not an error
//          PLOT.dat      per thread count: slot-periods/s (millions) of the
//                        kernel on the medium and large models, of the
//                        kernel-fresh variant, the triad's bandwidth as
//                        slot-periods/s at 192 B each, and the ideal line
//                        P x the large model's 1-thread figure; "?" where
//                        not measured
// Returns: 0, or 1 when the JSON cannot be read.
//
// Names are <variant>/<model>/threads:<P>[/...]: see bench_kernel.cpp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double kBytesPerSlotPeriod = 192.0; // as in bench_kernel.cpp
constexpr double kNone = NAN;

// ---------------------------------------------------------------------------
// A small JSON reader: enough for Google Benchmark's output
// ---------------------------------------------------------------------------

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json *find(const std::string &key) const {
    for (const auto &[k, v] : members)
      if (k == key)
        return &v;
    return nullptr;
  }
  double num(const std::string &key) const {
    const Json *v = find(key);
    return v && v->kind == Number ? v->number : kNone;
  }
  std::string str(const std::string &key) const {
    const Json *v = find(key);
    return v && v->kind == String ? v->text : std::string();
  }
};

class Reader {
public:
  explicit Reader(const std::string &s) : s_(s) {}

  bool parse(Json &out) {
    if (!value(out))
      return false;
    space();
    return i_ == s_.size();
  }

private:
  const std::string &s_;
  std::size_t i_ = 0;

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' ||
                              s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  bool literal(const char *word) {
    const std::size_t n = std::char_traits<char>::length(word);
    if (s_.compare(i_, n, word) != 0)
      return false;
    i_ += n;
    return true;
  }
  bool string(std::string &out) {
    if (s_[i_] != '"')
      return false;
    for (++i_; i_ < s_.size(); ++i_) {
      const char ch = s_[i_];
      if (ch == '"') {
        ++i_;
        return true;
      }
      if (ch != '\\') {
        out += ch;
        continue;
      }
      if (++i_ >= s_.size())
        return false;
      switch (s_[i_]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': // kept as '?': no name or key here needs it
        if (i_ + 4 >= s_.size())
          return false;
        i_ += 4;
        out += '?';
        break;
      default:
        out += s_[i_]; // " \ /
      }
    }
    return false;
  }
  bool value(Json &v) {
    space();
    if (i_ >= s_.size())
      return false;
    const char ch = s_[i_];
    if (ch == '{') {
      v.kind = Json::Object;
      ++i_;
      space();
      if (i_ < s_.size() && s_[i_] == '}')
        return ++i_, true;
      for (;;) {
        space();
        std::string key;
        if (i_ >= s_.size() || !string(key))
          return false;
        space();
        if (i_ >= s_.size() || s_[i_++] != ':')
          return false;
        Json member;
        if (!value(member))
          return false;
        v.members.emplace_back(std::move(key), std::move(member));
        space();
        if (i_ >= s_.size())
          return false;
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        return s_[i_++] == '}';
      }
    }
    if (ch == '[') {
      v.kind = Json::Array;
      ++i_;
      space();
      if (i_ < s_.size() && s_[i_] == ']')
        return ++i_, true;
      for (;;) {
        Json item;
        if (!value(item))
          return false;
        v.items.push_back(std::move(item));
        space();
        if (i_ >= s_.size())
          return false;
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        return s_[i_++] == ']';
      }
    }
    if (ch == '"') {
      v.kind = Json::String;
      return string(v.text);
    }
    if (literal("true") || literal("false")) {
      v.kind = Json::Bool;
      return true;
    }
    if (literal("null"))
      return true;
    // A number; strtod also takes the nan and inf a counter may print.
    const char *begin = s_.c_str() + i_;
    char *end = nullptr;
    v.number = std::strtod(begin, &end);
    if (end == begin)
      return false;
    v.kind = Json::Number;
    i_ += static_cast<std::size_t>(end - begin);
    return true;
  }
};

// ---------------------------------------------------------------------------
// The runs
// ---------------------------------------------------------------------------

struct Row {
  std::string variant, model;
  int threads = 0;
  double ms = kNone;       // wall-clock time per iteration (median)
  double best_ms = kNone;  // the fastest repetition's
  double worst_ms = kNone; // the slowest repetition's
  double sys_s = kNone;    // system seconds per call (median)
  double sys_min = kNone, sys_max = kNone;
  double rate = kNone;  // slot-periods per second
  double calls = kNone; // runs per second (the repeated calls)
  double gbps = kNone;  // GB/s under the bytes models
  std::map<std::string, double> counters; // every number of the last run
  std::string error;

  double counter(const std::string &key) const {
    const auto it = counters.find(key);
    return it == counters.end() ? kNone : it->second;
  }
};

// Median over repetitions, if the run was repeated.
double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(),
                         [](double x) { return std::isnan(x); }),
          v.end());
  if (v.empty())
    return kNone;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double to_ms(double t, const std::string &unit) {
  if (unit == "ns")
    return t * 1e-6;
  if (unit == "us")
    return t * 1e-3;
  if (unit == "s")
    return t * 1e3;
  return t; // ms
}

std::vector<Row> rows_of(const Json &root) {
  struct Acc {
    Row row;
    std::vector<double> ms, rate, gbps, calls, sys;
  };
  std::vector<std::string> order;
  std::map<std::string, Acc> acc;
  const Json *list = root.find("benchmarks");
  if (!list)
    return {};
  for (const Json &b : list->items) {
    if (b.str("run_type") == "aggregate")
      continue; // the medians are taken here, from the iterations
    const std::string name =
        b.str("run_name").empty() ? b.str("name") : b.str("run_name");
    std::vector<std::string> part;
    std::stringstream ss(name);
    for (std::string p; std::getline(ss, p, '/');)
      part.push_back(p);
    if (part.size() < 3 || part[2].rfind("threads:", 0) != 0)
      continue;
    auto [it, fresh] = acc.try_emplace(name);
    Acc &a = it->second;
    if (fresh) {
      order.push_back(name);
      a.row.variant = part[0];
      a.row.model = part[1];
      a.row.threads = std::atoi(part[2].c_str() + 8);
    }
    if (b.find("error_occurred") &&
        b.find("error_occurred")->kind == Json::Bool &&
        !b.str("error_message").empty()) {
      a.row.error = b.str("error_message");
      continue;
    }
    a.ms.push_back(to_ms(b.num("real_time"), b.str("time_unit")));
    a.rate.push_back(b.num("slot_periods_per_s"));
    a.gbps.push_back(b.num("GB_per_s"));
    a.calls.push_back(b.num("calls_per_s"));
    a.sys.push_back(b.num("sys_s_per_call"));
    for (const auto &[key, value] : b.members)
      if (value.kind == Json::Number)
        a.row.counters[key] = value.number;
  }
  std::vector<Row> rows;
  for (const std::string &name : order) {
    Acc &a = acc[name];
    a.row.ms = median(a.ms);
    a.row.rate = median(a.rate);
    a.row.gbps = median(a.gbps);
    a.row.calls = median(a.calls);
    a.row.sys_s = median(a.sys);
    for (double t : a.ms) {
      if (!(t >= a.row.best_ms)) // smaller, or the first (NaN: none yet)
        a.row.best_ms = t;
      if (!(t <= a.row.worst_ms)) // larger, or the first (NaN: none yet)
        a.row.worst_ms = t;
    }
    for (double t : a.sys) {
      if (std::isnan(t)) // not counted in this run
        continue;
      if (!(t >= a.row.sys_min)) // smaller, or the first (NaN: none yet)
        a.row.sys_min = t;
      if (!(t <= a.row.sys_max)) // larger, or the first (NaN: none yet)
        a.row.sys_max = t;
    }
    rows.push_back(a.row);
  }
  return rows;
}

const Row *find(const std::vector<Row> &rows, const std::string &variant,
                const std::string &model, int threads) {
  for (const Row &r : rows)
    if (r.variant == variant && (model.empty() || r.model == model) &&
        r.threads == threads && r.error.empty())
      return &r;
  return nullptr;
}

double ratio(double a, double b) {
  return std::isnan(a) || std::isnan(b) || !(b > 0) ? kNone : a / b;
}

std::string fmt(double v, const char *f) {
  if (std::isnan(v))
    return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// ---------------------------------------------------------------------------
// Table, targets, plot data
// ---------------------------------------------------------------------------

// The row a row is set against in "vs literal": the literal run of the
// same model, or for the repeated calls the literal call.
const Row *literal_of(const std::vector<Row> &rows, const Row &r) {
  if (r.variant == "triad" || r.variant.rfind("literal", 0) == 0)
    return nullptr;
  return find(rows, r.variant == "call" ? "literal-call" : "literal", r.model,
              1);
}

void print_table(const std::vector<Row> &rows) {
  std::printf("%-9s %-18s %7s %10s %10s %15s %10s %7s %8s %8s %10s %10s\n",
              "model", "variant", "threads", "ms/run", "best ms",
              "slot-periods/s", "calls/s", "GB/s", "of triad", "speed-up",
              "efficiency", "vs literal");
  for (const Row &r : rows) {
    if (r.variant == "paired")
      continue; // ratios only: under the targets
    if (!r.error.empty()) {
      std::printf("%-9s %-18s %7d  skipped: %s\n", r.model.c_str(),
                  r.variant.c_str(), r.threads, r.error.c_str());
      continue;
    }
    const bool triad = r.variant == "triad";
    const Row *tri = find(rows, "triad", "", r.threads);
    const Row *one = r.threads >= 1 ? find(rows, r.variant, r.model, 1)
                                    : nullptr; // threads:0, the default
    const Row *lit = literal_of(rows, r);
    const double speed = ratio(triad ? r.gbps : r.rate,
                               one ? (triad ? one->gbps : one->rate) : kNone);
    const double of_triad =
        triad ? kNone : ratio(r.gbps, tri ? tri->gbps : kNone);
    const double vs_literal = ratio(r.rate, lit ? lit->rate : kNone);
    std::printf(
        "%-9s %-18s %7s %10s %10s %15s %10s %7s %8s %8s %10s %10s\n",
        r.model.c_str(), r.variant.c_str(),
        r.threads == 0 ? "default" : std::to_string(r.threads).c_str(),
        fmt(r.ms, "%.3f").c_str(), fmt(r.best_ms, "%.3f").c_str(),
        fmt(triad ? kNone : r.rate, "%.4g").c_str(),
        fmt(r.calls, "%.0f").c_str(), fmt(r.gbps, "%.2f").c_str(),
        fmt(100 * of_triad, "%.0f%%").c_str(), fmt(speed, "%.2fx").c_str(),
        fmt(r.threads >= 1 ? speed / r.threads * 100 : kNone, "%.0f%%").c_str(),
        fmt(vs_literal, "%.2fx").c_str());
  }
}

struct Verdicts {
  int pass = 0, miss = 0, absent = 0;
  void say(bool ok, const std::string &what) {
    (ok ? pass : miss)++;
    std::printf("  [%s] %s\n", ok ? "PASS" : "MISS", what.c_str());
  }
  void none(const std::string &what) {
    ++absent;
    std::printf("  [n/a ] %s\n", what.c_str());
  }
};

void check_targets(const std::vector<Row> &rows, int cpus) {
  std::printf("\nTargets (ratios within this run)\n");
  Verdicts v;
  char line[512];
  // One thread against the literal: the paired rounds' median ratio where
  // they ran (calls side by side), beside the separate runs' ratio.
  for (const char *m : {"medium", "large"})
    for (const char *variant : {"kernel", "tables"}) {
      const Row *k = find(rows, variant, m, 1);
      const Row *l = find(rows, "literal", m, 1);
      const Row *paired = find(rows, "paired", m, 1);
      const std::string key = std::string(variant) + "_x";
      const double separate = k && l ? ratio(k->rate, l->rate) : kNone;
      const double r = paired ? paired->counter(key) : separate;
      if (std::isnan(r)) {
        std::snprintf(line, sizeof line, "1 thread, %s: %s not measured", m,
                      variant);
        v.none(line);
        continue;
      }
      if (paired)
        std::snprintf(line, sizeof line,
                      "1 thread, %s: %s %.2fx the literal baseline (>= 2.0x; "
                      "median of %.0f paired rounds, best against best "
                      "%.2fx; separate runs %sx)",
                      m, variant, r, paired->counter("rounds"),
                      paired->counter(key + "_best"),
                      fmt(separate, "%.2f").c_str());
      else
        std::snprintf(line, sizeof line,
                      "1 thread, %s: %s %.2fx the literal baseline (>= 2.0x; "
                      "separate runs)",
                      m, variant, r);
      v.say(r >= 2.0, line);
    }
  std::vector<int> counts;
  for (const Row &r : rows)
    if (r.variant == "kernel" &&
        std::find(counts.begin(), counts.end(), r.threads) == counts.end())
      counts.push_back(r.threads);
  std::sort(counts.begin(), counts.end());
  for (const char *m : {"medium", "large"}) {
    const Row *one = find(rows, "kernel", m, 1);
    for (int p : counts) {
      if (p <= 1 || p > 8)
        continue;
      const Row *k = find(rows, "kernel", m, p);
      if (!one || !k) {
        std::snprintf(line, sizeof line,
                      "scaling, %s, %d threads: not measured", m, p);
        v.none(line);
        continue;
      }
      const double s = k->rate / one->rate;
      std::snprintf(line, sizeof line,
                    "scaling, %s, %d threads: %.2fx the 1-thread figure "
                    "(>= 0.6 x %d = %.1fx)",
                    m, p, s, p, 0.6 * p);
      v.say(s >= 0.6 * p, line);
    }
  }
  const int all = counts.empty() ? 0 : counts.back();
  const Row *k = find(rows, "kernel", "large", all);
  const Row *t = find(rows, "triad", "", all);
  if (cpus < 8) {
    std::snprintf(line, sizeof line,
                  "bandwidth, large, all threads: machine has %d cores (< 8)",
                  cpus);
    v.none(line);
  } else if (!k || !t) {
    v.none("bandwidth, large, all threads: not measured");
  } else {
    // The kernel moves about 200 bytes per slot-period on the large model
    // (its compact copy of the carried fields read and written, 56 B,
    // where the bytes model counts 48), near the model's 192, so the
    // target is the triad's share at that count.
    const double f = k->gbps / t->gbps;
    std::snprintf(line, sizeof line,
                  "bandwidth, large, %d threads: %.0f%% of the triad's %.1f "
                  "GB/s (>= 75%%)",
                  all, 100 * f, t->gbps);
    v.say(f >= 0.75, line);
  }
  // The seeded call (the engine's own draws, made where they are used)
  // against the same call given its draws as arrays: at least as fast on
  // one thread, 1.1x on all. Beside it, what the draws alone cost on each
  // path of the generator (the widest one is the call's).
  std::string widest;
  double draw_ns = kNone;
  for (const char *lanes : {"scalar", "avx2", "avx512"})
    if (const Row *d = find(rows, std::string("draws-") + lanes, "", 1)) {
      widest = lanes;
      draw_ns = ratio(1e9, d->rate);
      std::printf("  [info] seeded draws alone, %s: %.2f ns per slot-period "
                  "(median; best %.2f)\n",
                  lanes, draw_ns, draw_ns * ratio(d->best_ms, d->ms));
    }
  std::vector<int> seeded_counts{1};
  if (all > 1)
    seeded_counts.push_back(all);
  for (const char *m : {"medium", "large"})
    for (int p : seeded_counts) {
      const double want = p == 1 ? 1.0 : 1.1;
      const Row *e = find(rows, "kernel", m, p);
      const Row *sd = find(rows, "kernel-seeded", m, p);
      if (!e || !sd) {
        std::snprintf(line, sizeof line,
                      "seeded, %s, %d thread%s: not measured", m, p,
                      p == 1 ? "" : "s");
        v.none(line);
        continue;
      }
      // The rates are medians; "best" sets the fastest runs side by side.
      // On one thread, the paired rounds' median where they ran. The
      // limit: the draws' CPU time per slot-period against the explicit
      // call's (its wall-clock time times its threads).
      const Row *paired = p == 1 ? find(rows, "paired", m, 1) : nullptr;
      const double separate = sd->rate / e->rate;
      const double r = paired ? paired->counter("seeded_x") : separate;
      const double best = paired ? paired->counter("seeded_x_best")
                                 : ratio(e->best_ms, sd->best_ms);
      std::snprintf(line, sizeof line,
                    "seeded, %s, %d thread%s: %.2fx the explicit-draw call "
                    "(best %.2fx; >= %.1fx%s%s%s); the draws (%s) %s ns of "
                    "CPU time per slot-period, the explicit call %.1f",
                    m, p, p == 1 ? "" : "s", r, best, want,
                    paired ? "; paired rounds, separate runs " : "",
                    paired ? fmt(separate, "%.2f").c_str() : "",
                    paired ? "x" : "",
                    widest.empty() ? "not measured" : widest.c_str(),
                    fmt(draw_ns, "%.2f").c_str(), ratio(1e9 * p, e->rate));
      v.say(r >= want, line);
    }
  std::printf("  %d met, %d missed, %d not applicable\n", v.pass, v.miss,
              v.absent);
}

// The small panels against one thread, each figure beside its target: all
// threads at least 2x one thread on 1000x200 and 10000x50, and the default
// never slower than one thread (medians of the repetitions; the best in
// brackets).
void check_small_panels(const std::vector<Row> &rows, int cpus) {
  std::vector<std::string> models;
  for (const Row &r : rows)
    if (r.variant == "small-panel" &&
        std::find(models.begin(), models.end(), r.model) == models.end())
      models.push_back(r.model);
  if (models.empty())
    return;
  std::printf("\nSmall panels (reused history; medians of 5, best in "
              "brackets)\n");
  Verdicts v;
  char line[512];
  for (const std::string &m : models) {
    const Row *one = find(rows, "small-panel", m, 1);
    const Row *def = find(rows, "small-panel", m, 0);
    const Row *all = nullptr;
    for (const Row &r : rows) // the most threads measured
      if (r.variant == "small-panel" && r.model == m && r.error.empty() &&
          r.threads > 1 && (!all || r.threads > all->threads))
        all = &r;
    if (!one) {
      v.none(m + ": one thread not measured");
      continue;
    }
    const bool targeted = m == "1000x200" || m == "10000x50";
    if (all) {
      const double s = ratio(one->ms, all->ms);
      const double best = ratio(one->best_ms, all->best_ms);
      if (targeted && cpus >= 4) {
        std::snprintf(line, sizeof line,
                      "%s, %d threads: %.2fx one thread [%.2fx] (>= 2.0x)",
                      m.c_str(), all->threads, s, best);
        v.say(s >= 2.0, line);
      } else {
        std::printf("  [    ] %s, %d threads: %.2fx one thread [%.2fx]\n",
                    m.c_str(), all->threads, s, best);
      }
    }
    if (def) {
      const double s = ratio(one->ms, def->ms);
      const double best = ratio(one->best_ms, def->best_ms);
      std::snprintf(line, sizeof line,
                    "%s, default threads: %.2fx one thread [%.2fx] (>= 1.0x)",
                    m.c_str(), s, best);
      v.say(s >= 1.0, line);
    }
  }
  std::printf("  %d met, %d missed, %d not applicable\n", v.pass, v.miss,
              v.absent);
}

// The spread of single fresh calls of the large model (min, median, max of
// the wall time and of the system time), with ordinary pages and with huge
// pages asked for. The entries ask for huge pages unless
// DROVAK_HISTORY_PAGES=ordinary (gateway/huge_pages.hpp); the target, for
// each: steady, the slowest call at most 1.5x the median.
void print_fresh_spread(const std::vector<Row> &rows) {
  bool any = false;
  for (const Row &r : rows)
    any = any || r.variant == "fresh-small-pages" ||
          r.variant == "fresh-huge-pages";
  if (!any)
    return;
  std::printf("\nFresh large calls, one call per repetition (seconds: min / "
              "median / max; huge pages the default, ordinary ones with "
              "DROVAK_HISTORY_PAGES=ordinary)\n");
  Verdicts v;
  char line[512];
  for (const Row &r : rows) {
    const bool small = r.variant == "fresh-small-pages";
    if (!small && r.variant != "fresh-huge-pages")
      continue;
    if (!r.error.empty()) {
      v.none(r.variant + ": " + r.error);
      continue;
    }
    std::snprintf(line, sizeof line,
                  "%-17s %2d threads: wall %.2f / %.2f / %.2f, system "
                  "%s / %s / %s (max <= 1.5x median)",
                  r.variant.c_str(), r.threads, r.best_ms * 1e-3, r.ms * 1e-3,
                  r.worst_ms * 1e-3, fmt(r.sys_min, "%.2f").c_str(),
                  fmt(r.sys_s, "%.2f").c_str(), fmt(r.sys_max, "%.2f").c_str());
    v.say(r.worst_ms <= 1.5 * r.ms, line);
  }
  std::printf("  %d met, %d missed, %d not applicable\n", v.pass, v.miss,
              v.absent);
}

bool write_plot_data(const std::vector<Row> &rows, const char *path) {
  std::ofstream out(path);
  if (!out)
    return false;
  std::vector<int> counts;
  for (const Row &r : rows)
    if (std::find(counts.begin(), counts.end(), r.threads) == counts.end())
      counts.push_back(r.threads);
  std::sort(counts.begin(), counts.end());
  const Row *large1 = find(rows, "kernel", "large", 1);
  auto col = [&](const Row *r, double scale) {
    return r && !std::isnan(r->rate) ? fmt(r->rate * scale, "%.6g")
                                     : std::string("?");
  };
  out << "# threads kernel_medium kernel_large triad_equivalent "
         "kernel_fresh_large ideal_large   (millions of slot-periods/s)\n";
  for (int p : counts) {
    const Row *tri = find(rows, "triad", "", p);
    const std::string triad =
        tri && !std::isnan(tri->gbps)
            ? fmt(tri->gbps * 1e9 / kBytesPerSlotPeriod * 1e-6, "%.6g")
            : "?";
    const std::string ideal =
        large1 ? fmt(large1->rate * p * 1e-6, "%.6g") : "?";
    out << p << ' ' << col(find(rows, "kernel", "medium", p), 1e-6) << ' '
        << col(find(rows, "kernel", "large", p), 1e-6) << ' ' << triad << ' '
        << col(find(rows, "kernel-fresh", "large", p), 1e-6) << ' ' << ideal
        << '\n';
  }
  return static_cast<bool>(out);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RESULTS.json PLOT.dat\n", argv[0]);
    return 1;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  Json root;
  if (!in || !Reader(text.str()).parse(root)) {
    std::fprintf(stderr, "%s: cannot read %s as JSON\n", argv[0], argv[1]);
    return 1;
  }
  const std::vector<Row> rows = rows_of(root);
  if (rows.empty()) {
    std::fprintf(stderr, "%s: no benchmark runs in %s\n", argv[0], argv[1]);
    return 1;
  }
  int cpus = 0;
  if (const Json *ctx = root.find("context")) {
    cpus = static_cast<int>(ctx->num("num_cpus"));
    std::printf("%s: %d CPUs at %.0f MHz, %s\n\n",
                ctx->str("host_name").c_str(), cpus, ctx->num("mhz_per_cpu"),
                ctx->str("date").c_str());
  }
  print_table(rows);
  check_targets(rows, cpus);
  check_small_panels(rows, cpus);
  print_fresh_spread(rows);
  if (!write_plot_data(rows, argv[2])) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
