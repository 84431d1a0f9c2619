// The model entry of the MATLAB and Octave hosts: a model struct, whose
// fields are the arguments by name, handed over in one call, for the
// wrappers' estimation loops.
//
//   [out, ready] = drovak_model_mex(kind, model, seed, stream, extra...)
//
// kind is 'history', 'tables' or 'select'; seed is empty for a model with
// its own draws. When the model's fields can go to an entry as they are
// (model_ready), the call is that entry's: drovak_mex (or
// drovak_mex_seeded), drovak_tabulate_mex(_seeded) with the request as
// extra, drovak_select_mex(_seeded) with the fields and the slices, with
// every check, error and result of it, and ready is true. Otherwise nothing
// runs, out is empty and ready false: the wrapper then converts and checks
// the model its own way (matlab/private/model_inputs.m), which is the only
// place that refuses a model.
#pragma once

#include "gateway/call.hpp"
#include "gateway/validate.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace drovak::gateway {

inline constexpr std::string_view kModelEntryName = "drovak_model_mex";

// The entry a model call goes to.
enum class ModelKind { history, tables, select };

// model_kind -- the kind a host was given as text.
//
// Returns: false for any other text.
bool model_kind(std::string_view text, ModelKind &kind);

// model_extras -- how many inputs the entry of a kind takes after the
// model's (and the seed and stream): none for 'history', the request for
// 'tables', the fields and the slices for 'select'.
int model_extras(ModelKind kind);

// model_layout -- the layout of the entry of a kind, with its draws or
// seeded; its `entry` is the name the call goes to.
const CallLayout &model_layout(ModelKind kind, bool seeded);

// model_ready -- whether a model's fields can go to the layout's entry as
// they are.
//
// Inputs:  layout  the entry's layout
//          in      for each of the layout's inputs (layout.count, in its
//                  order), the model's field of that argument's name; a
//                  field the model lacks is described as class Other
//          fields  how many fields the model has
// Returns: true when the model has exactly the layout's arguments as
//          fields (no draws when seeded), each real, full and of its
//          argument's class (double or int32), the size arguments
//          n_agents, n_periods, n_levels, n_sites and n_groups scalars that
//          agree with the arrays they count: the rows of init_history,
//          value_t1 and site_cdf equal n_agents, n_levels and n_sites; the
//          columns of u_exit (periods of rule0_track when seeded) and the
//          elements of group_weights are at least n_periods and n_groups
//          (a size below 0 counts as 0). These are the cases the wrappers
//          pass on unconverted; every other model is theirs to convert,
//          complete or refuse. (The Python layer's usual model, a dict,
//          is decided here too.)
bool model_ready(const CallLayout &layout, std::span<const InputDesc> in,
                 std::size_t fields);

} // namespace drovak::gateway
