// A plain, single-threaded run of the panel, written step by step in the
// documented order: the reference against which simulate_panel is checked.
#pragma once

#include "drovak/panel.hpp"

namespace drovak::test {

// literal_simulate_panel -- one run of the panel, slot after slot.
//
// Inputs:  in       the 47 arguments; every size comes from arguments 2 to 7
// Outputs: history  n_agents x 10 x (n_periods + 1) doubles, slot fastest.
//                   The caller zero-fills it; only the elements that a step
//                   writes are written, so an unwritten element reads 0.
// Returns: an empty Fault, or the first fault in (period, slot) order, with
//          the history then partly written:
//          - index_out_of_range: a level, site or group about to index a
//            table lies outside 1..n (period, slot, name, value, limit,
//            limit_name);
//          - draw_beyond_table: a category draw passed every entry of its
//            table (period, slot, name, value, table, row, last_entry);
//          - too_large: the sizes describe an array of 2^63 or more
//            elements, whose positions do not fit in 64 bits.
// Index base: periods, slots, sites, groups and levels are 1-based.
Fault literal_simulate_panel(double *history, const PanelInputs &in);

} // namespace drovak::test
