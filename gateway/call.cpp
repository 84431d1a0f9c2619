// run_call and the mapping of simulation faults to errors.
#include "gateway/call.hpp"
#include "gateway/huge_pages.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

namespace drovak::gateway {

namespace {

bool poll_host(void *host) { return static_cast<Host *>(host)->interrupted(); }

} // namespace

CallError fault_error(const Fault &fault) {
  switch (fault.kind) {
  case FaultKind::index_out_of_range:
  case FaultKind::draw_beyond_table:
    return {error_id::simulation, fault.message(), fault};
  case FaultKind::too_large:
    return {error_id::too_large, fault.message(), fault};
  case FaultKind::no_memory:
    return {error_id::out_of_memory, fault.message(), fault};
  case FaultKind::cancelled:
    return {error_id::interrupted, "interrupted by the user", fault};
  case FaultKind::table_key:
  case FaultKind::table_request:
    return {error_id::tabulate, fault.message(), fault};
  case FaultKind::chosen_request:
    return {error_id::select, fault.message(), fault};
  case FaultKind::none:
    break;
  }
  return internal_error("a fault without a kind");
}

namespace {

// A range's first slot: 0 or more, and its slots numbered below 2^62 (the
// seeded draws' limit; no sum of slot numbers can overflow then).
CallError check_first_slot(std::int64_t first_slot, const CallPlan &p) {
  const std::int64_t N = std::max<std::int64_t>(p.inputs().n_agents[0], 0);
  if (!first_slot_fits(first_slot, N))
    return {error_id::shape,
            "a range's first slot must lie in 0..2^62 - n_agents, got " +
                std::to_string(first_slot)};
  return {};
}

// A range's own checks, once the call's have passed: its first slot, one
// identifier a period, each at least 0 (drovak:shape) and leaving room for
// the period's entrants (at most n_agents) below 2^53, so that every
// identifier is a whole number a double holds exactly (drovak:too_large).
CallError check_range(const RangeCall &r, const CallPlan &p) {
  const std::int64_t N = std::max<std::int64_t>(p.inputs().n_agents[0], 0);
  const std::int32_t T = std::max(p.inputs().n_periods[0], 0);
  if (CallError e = check_first_slot(r.first_slot, p))
    return e;
  if (static_cast<std::int64_t>(r.first_ids.size()) != T)
    return {error_id::shape, "a range needs n_periods = " + std::to_string(T) +
                                 " first identifiers, got " +
                                 std::to_string(r.first_ids.size())};
  if (const std::int32_t t = first_bad_identifier(r.first_ids.data(), N, T)) {
    const std::int64_t id = r.first_ids[static_cast<std::size_t>(t - 1)];
    const std::string where = "a range's first_ids, period " +
                              std::to_string(t) + ", is " + std::to_string(id);
    if (id < 0) // below 0: no identifier the numbering gives
      return {error_id::shape, where + ": it must be at least 0"};
    return {error_id::too_large,
            where + ": with up to n_agents = " + std::to_string(N) +
                " entrants its identifiers pass 2^53, beyond which a double "
                "does not hold every whole number (it must be at most " +
                std::to_string(kIdentifierLimit - N) + ")"};
  }
  return {};
}

// The request of a table call parsed and checked for the call's sizes.
CallError parse_tables(TableCall &tables, const CallPlan &p) {
  std::vector<TableSpec> specs(tables.request.size());
  for (std::size_t j = 0; j < specs.size(); ++j) {
    TableName &t = tables.request[j];
    if (TableRequestError e = make_table_spec(t.name, t.keys, t.sum, specs[j]))
      return {error_id::tabulate, e.text};
  }
  std::vector<TableLayout> layouts;
  if (TableRequestError e =
          check_table_request(specs, read_sizes(p.inputs()), layouts))
    return {error_id::tabulate, e.text};
  tables.specs = std::move(specs);
  return {};
}

// The chosen fields and slices parsed and checked for the call's sizes,
// the slices then made 1-based; `plan` gets the output's dimensions.
CallError parse_chosen(ChosenCall &chosen, const CallPlan &p, CallPlan &plan) {
  if (chosen.base != 0 && chosen.base != 1)
    return internal_error("slices counted from neither 0 nor 1");
  ChosenHistory &r = chosen.request;
  r = {};
  for (std::size_t j = 0; j < chosen.fields.size(); ++j) {
    const std::optional<Field> f = field_from_name(chosen.fields[j]);
    if (!f) {
      // Appended piece by piece (GCC 12's -Wrestrict misreads a chain of
      // operator+ on a temporary string).
      std::string text = "fields";
      text.append(chosen.base == 0 ? "[" : "(");
      text.append(std::to_string(chosen.base == 0 ? j : j + 1));
      text.append(chosen.base == 0 ? "] = '" : ") = '");
      text.append(chosen.fields[j]);
      text.append("' is not a field of the history (");
      for (int k = 1; k <= kHistoryFields; ++k) {
        if (k > 1)
          text.append(", ");
        text.append(field_name(static_cast<Field>(k)));
      }
      text.append(")");
      return {error_id::select, text};
    }
    r.fields.push_back(*f);
  }
  r.slices = chosen.slices;
  const PanelSizes z = read_sizes(p.inputs());
  std::int64_t elements = 0;
  bool too_large = false;
  if (std::string e =
          check_chosen_history(r, z, chosen.base, elements, too_large);
      !e.empty())
    return {too_large ? error_id::too_large : error_id::select, e};
  for (std::int64_t &s : r.slices) // in base..T + base: no overflow
    s += 1 - chosen.base;
  plan.history_rank = 3;
  plan.history_dims = {std::max<std::int64_t>(z.n_agents, 0),
                       static_cast<std::int64_t>(r.fields.size()),
                       static_cast<std::int64_t>(r.slices.size()), 0};
  plan.history_elements = elements;
  return {};
}

CallError run(std::span<const InputDesc> inputs, int n_outputs, Host &host,
              int threads, const CallLayout &layout, const RangeCall *range,
              TableCall *tables = nullptr, ChosenCall *chosen = nullptr) {
  if (n_outputs > 1) // 0 outputs still returns the history (as ans)
    return nargout_error(n_outputs);
  try {
    const Validation v = validate_call(inputs, layout);
    if (!v.ok())
      return v.error;
    const CallPlan &p = v.plan;
    SlotRange slots;
    if (range != nullptr) {
      if (CallError e = check_range(*range, p))
        return e;
      slots = {range->first_slot, range->first_ids.data()};
    }
    CallPlan output; // the chosen entries' array
    if (chosen != nullptr) {
      if (CallError e = parse_chosen(*chosen, p, output))
        return e;
      if (tables != nullptr && tables->history)
        return {error_id::select, "a call returns chosen fields and slices "
                                  "or the whole history, not both"};
    }
    if (tables != nullptr)
      if (CallError e = parse_tables(*tables, p))
        return e;
    double *h = nullptr;
    if (chosen != nullptr) {
      chosen->request.values = host.create_history(output);
      if (chosen->request.values == nullptr && output.history_elements > 0)
        return out_of_memory_error();
    } else if (tables == nullptr || tables->history) {
      h = host.create_history(p);
      if (h == nullptr && p.history_elements > 0)
        return out_of_memory_error();
      // Above 32 MiB: the pages the environment asks for.
      advise_history_pages(h, static_cast<std::size_t>(p.history_elements) *
                                  sizeof(double));
      // The simulation writes the leading slices; the rest start at 0.
      if (p.history_elements > p.written_elements) // beyond T+1 slices
        std::fill(h + p.written_elements, h + p.history_elements, 0.0);
    }
    SimulationOptions options;
    options.threads = threads;
    options.poll = &poll_host;
    options.poll_context = &host;
    if (p.seeded)
      options.draws = &p.key;
    if (range != nullptr)
      options.range = &slots;
    if (tables != nullptr) {
      options.table_specs = &tables->specs;
      options.table_results = &tables->out;
    }
    if (chosen != nullptr)
      options.chosen = &chosen->request;
    // With no slots the history has no elements (and h may be null), so
    // nothing runs; a tables-only call runs without one.
    if (const Fault fault = simulate_panel(h, p.inputs(), options))
      return fault_error(fault);
    return {};
  } catch (const std::bad_alloc &) {
    return out_of_memory_error();
  }
}

} // namespace

CallError run_call(std::span<const InputDesc> inputs, int n_outputs, Host &host,
                   int threads, const CallLayout &layout,
                   const RangeCall *range) {
  CallError e = run(inputs, n_outputs, host, threads, layout, range);
  e.entry = layout.entry; // every message names the entry called
  return e;
}

CallError run_table_call(std::span<const InputDesc> inputs, Host &host,
                         TableCall &tables, int threads,
                         const CallLayout &layout, const RangeCall *range) {
  CallError e = run(inputs, 1, host, threads, layout, range, &tables);
  e.entry = layout.entry;
  return e;
}

CallError run_chosen_call(std::span<const InputDesc> inputs, Host &host,
                          ChosenCall &chosen, TableCall *tables, int threads,
                          const CallLayout &layout, const RangeCall *range) {
  CallError e = run(inputs, 1, host, threads, layout, range, tables, &chosen);
  e.entry = layout.entry;
  return e;
}

CallError table_input_error(std::string_view entry, std::string_view table) {
  CallError e;
  e.id = error_id::tabulate;
  e.entry = entry;
  if (table.empty()) {
    e.text = "the last input must be the tables: a scalar struct with a "
             "field per table, such as struct('shares', {{'period', "
             "'state'}})";
    return e;
  }
  e.text = "table '" + std::string(table) +
           "' must be a cell array of key names (char) or a scalar struct "
           "with fields 'keys' (a cell array of key names) and 'sum' (a "
           "field name, 'track_value')";
  return e;
}

CallError select_input_error(std::string_view entry, bool fields) {
  CallError e;
  e.id = error_id::select;
  e.entry = entry;
  e.text = fields ? "the fields must be a cell array of field names (char), "
                    "such as {'state', 'site'}"
                  : "the slices must be a real double vector of slice "
                    "numbers (1 is the initial panel), such as 1:5:51";
  return e;
}

CallError read_chosen_slices(std::string_view entry, const double *values,
                             std::size_t n, std::vector<std::int64_t> &slices) {
  constexpr double kLimit = 9007199254740992.0; // 2^53
  slices.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double v = values[k];
    // Whole: equal to its floor (false for NaN; an infinity is its own
    // floor but lies beyond the limit below).
    if (!(std::floor(v) == v) || std::isinf(v)) {
      CallError e;
      e.id = error_id::select;
      e.entry = entry;
      char shown[32];
      std::snprintf(shown, sizeof shown, "%.17g", v);
      // Appended piece by piece (GCC 12's -Wrestrict misreads a chain of
      // operator+ on a temporary string).
      e.text = "slices(";
      e.text.append(std::to_string(k + 1));
      e.text.append(") = ");
      e.text.append(shown);
      e.text.append(" is not a whole number");
      return e;
    }
    // Clamped to +-2^53 before the conversion (a whole double within it
    // converts exactly).
    const double c = v > kLimit ? kLimit : v < -kLimit ? -kLimit : v;
    slices[k] = static_cast<std::int64_t>(c);
  }
  return {};
}

CallError count_entrants_call(std::span<const InputDesc> inputs,
                              const CallLayout &layout, std::int64_t first_slot,
                              std::vector<std::int64_t> &counts, int threads) {
  CallError e;
  try {
    const Validation v = validate_call(inputs, layout);
    if (!v.ok()) {
      e = v.error;
    } else if (CallError bad = check_first_slot(first_slot, v.plan)) {
      e = bad;
    } else {
      const CallPlan &p = v.plan;
      const PanelInputs in = p.inputs();
      counts.assign(static_cast<std::size_t>(std::max(in.n_periods[0], 0)), 0);
      SimulationOptions options;
      options.threads = threads;
      if (p.seeded)
        options.draws = &p.key;
      const SlotRange slots{first_slot, nullptr};
      options.range = &slots;
      if (const Fault fault = count_entrants(in, counts.data(), options))
        e = fault_error(fault);
    }
  } catch (const std::bad_alloc &) {
    e = out_of_memory_error();
  }
  e.entry = layout.entry;
  return e;
}

CallError run_draws_call(std::span<const InputDesc> inputs, int n_outputs,
                         Host &host) {
  CallError e;
  if (n_outputs > 1) {
    e = nargout_error(n_outputs);
  } else {
    try {
      const DrawsValidation v = validate_draws_call(inputs);
      if (!v.ok())
        return v.error;
      const DrawsPlan &d = v.plan;
      // The host creates arrays from a call's plan: only the dimensions and
      // the element count (checked: draws_size).
      CallPlan shape;
      shape.history_rank = 3;
      shape.history_dims = {d.dims[0], d.dims[1], d.dims[2], 0};
      shape.history_elements = d.elements;
      double *out = host.create_history(shape);
      if (out == nullptr && shape.history_elements > 0) {
        e = out_of_memory_error();
      } else if (shape.history_elements > 0) {
        double *arrays[kDrawCount];
        const std::int64_t per_draw = d.elements / kDrawCount;
        for (int k = 0; k < kDrawCount; ++k)
          arrays[k] = out + k * per_draw; // below d.elements
        make_draws(d.key, d.slot_first - 1, d.slot_last, d.period_first,
                   d.period_last, arrays);
      }
    } catch (const std::bad_alloc &) {
      e = out_of_memory_error();
    }
  }
  if (e)
    e.entry = kDrawsEntryName;
  return e;
}

} // namespace drovak::gateway
