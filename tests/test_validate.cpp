// The checks of a drovak_mex call: which calls are refused (with which
// identifier and which argument named), which are accepted, and the plan of
// an accepted call (history dimensions, what the simulation writes).
#include "gateway/call.hpp"
#include "gateway/validate.hpp"
#include "host_dims.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace drovak;
using namespace drovak::gateway;

using test::count_of;
using test::Dims;
using test::host_dims;

// The 47 inputs of a call, each an array of the class and the dimensions
// that the argument table names for the given sizes. Arrays too large to
// hold here get no storage (their data address is null); the checks never
// read them.
struct TestCall {
  // The limit counts elements, so 2^20 doubles take 8 MiB. Tests that run the simulation on sized
  // panels must keep each array at or below it, or the argument arrives with a null address.
  static constexpr std::int64_t kMaxHeld = 1 << 20;

  // The four vectors run in parallel, indexed by arg_index. Only the one of `doubles` and `ints`
  // that matches the class in `desc` is current; set_class can leave old contents in the other.
  std::vector<Dims> dims;
  std::vector<std::vector<double>> doubles;
  std::vector<std::vector<std::int32_t>> ints;
  std::vector<InputDesc> desc;

  // Builds a call that fits `z` exactly, so that a test only has to state how its call departs
  // from that. The order matters: the class is set before reshape, which picks the storage by
  // class, and the sizes are written last, because reshape fills int32 arrays with 1.
  explicit TestCall(const PanelSizes &z) {
    // The order must be that of the size arguments, since the last loop of the constructor stores
    // them by offset from n_agents.
    const std::int32_t sizes[6] = {z.n_agents, z.n_periods, z.regime_end,
                                   z.n_levels, z.n_sites,   z.n_groups};
    dims.resize(kArgumentCount);
    doubles.resize(kArgumentCount);
    ints.resize(kArgumentCount);
    desc.resize(kArgumentCount);
    for (const ArgumentInfo &a : kArguments) {
      // Argument numbers start at 1 and the vectors at 0.
      InputDesc &d = desc[a.number - 1];
      d.cls =
          a.type == ElementType::Int32 ? InputClass::Int32 : InputClass::Double;
      d.class_name = a.type == ElementType::Int32 ? "int32" : "double";
      Dims named;
      for (int j = 0; j < a.shape.rank; ++j)
        named.push_back(extent_size(a.shape.dims[j], z));
      reshape(static_cast<Arg>(a.number), host_dims(named));
    }
    // Each of these arguments already has storage for one element, left at 1 by reshape.
    for (std::size_t k = 0; k < 6; ++k) // n_agents to n_groups, in order
      ints[arg_index(Arg::n_agents) + k][0] = sizes[k];
  }

  // Gives argument `a` new dimensions, and storage to match.
  void reshape(Arg a, const Dims &d) {
    // The old contents are discarded, so a test that needs particular values writes them after its
    // last reshape of that argument.
    const std::size_t k = arg_index(a);
    dims[k] = d;
    // There may be no count at all, as for 2^40 x 2^40; such an argument keeps its odd dimensions
    // but holds nothing, exactly like one above kMaxHeld.
    const std::optional<std::int64_t> n = count_of(d);
    const std::size_t held =
        n && *n <= kMaxHeld ? static_cast<std::size_t>(*n) : 0;
    // With every table entry 1 and every draw 0.5 the simulation runs without a fault, which the
    // run_call tests below rely on. Class Other is stored as doubles.
    if (desc[k].cls == InputClass::Int32)
      ints[k].assign(held, 1);
    else
      doubles[k].assign(held, 0.5);
  }

  // The same for every argument from `first` to `last` in argument order.
  void reshape(Arg first, Arg last, const Dims &d) {
    // Both ends are included, so u_exit to u_group covers arguments 8 to 15.
    for (int k = arg_number(first); k <= arg_number(last); ++k)
      reshape(static_cast<Arg>(k), d);
  }

  // Makes argument `a` of another class.
  void set_class(Arg a, InputClass c, const char *name) {
    // The class has to change before reshape is called, which then fills the storage belonging to
    // the new class. The dimensions stay as they were.
    desc[arg_index(a)].cls = c;
    desc[arg_index(a)].class_name = name;
    reshape(a, dims[arg_index(a)]);
  }

  // Refreshes the descriptions from the current dimensions and storage, so it must be called after
  // the last change. The span and its addresses refer to this object and go stale when an argument
  // is reshaped. The `complex` and `sparse` flags are not touched here, so a test may set them in
  // `desc` beforehand.
  std::span<const InputDesc> inputs() {
    for (std::size_t k = 0; k < desc.size(); ++k) {
      desc[k].dims = dims[k];
      const bool held = desc[k].cls == InputClass::Int32 ? !ints[k].empty()
                                                         : !doubles[k].empty();
      // Empty and too large arrays both get a null address; the checks have to tell them apart by
      // their dimensions.
      desc[k].data = !held ? nullptr
                     : desc[k].cls == InputClass::Int32
                         ? static_cast<const void *>(ints[k].data())
                         : static_cast<const void *>(doubles[k].data());
    }
    return desc;
  }
};

// Every input of a call handed over.
constexpr std::size_t kAll = kArgumentCount;

// N = 3 slots, T = 2 periods, L = 2 levels, S = 3 sites, G = 2 groups.
constexpr PanelSizes kSmall{3, 2, 1, 2, 3, 2};

using Change = std::function<void(TestCall &)>;

// One refused call: a TestCall is built for `sizes`, altered by `change` (which may be empty), and
// must fail with `id`.
struct Refused {
  const char *what;
  PanelSizes sizes;
  Change change;
  std::size_t count; // inputs handed over (the first `count`)
  const char *id;
  // Often only the start of the message, or a part of it, so that a row pins just what it is
  // about.
  const char *text; // must appear in the message
};

// Each row departs from a valid call in as little as it can, so that the identifier and the
// argument named show which check fired. Rows with two faults pin the order of the checks.
TEST(ValidateCall, RefusesWithTheArgumentNamed) {
  const Refused cases[] = {
      {"no inputs",
       kSmall,
       {},
       0,
       error_id::nargin,
       "47 input arguments expected, got 0"},
      {"46 inputs",
       kSmall,
       {},
       46,
       error_id::nargin,
       "47 input arguments expected, got 46"},
      {"a size given as double", kSmall,
       [](TestCall &c) {
         c.set_class(Arg::n_agents, InputClass::Double, "double");
       },
       kAll, error_id::element_class,
       "argument 2 (n_agents) must be an int32 array, got double"},
      {"draws given as int32", kSmall,
       [](TestCall &c) {
         c.set_class(Arg::u_exit, InputClass::Int32, "int32");
       },
       kAll, error_id::element_class,
       "argument 8 (u_exit) must be a double array, got int32"},
      {"a rule table given as logical", kSmall,
       [](TestCall &c) {
         c.set_class(Arg::rule0_track, InputClass::Other, "logical");
       },
       kAll, error_id::element_class,
       "argument 31 (rule0_track) must be an int32 array, got logical"},
      {"the last table given as single", kSmall,
       [](TestCall &c) {
         c.set_class(Arg::accept4_t1, InputClass::Other, "single");
       },
       kAll, error_id::element_class,
       "argument 47 (accept4_t1) must be an int32 array, got single"},
      {"a class without a name", kSmall,
       [](TestCall &c) {
         // With no class name to print, the message falls back to "unknown class".
         c.set_class(Arg::site_weights, InputClass::Other, "");
       },
       kAll, error_id::element_class,
       "argument 16 (site_weights) must be a double array, got unknown class"},
      {"complex draws", kSmall,
       [](TestCall &c) { c.desc[arg_index(Arg::u_chance)].complex = true; },
       kAll, error_id::complex,
       "argument 9 (u_chance) must be real, got a complex double array"},
      {"a complex int32 table", kSmall,
       [](TestCall &c) { c.desc[arg_index(Arg::admit_t2)].complex = true; },
       kAll, error_id::complex,
       "argument 33 (admit_t2) must be real, got a complex int32 array"},
      {"a sparse site chain", kSmall,
       [](TestCall &c) { c.desc[arg_index(Arg::site_cdf)].sparse = true; },
       kAll, error_id::sparse,
       "argument 22 (site_cdf) must be a full array, got a sparse double "
       "array"},
      {"the first wrong class in argument order", kSmall,
       [](TestCall &c) {
         // Two classes are wrong, arguments 40 and 5, set here in the opposite of argument order.
         // The message must name 5, so the checks follow the argument table.
         c.set_class(Arg::rule3_track, InputClass::Double, "double");
         c.set_class(Arg::n_levels, InputClass::Double, "double");
       },
       kAll, error_id::element_class, "argument 5 (n_levels)"},
      {"classes before shapes", kSmall,
       [](TestCall &c) {
         // The shape fault is in argument 3 and the class fault in argument 40, yet the class
         // fault is reported: all classes are checked before any shape.
         c.reshape(Arg::n_periods, {0, 0});
         c.set_class(Arg::rule3_track, InputClass::Double, "double");
       },
       kAll, error_id::element_class, "argument 40 (rule3_track)"},
      {"an empty size", kSmall,
       [](TestCall &c) {
         c.reshape(Arg::n_periods, {0, 0});
       },
       kAll, error_id::shape,
       "argument 3 (n_periods) must be a scalar (at least one element), got "
       "an empty 0 x 0 array"},
      {"an empty probability", kSmall,
       [](TestCall &c) {
         // A single dimension of 0 is enough to make the array empty, even with a 1 beside it.
         c.reshape(Arg::p_exit, {1, 0});
       },
       kAll, error_id::shape, "argument 18 (p_exit) must be a scalar"},
      {"an empty probability with no periods",
       {3, 0, 0, 2, 3, 2},
       [](TestCall &c) {
         // With n_periods = 0 the draws may be empty, but a scalar must still hold an element.
         c.reshape(Arg::p_exit, {0, 0});
       },
       kAll,
       error_id::shape,
       "argument 18 (p_exit) must be a scalar"},
      {"one drop-out probability", kSmall,
       [](TestCall &c) {
         c.reshape(Arg::p_drop, {1, 1});
       },
       kAll, error_id::shape,
       "argument 21 (p_drop) must have at least 2 elements, got 1"},
      {"a weight short", kSmall,
       [](TestCall &c) {
         // A row of two weights is refused for its count, 2 against 3 sites, and not for lying in
         // a row; a row of three is accepted below.
         c.reshape(Arg::site_weights, {1, 2});
       },
       kAll, error_id::shape,
       "argument 16 (site_weights) must have at least n_sites = 3 elements, "
       "got 2 (1 x 2)"},
      {"draws with a slot too many", kSmall,
       [](TestCall &c) {
         // Only the last dimension may be larger than named. A fourth row would shift where every
         // later column begins.
         c.reshape(Arg::u_exit, {4, 2});
       },
       kAll, error_id::shape,
       "argument 8 (u_exit) must be n_agents x n_periods = 3 x 2 (the last "
       "dimension may be larger), got 4 x 2"},
      {"draws a period short", kSmall,
       [](TestCall &c) {
         c.reshape(Arg::u_group, {3, 1});
       },
       kAll, error_id::shape,
       "argument 15 (u_group) must be n_agents x n_periods = 3 x 2"},
      {"draws of the wrong slots where none is read",
       {3, 0, 0, 2, 3, 2},
       [](TestCall &c) {
         // No periods means no columns are needed, but the number of rows is still compared: 4
         // against 3 slots.
         c.reshape(Arg::u_site, {4, 1});
       },
       kAll,
       error_id::shape,
       "argument 12 (u_site)"},
      {"nine history fields", kSmall,
       [](TestCall &c) {
         c.reshape(Arg::init_history, {3, 9, 3});
       },
       kAll, error_id::shape,
       "argument 1 (init_history) must be n_agents x 10 x (n_periods+1) = "
       "3 x 10 x 3 (or more slices), got 3 x 9 x 3"},
      {"two slices for two periods", kSmall,
       [](TestCall &c) {
         // The history may hold one slice or at least n_periods + 1 = 3 of them. Two is neither.
         c.reshape(Arg::init_history, {3, 10, 2});
       },
       kAll, error_id::shape, "argument 1 (init_history)"},
      {"one slice of the wrong slots", kSmall,
       [](TestCall &c) {
         // Dimensions beyond the second are absent, so this is one slice, which would be allowed;
         // it fails on its 2 rows for 3 slots.
         c.reshape(Arg::init_history, {2, 10});
       },
       kAll, error_id::shape, "argument 1 (init_history)"},
      {"no slice", kSmall,
       [](TestCall &c) {
         // Zero slices is below the single slice that the short form needs.
         c.reshape(Arg::init_history, {3, 10, 0});
       },
       kAll, error_id::shape, "argument 1 (init_history)"},
      {"a history of five dimensions", kSmall,
       [](TestCall &c) {
         c.reshape(Arg::init_history, {3, 10, 3, 1, 2});
       },
       kAll, error_id::shape,
       "argument 1 (init_history) must have at most 4 dimensions, got 5 "
       "(3 x 10 x 3 x 1 x 2)"},
      {"an empty history of five dimensions",
       {0, 2, 0, 2, 3, 2},
       [](TestCall &c) {
         // The history has no elements here, since n_agents is 0, but the limit on the number of
         // dimensions applies all the same.
         c.reshape(Arg::init_history, {0, 10, 3, 1, 2});
       },
       kAll,
       error_id::shape,
       "at most 4 dimensions"},
      {"four dimensions holding too few slices", kSmall,
       [](TestCall &c) {
         // Slices are counted over the third and fourth dimensions together: 1 x 2 = 2, short of 3
         // and not the single-slice form.
         c.reshape(Arg::init_history, {3, 10, 1, 2});
       },
       kAll, error_id::shape, "argument 1 (init_history)"},
      {"one regime in a value table", kSmall,
       [](TestCall &c) {
         // An absent fourth dimension counts as 1, and the table needs 2 there.
         c.reshape(Arg::value_t1, {2, 2, 3});
       },
       kAll, error_id::shape,
       "argument 23 (value_t1) must be n_levels x n_levels x n_sites x 2 = "
       "2 x 2 x 3 x 2"},
      {"levels and groups swapped",
       {3, 2, 1, 2, 3, 4},
       [](TestCall &c) {
         // This row uses 4 groups with 2 levels because in kSmall both are 2, and a mix-up of the
         // two could not be seen.
         c.reshape(Arg::chance0_t2, {4, 2, 2, 2});
       },
       kAll,
       error_id::shape,
       "argument 25 (chance0_t2)"},
      {"the candidate dimension short", kSmall,
       [](TestCall &c) {
         // The fifth dimension is a second n_sites, 3, and must match exactly because n_periods
         // follows it.
         c.reshape(Arg::accept3_t1, {2, 2, 3, 2, 2, 2});
       },
       kAll, error_id::shape,
       "argument 41 (accept3_t1) must be n_levels x n_levels x n_sites x "
       "n_groups x n_sites x n_periods = 2 x 2 x 3 x 2 x 3 x 2"},
      {"the last table a period short", kSmall,
       [](TestCall &c) {
         c.reshape(Arg::accept4_t1, {2, 2, 3, 2, 3, 1});
       },
       kAll, error_id::shape, "argument 47 (accept4_t1)"},
      {"a negative dimension", kSmall,
       [](TestCall &c) {
         // The size of the number is right for 3 sites and only the sign is wrong, so a check that
         // ignored signs would let it pass.
         c.reshape(Arg::site_cdf, {3, -3});
       },
       kAll, error_id::shape,
       "argument 22 (site_cdf) has dimensions 3 x -3 that describe no array"},
      {"dimensions beyond 64 bits", kSmall,
       [](TestCall &c) {
         // The product is 2^80, so multiplying without a check for overflow would wrap to 0 in 64
         // bits.
         c.reshape(Arg::site_cdf, {1LL << 40, 1LL << 40});
       },
       kAll, error_id::shape, "argument 22 (site_cdf) has dimensions"},
      {"tables beyond 64 bits",
       {3, 1, 0, 65536, 65536, 65536},
       {},
       kAll,
       error_id::too_large,
       "the sizes (n_agents = 3, n_periods = 1, n_levels = 65536, n_sites = "
       "65536, n_groups = 65536) make argument 27 (chance3_t1) too large to "
       "address in 64 bits"},
      {"the largest sizes",
       {2147483647, 2147483647, 0, 2147483647, 2147483647, 2147483647},
       {},
       kAll,
       error_id::too_large,
       "argument 1 (init_history) too large"},
      {"a history whose bytes pass 2^63",
       {1 << 30, (1 << 28) - 1, 0, 0, 0, 0},
       {},
       kAll,
       error_id::too_large,
       "a history of 1073741824 x 10 x 268435456 doubles is too large"},
      {"a history made from one slice whose bytes pass 2^63",
       {1 << 30, (1 << 28) - 1, 0, 0, 0, 0},
       [](TestCall &c) {
         // The one slice given is a valid shape; it is the full history to be created that fails.
         // Its elements, 2^30 x 10 x 2^28 = 10 x 2^58, still fit in a signed 64-bit count, but at
         // 8 bytes each they come to 10 x 2^61, above 2^63 = 4 x 2^61.
         c.reshape(Arg::init_history, {1 << 30, 10});
       },
       kAll,
       error_id::too_large,
       "a history of 1073741824 x 10 x 268435456 doubles is too large"},
      {"tables beyond 64 bits before their period",
       {0, 0, 0, 32768, 1000, 32768},
       {},
       kAll,
       error_id::too_large,
       "argument 41 (accept3_t1) too large"},
  };
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.what);
    TestCall call(c.sizes);
    // An empty std::function converts to false, and calling one would throw.
    if (c.change)
      c.change(call);
    // Cutting the span to `count` makes the calls with 0 and 46 inputs; the other rows hand over
    // all 47.
    const Validation v = validate_call(call.inputs().first(c.count));
    // A fatal check ends the whole test, so the rows after a call that is wrongly accepted are not
    // tried.
    ASSERT_FALSE(v.ok());
    // Compares the characters; the identifiers are plain C strings, for which == would compare
    // addresses.
    EXPECT_STREQ(v.error.id, c.id);
    EXPECT_NE(v.error.text.find(c.text), std::string::npos) << v.error.text;
    // The text carries no prefix of its own; message() puts the name of the entry in front.
    EXPECT_EQ(v.error.message(), "drovak_mex: " + v.error.text);
  }
}

// One accepted call, built in the same way as a refused one, together with the plan that must come
// out of it.
struct Accepted {
  const char *what;
  PanelSizes sizes;
  Change change;
  std::size_t count; // inputs handed over; beyond kAll, of no class at all
  Dims history;      // dimensions of the history
  // n_periods + 1 in the rows with slots, where negative periods count as 0, and 0 in the rows
  // without slots.
  std::int64_t written_slices; // leading slices the simulation writes
};

// The rows are the loosest calls still allowed: arrays longer than needed, trailing dimensions
// left out or split, empty arrays where nothing is read, and sizes of 0 or below.
TEST(ValidateCall, AcceptsEveryCallWithinTheLimits) {
  // Even with no periods one slice is written, the first, so these rows expect a 3 x 10 history
  // and one written slice.
  const PanelSizes no_periods{3, 0, 0, 2, 3, 2};
  const Accepted cases[] = {
      {"the named shapes", kSmall, {}, kAll, {3, 10, 3}, 3},
      {"inputs beyond the 47th", kSmall, {}, 49, {3, 10, 3}, 3},
      {"one slice for two periods",
       kSmall,
       [](TestCall &c) {
         // One slice is given, and the planned history still has all n_periods + 1 = 3 slices.
         c.reshape(Arg::init_history, {3, 10});
       },
       kAll,
       {3, 10, 3},
       3},
      {"more slices than written",
       kSmall,
       [](TestCall &c) {
         // The history keeps the 5 slices of its input although only 3 are written. What fills the
         // other two is tested with run_call below.
         c.reshape(Arg::init_history, {3, 10, 5});
       },
       kAll,
       {3, 10, 5},
       3},
      {"a history of four dimensions",
       kSmall,
       [](TestCall &c) {
         c.reshape(Arg::init_history, {3, 10, 3, 2});
       },
       kAll,
       {3, 10, 3, 2},
       3},
      {"slices spread over the fourth dimension",
       kSmall,
       [](TestCall &c) {
         // 1 x 3 gives the 3 slices needed, and the plan keeps this split instead of folding it
         // into one dimension.
         c.reshape(Arg::init_history, {3, 10, 1, 3});
       },
       kAll,
       {3, 10, 1, 3},
       3},
      {"no periods", no_periods, {}, kAll, {3, 10}, 1},
      {"no periods and empty draws and tables",
       no_periods,
       [](TestCall &c) {
         // Eight draws and all tables from argument 25 on become 0 x 0, whose row count does not
         // match 3 slots. That is accepted for a wholly empty array where no element is needed.
         c.reshape(Arg::u_exit, Arg::u_group, {0, 0});
         c.reshape(Arg::chance0_t2, Arg::accept4_t1, {0, 0});
       },
       kAll,
       {3, 10},
       1},
      {"no periods and draws of no columns",
       no_periods,
       [](TestCall &c) {
         c.reshape(Arg::u_exit, {3, 0});
       },
       kAll,
       {3, 10},
       1},
      {"negative periods",
       {3, -3, 0, 2, 3, 2},
       [](TestCall &c) {
         // n_periods = -3 behaves as 0: empty draws pass and one slice is planned.
         c.reshape(Arg::u_chance, {0, 0});
       },
       kAll,
       {3, 10},
       1},
      {"no slots and an empty history",
       {0, 2, 1, 2, 3, 2},
       [](TestCall &c) {
         // With no slots a 0 x 0 history is taken as it is, and the plan keeps those dimensions
         // instead of building 0 x 10 x 3.
         c.reshape(Arg::init_history, {0, 0});
         c.reshape(Arg::u_exit, Arg::u_group, {0, 0});
       },
       kAll,
       {0, 0},
       0},
      {"no slots, one empty slice",
       {0, 2, 1, 2, 3, 2},
       [](TestCall &c) {
         // Unlike 0 x 0, this has the form of one slice, so it is extended to 3 slices as it would
         // be with slots, still without elements.
         c.reshape(Arg::init_history, {0, 10});
       },
       kAll,
       {0, 10, 3},
       0},
      {"no slots, every slice", {0, 2, 1, 2, 3, 2}, {}, kAll, {0, 10, 3}, 0},
      {"negative slots",
       {-4, 2, 1, 2, 3, 2},
       [](TestCall &c) {
         // n_agents = -4 behaves as 0, so a history without rows is the right one.
         c.reshape(Arg::init_history, {0, 0});
         c.reshape(Arg::u_exit, {0, 2});
       },
       kAll,
       {0, 0},
       0},
      {"no levels, sites or groups",
       {3, 2, 1, 0, 0, 0},
       {},
       kAll,
       {3, 10, 3},
       3},
      {"negative levels, sites and groups",
       {3, 2, 1, -1, -5, -2},
       [](TestCall &c) {
         // Only arguments with at least two named dimensions are emptied. Scalars must keep an
         // element, and the vectors keep the lengths they were built with.
         for (const ArgumentInfo &a : kArguments)
           if (a.number >= arg_number(Arg::site_weights) && a.shape.rank > 1)
             c.reshape(static_cast<Arg>(a.number), {0, 0});
       },
       kAll,
       {3, 10, 3},
       3},
      {"scalars with more than one element",
       kSmall,
       [](TestCall &c) {
         // A scalar needs at least one element and may have more.
         c.reshape(Arg::p_exit, {1, 3});
         c.reshape(Arg::n_agents, {2, 2});
         // The reshape above set all four elements to 1; left so, n_agents would read as 1 and the
         // arrays with 3 rows would be refused.
         c.ints[arg_index(Arg::n_agents)].assign(4, 3); // n_agents stays 3
       },
       kAll,
       {3, 10, 3},
       3},
      {"vectors as rows and longer",
       kSmall,
       [](TestCall &c) {
         // Vectors are judged by their number of elements alone: 3 for 3 sites, 5 for 2 groups,
         // and 4 where p_drop needs 2, as a row or as a column.
         c.reshape(Arg::site_weights, {1, 3});
         c.reshape(Arg::group_weights, {5, 1});
         c.reshape(Arg::p_drop, {1, 4});
       },
       kAll,
       {3, 10, 3},
       3},
      {"one group and one period: trailing sizes of 1 absent",
       {3, 1, 0, 2, 3, 1},
       [](TestCall &c) {
         // MATLAB drops trailing dimensions of 1, so with one group and one period these arrays
         // arrive with fewer dimensions than the table names.
         c.reshape(Arg::rule1_leave, {2, 2, 3});
         // Only the period is missing here. The 1 for the group has to stay, because the 3 for the
         // sites comes after it.
         c.reshape(Arg::accept3_t1, {2, 2, 3, 1, 3});
         c.reshape(Arg::chance0_t2, {2, 2});
       },
       kAll,
       {3, 10, 2},
       2},
      {"last dimensions longer than needed",
       kSmall,
       [](TestCall &c) {
         // 7 columns where 2 are needed; the tables below have 3 regimes for 2 and 4 periods for
         // 2. The extra parts lie at the end of the array, so the place of the needed elements
         // does not change.
         c.reshape(Arg::u_exit, {3, 7});
         c.reshape(Arg::value_t1, {2, 2, 3, 3});
         c.reshape(Arg::accept3_t1, {2, 2, 3, 2, 3, 4});
       },
       kAll,
       {3, 10, 3},
       3},
      {"periods spread over further dimensions",
       kSmall,
       [](TestCall &c) {
         // Everything from the last named dimension on is multiplied together: 1 x 2 = 2 periods,
         // here and in the table below.
         c.reshape(Arg::u_exit, {3, 1, 2});
         c.reshape(Arg::accept0_t2, {2, 2, 3, 2, 1, 2});
       },
       kAll,
       {3, 10, 3},
       3},
      {"tables as large as 64 bits allow",
       {0, 0, 0, 4096, 1000, 4096},
       {},
       kAll,
       {0, 10},
       0},
  };
  for (const Accepted &c : cases) {
    SCOPED_TRACE(c.what);
    TestCall call(c.sizes);
    if (c.change)
      c.change(call);
    // A copy of the descriptions, so that it can be made longer; the addresses in it still lead to
    // the arrays of `call`.
    std::vector<InputDesc> inputs(call.inputs().begin(), call.inputs().end());
    // For the row with 49 inputs this appends two default descriptions, which have to be ignored.
    // The max keeps the vector from shrinking.
    inputs.resize(std::max<std::size_t>(inputs.size(), c.count));
    const Validation v = validate_call(inputs);
    // The plan is only looked at once the call is known to be accepted.
    ASSERT_TRUE(v.ok()) << v.error.id << ": " << v.error.text;
    const CallPlan &p = v.plan;
    // Only the first history_rank entries of history_dims belong to the plan.
    EXPECT_EQ(
        Dims(p.history_dims.begin(), p.history_dims.begin() + p.history_rank),
        c.history);
    EXPECT_EQ(p.history_elements, count_of(c.history).value());
    EXPECT_EQ(p.written_slices, c.written_slices);
    // Goes through extent_size, as the shapes of the call do, instead of using n_agents directly.
    const std::int64_t N = extent_size(Extent::N, c.sizes);
    // For the named shapes 3 x 10 x 3 = 90 elements are written. With a history of 5 slices it is
    // still 90, out of 150.
    EXPECT_EQ(p.written_elements, N * 10 * c.written_slices);
    EXPECT_LE(p.written_elements, p.history_elements);
    // The addresses must be passed on unchanged and in place, null ones included. Inputs beyond
    // the 47th have no entry in the plan.
    for (int k = 0; k < kArgumentCount; ++k)
      EXPECT_EQ(p.data[static_cast<std::size_t>(k)], inputs[k].data)
          << "argument " << k + 1;
  }
}

// The typed view is filled by position, so an entry out of place would send the simulation to the
// wrong array. Arguments 1, 2, 22 and 47 are compared, both ends of the list included.
TEST(ValidateCall, PlanViewsTheInputsInArgumentOrder) {
  TestCall call(kSmall);
  const Validation v = validate_call(call.inputs());
  ASSERT_TRUE(v.ok());
  const PanelInputs in = v.plan.inputs();
  // Both sides are compared as untyped addresses, since the view mixes pointers to doubles and to
  // int32.
  EXPECT_EQ(static_cast<const void *>(in.init_history),
            call.doubles[arg_index(Arg::init_history)].data());
  EXPECT_EQ(static_cast<const void *>(in.n_agents),
            call.ints[arg_index(Arg::n_agents)].data());
  EXPECT_EQ(static_cast<const void *>(in.site_cdf),
            call.doubles[arg_index(Arg::site_cdf)].data());
  EXPECT_EQ(static_cast<const void *>(in.accept4_t1),
            call.ints[arg_index(Arg::accept4_t1)].data());
  // Reads the size back through the view, which shows that the address leads to the values of the
  // call and not just to some array.
  EXPECT_EQ(read_sizes(in).n_sites, 3);
}

// The sizes refused as too large are exactly those the simulation refuses:
// with no slots and no periods it reads nothing but the sizes, so it can run
// on inputs whose tables are not held. (Its scratch grows with n_sites and
// n_groups, so those stay moderate where the strides fit.)
TEST(ValidateCall, TooLargeExactlyWhereTheSimulationIs) {
  // No expected result is listed, because the two sides are compared with each other. The row with
  // 32768 has L x L x S x G x S = 2^45 x 10^6, about 3.5 x 10^19 elements, beyond 2^63, about 9.2
  // x 10^18; with 4096 it is about 6.9 x 10^16.
  const PanelSizes cases[] = {
      {0, 0, 0, 2147483647, 1000, 2147483647},
      {0, 0, 0, 1 << 20, 1000, 1 << 20},
      {0, 0, 0, 32768, 1000, 32768},
      {0, 0, 0, 4096, 1000, 4096},
      {0, 0, 0, 2147483647, 2, 1},
      {0, 0, 0, 2147483647, 1, 1},
      {0, 0, 0, 1, 1000, 1 << 20},
      {0, 0, 0, 0, 1000, 1 << 20},
      {0, 0, 0, 65536, 1000, 1},
  };
  for (const PanelSizes &z : cases) {
    SCOPED_TRACE(std::to_string(z.n_levels) + " levels, " +
                 std::to_string(z.n_sites) + " sites, " +
                 std::to_string(z.n_groups) + " groups");
    TestCall call(z);
    call.reshape(Arg::init_history, {0, 0}); // nothing of the history is held
    const Validation v = validate_call(call.inputs());
    // Being refused is not enough; it has to be for size. The conversion to std::string makes ==
    // compare characters and not addresses.
    const bool too_large =
        !v.ok() && std::string(v.error.id) == error_id::too_large;
    std::vector<const void *> data(kArgumentCount);
    // Reads the descriptions directly, which works because the call to inputs() above has filled
    // in their addresses.
    for (int k = 0; k < kArgumentCount; ++k)
      data[k] = call.desc[static_cast<std::size_t>(k)].data;
    // The null output is allowed only because these panels have no slots, so there is no element
    // to write.
    const Fault f = simulate_panel(nullptr, inputs_from_data(data.data()));
    // Holds in both directions: a check that is too strict fails here as well as one that is too
    // lax.
    EXPECT_EQ(too_large, f.kind == FaultKind::too_large) << v.error.text;
  }
}

// Several kinds of fault may share an identifier, as the first two do, so the fault itself has to
// stay available in the error.
TEST(CallErrors, EachFaultHasItsIdentifier) {
  struct Case {
    FaultKind kind;
    const char *id;
  } cases[] = {
      {FaultKind::index_out_of_range, error_id::simulation},
      {FaultKind::draw_beyond_table, error_id::simulation},
      {FaultKind::too_large, error_id::too_large},
      {FaultKind::no_memory, error_id::out_of_memory},
      {FaultKind::cancelled, error_id::interrupted},
  };
  for (const Case &c : cases) {
    // The same details go into every kind of fault, so the checks below also show that none is
    // lost on the way.
    Fault f;
    f.kind = c.kind;
    f.period = 2;
    f.slot = 5;
    f.name = "level_a";
    f.value = 3;
    f.limit = 2;
    f.limit_name = "n_levels";
    const CallError e = fault_error(f);
    EXPECT_STREQ(e.id, c.id) << f.message();
    // The fault travels with the error, for hosts that report its parts.
    EXPECT_EQ(e.fault.kind, c.kind);
    EXPECT_EQ(e.fault.slot, 5);
    EXPECT_STREQ(e.fault.name, "level_a");
    // A cancelled run is left out because its text need not be the fault's own message.
    if (c.kind != FaultKind::cancelled) {
      EXPECT_EQ(e.message(), "drovak_mex: " + f.message());
    }
  }
  // The identifiers are spelled out here, not taken from error_id, so that changing a constant
  // that callers match on fails the test.
  EXPECT_STREQ(out_of_memory_error().id, "drovak:out_of_memory");
  EXPECT_STREQ(internal_error("x").id, "drovak:internal");
  // A default error converts to false and stands for success, which is why the tests below can
  // write ASSERT_FALSE(run_call(...)).
  EXPECT_FALSE(CallError{});
  EXPECT_EQ(out_of_memory_error().fault.kind, FaultKind::none);
  // rfind with position 0 can only match at the very start, so this is a test of the prefix.
  for (const char *id : error_id::all)
    EXPECT_EQ(std::string(id).rfind("drovak:", 0), 0u) << id;
}

// A host for run_call: a std::vector for the history (or a failure to
// create one), and an interrupt that comes after a number of questions.
struct TestHost final : Host {
  // The two ways an allocation can fail, a null return and an exception, which run_call has to
  // treat alike.
  enum class Create { vector, null, bad_alloc } create = Create::vector;
  int interrupt_after = 0; // 0: never
  // Counts of calls. `created` shows whether a refusal came before the host was asked for memory.
  int created = 0, asked = 0;
  std::vector<double> history;

  double *create_history(const CallPlan &p) override {
    ++created;
    if (create == Create::bad_alloc)
      throw std::bad_alloc();
    if (create == Create::null)
      return nullptr;
    // The fill of -1 marks elements that nobody writes; any that run_call leaves alone differs
    // from the zeros expected in the tail. It also makes the vector the owner, so the history
    // lives as long as the host.
    history.assign(static_cast<std::size_t>(p.history_elements), -1.0);
    return history.data();
  }
  bool interrupted() override {
    ++asked;
    // Says yes from the given question on, so with interrupt_after = 2 the first is answered no
    // and the second yes.
    return interrupt_after > 0 && asked >= interrupt_after;
  }
};

TEST(RunCall, MoreThanOneOutputIsRefusedBeforeAnythingRuns) {
  TestCall call(kSmall);
  // The inputs are wrong as well, so getting the nargout identifier proves that the outputs are
  // counted before the inputs are checked.
  call.set_class(Arg::n_agents, InputClass::Other,
                 "char"); // would fail validation
  for (int n_outputs : {2, 3}) {
    TestHost host;
    const CallError e = run_call(call.inputs(), n_outputs, host);
    EXPECT_STREQ(e.id, error_id::nargout);
    EXPECT_NE(e.text.find(std::to_string(n_outputs)), std::string::npos);
    EXPECT_EQ(host.created, 0);
  }
}

TEST(RunCall, EqualsTheSimulationAndZeroesTheTail) {
  TestCall call(kSmall);
  // The history read as input has 5 slices too, so the plan keeps 5.
  call.reshape(Arg::init_history,
               {3, 10, 5}); // two slices more than the T+1 = 3 written
  // A call that asks for no output still has to produce the history.
  for (int n_outputs : {0, 1}) {
    TestHost host;
    ASSERT_FALSE(run_call(call.inputs(), n_outputs, host));
    // 150 zeros, of which the simulation writes the first 90. The other 60 stay 0 and stand for
    // the tail that run_call must clear in the host's array.
    std::vector<double> direct(3 * 10 * 5, 0.0);
    std::vector<const void *> data(kArgumentCount);
    for (int k = 0; k < kArgumentCount; ++k)
      data[k] = call.desc[static_cast<std::size_t>(k)].data;
    ASSERT_FALSE(simulate_panel(direct.data(), inputs_from_data(data.data())));
    // An exact comparison, which is right because both sides do the same arithmetic on the same
    // inputs.
    EXPECT_EQ(host.history, direct);
    EXPECT_GE(host.asked, 1); // asked about interrupts at least once
  }
}

// The exception thrown by the host must be caught inside run_call; if it came out, the test would
// fail on it.
TEST(RunCall, EveryAllocationFailureIsOutOfMemory) {
  for (auto create : {TestHost::Create::null, TestHost::Create::bad_alloc}) {
    TestCall call(kSmall);
    TestHost host;
    host.create = create;
    EXPECT_STREQ(run_call(call.inputs(), 1, host).id, error_id::out_of_memory);
  }
}

TEST(RunCall, AnInterruptStopsTheCallAsInterrupted) {
  // The largest array is the history, 2000 x 10 x 41 = 820,000 elements, under the limit of
  // 1,048,576. A larger panel would hand null addresses to a simulation that reads them.
  TestCall call({2000, 40, 1, 2, 3, 2}); // held in full
  TestHost host;
  host.interrupt_after = 2;
  // One thread: the calling thread runs every period and asks at each.
  const CallError e = run_call(call.inputs(), 1, host, 1);
  EXPECT_STREQ(e.id, error_id::interrupted);
  // The answer to the second question was yes, so a third would mean that work went on after it.
  EXPECT_EQ(host.asked, 2); // stopped at once, and asked no more
}

TEST(RunCall, EmptyPanelOverTheMostPeriodsReturns) {
  // n_periods + 1 = 2^31 does not fit in an int32, so the slices must be counted in 64 bits. With
  // no slots the result is empty, and the call has to return without working through two thousand
  // million periods.
  TestCall call({0, std::numeric_limits<std::int32_t>::max(), 0, 0, 0, 0});
  TestHost host;
  EXPECT_FALSE(run_call(call.inputs(), 1, host));
  EXPECT_TRUE(host.history.empty());
}

#if defined(__linux__)
// The flags the system keeps for the mapping that holds `p` (the VmFlags
// line of /proc/self/smaps), or "" where there is none.
std::string mapping_flags(const void *p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  // Carried from line to line: the first line of a mapping sets it, and the field lines after it,
  // VmFlags among them, belong to that mapping.
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long lo = 0, hi = 0;
    // A first line begins with two hexadecimal addresses, and its first colon comes after a space.
    // A field line such as "Size: 4 kB" has the colon first, so it cannot be taken for a new
    // mapping.
    if (std::sscanf(line.c_str(), "%llx-%llx ", &lo, &hi) == 2 &&
        line.find(':') > line.find(' ')) // a mapping's first line
      inside = lo <= at && at < hi;      // [lo, hi)
    else if (inside && line.rfind("VmFlags:", 0) == 0)
      return line;
  }
  return "";
}
#endif

// A history above 32 MiB asks for huge pages at any thread count, or for
// ordinary pages where DROVAK_HISTORY_PAGES=ordinary, whichever host
// created it.
TEST(RunCall, AdvisesALargeHistorysPagesAsTheEnvironmentAsks) {
#if !defined(__linux__)
  GTEST_SKIP() << "advice on pages only on Linux";
#else
  // Without this file the kernel offers no transparent huge pages, and there would be no flag to
  // look for.
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"))
    GTEST_SKIP() << "no transparent huge pages on this system";
  // 100,000 x 10 x 5 doubles are 40,000,000 bytes, above 32 MiB = 33,554,432.
  TestCall call({100'000, 4, 1, 2, 3, 2});        // a 40 MB history
  // One slice is 1,000,000 elements, just under kMaxHeld. All five would exceed it and be given no
  // storage.
  call.reshape(Arg::init_history, {100'000, 10}); // held: slice 1 alone
  const char *before = std::getenv("DROVAK_HISTORY_PAGES");
  // A copy, because setenv may invalidate the string that getenv returned. `before` is afterwards
  // only compared with null.
  const std::string kept = before != nullptr ? before : "";
  // An empty value stands for an unset variable. Only "ordinary" asks for small pages; an unknown
  // word such as "other" acts like the default.
  for (const auto &[value, flag] :
       {std::pair{"", " hg"}, std::pair{"ordinary", " nh"},
        std::pair{"huge", " hg"}, std::pair{"other", " hg"}}) {
    if (*value == '\0')
      unsetenv("DROVAK_HISTORY_PAGES");
    else
      setenv("DROVAK_HISTORY_PAGES", value, 1);
    for (int threads : {1, 8}) {
      // A new host for each run, so that the advice is given for a newly created history.
      TestHost host;
      ASSERT_FALSE(run_call(call.inputs(), 1, host, threads));
      // Advice applies to whole pages, so the ends of the vector may lie outside the advised part.
      // The middle is well inside.
      const double *middle = host.history.data() + host.history.size() / 2;
      const std::string flags = mapping_flags(middle);
      // The space in front of the flag keeps it from matching in the middle of another word.
      EXPECT_NE(flags.find(flag), std::string::npos)
          << "DROVAK_HISTORY_PAGES=" << value << ", " << threads
          << " threads: " << flags;
    }
  }
  // The environment belongs to the whole process, so tests that run later would otherwise see the
  // last value set.
  if (before != nullptr)
    setenv("DROVAK_HISTORY_PAGES", kept.c_str(), 1);
  else
    unsetenv("DROVAK_HISTORY_PAGES");
#endif
}

TEST(WriteInPieces, StepsOverNulBytesAndCutsLongRuns) {
  struct Case {
    // Texts containing NUL bytes are built with an explicit length, since a std::string made from
    // the bare literal would end at the first one.
    std::string text;
    std::size_t piece;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", 4, {}},
      {"abc", 4, {"abc"}},
      {"abcd", 4, {"abcd"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {std::string("a\0b", 3), 4, {"a", "b"}},
      {std::string("\0\0", 2), 4, {}},
      {std::string("\0ab\0", 4), 4, {"ab"}},
      {std::string("abcdef\0gh", 9), 4, {"abcd", "ef", "gh"}},
      {std::string("x\0\0y", 4), 1, {"x", "y"}},
      {"  spaced  ", 100, {"  spaced  "}},
  };
  // In the row "abcdef", NUL, "gh" with pieces of 4, the first run is cut into "abcd" and "ef",
  // the NUL is dropped, and "gh" starts a piece of its own instead of filling up "ef".
  for (const Case &c : cases) {
    std::vector<std::string> got;
    write_in_pieces(c.text.data(), c.text.size(), c.piece,
                    [&](const char *p, std::size_t n) {
                      // Runs of NUL bytes must not lead to empty pieces, so a text of nothing else
                      // makes no call at all.
                      EXPECT_GE(n, 1u);
                      EXPECT_LE(n, c.piece);
                      // Copied by length, because a piece is not followed by a NUL.
                      got.emplace_back(p, n);
                    });
    EXPECT_EQ(got, c.pieces) << "text of " << c.text.size() << " bytes";
  }
}

} // namespace

namespace {

// The seeded entry's inputs made from a call's: every argument but the
// draws, in table order, then seed and (when given) stream.
struct SeededCall {
  // Held by reference, so later changes to the call show in the next inputs(), and the call must
  // outlive this object.
  TestCall &call;
  std::vector<InputDesc> desc;
  // Kept here so that descriptions of a seed or stream have dimensions that last as long as this
  // object.
  Dims scalar{1, 1};

  explicit SeededCall(TestCall &c) : call(c) {}

  // The result refers to `desc` and is rebuilt by each call, so an earlier span must not be used
  // after a later one is made.
  std::span<const InputDesc> inputs(const InputDesc &seed,
                                    const InputDesc *stream = nullptr) {
    const std::span<const InputDesc> all = call.inputs();
    desc.clear();
    // A position of 0 marks an argument that this entry does not take.
    for (const ArgumentInfo &a : kArguments)
      if (kSeededLayout.position[static_cast<std::size_t>(a.number - 1)] > 0)
        desc.push_back(all[static_cast<std::size_t>(a.number - 1)]);
    desc.push_back(seed);
    if (stream != nullptr)
      desc.push_back(*stream);
    return desc;
  }
};

// (dims must outlive the description)
InputDesc double_scalar(const double &x, const Dims &dims) {
  // Stores the address of x, so callers have to pass a named variable; a literal would be gone
  // before the description is read.
  return {InputClass::Double, "double", false, false, dims, &x};
}

TEST(SeededEntry, TakesTheArgumentsButTheDrawsThenSeedAndStream) {
  // 47 arguments less the 8 draws. Seed and stream are not counted here; they follow as 40 and 41.
  EXPECT_EQ(kSeededLayout.count, 39);
  TestCall call(kSmall);
  SeededCall seeded(call);
  const double seed = 7;
  // The largest uint64, 2^64 - 1, has no exact double, so it only survives if the stream is read
  // as an integer all the way.
  const std::uint64_t stream = 18446744073709551615u;
  const Dims one{1, 1};
  const InputDesc stream_in{
      InputClass::UInt64, "uint64", false, false, one, &stream};
  const Validation v = validate_call(
      seeded.inputs(double_scalar(seed, one), &stream_in), kSeededLayout);
  ASSERT_TRUE(v.ok()) << v.error.message();
  EXPECT_TRUE(v.plan.seeded);
  EXPECT_EQ(v.plan.key.seed, 7u);
  EXPECT_EQ(v.plan.key.stream, stream);
  // The plan keeps the numbering of the full call, so the places of the draws stay in it, empty.
  EXPECT_EQ(v.plan.data[arg_index(Arg::u_exit)], nullptr);
  // Input 8 of this entry must land in the place of argument 16.
  EXPECT_EQ(v.plan.data[arg_index(Arg::site_weights)],
            call.desc[arg_index(Arg::site_weights)].data);

  // Without a stream, stream 0.
  const Validation w =
      validate_call(seeded.inputs(double_scalar(seed, one)), kSeededLayout);
  ASSERT_TRUE(w.ok()) << w.error.message();
  EXPECT_EQ(w.plan.key.stream, 0u);
}

TEST(SeededEntry, RefusesWithItsOwnNumbering) {
  TestCall call(kSmall);
  call.set_class(Arg::site_weights, InputClass::Int32, "int32");
  SeededCall seeded(call);
  const double seed = 1;
  const Validation v = validate_call(
      seeded.inputs(double_scalar(seed, seeded.scalar)), kSeededLayout);
  EXPECT_STREQ(v.error.id, error_id::element_class);
  // Argument 16 of the full call is number 8 here, since the eight draws come before it. Both the
  // number and the entry's name have to fit what the caller typed.
  EXPECT_EQ(
      v.error.message().rfind(
          "drovak_mex_seeded: argument 8 (site_weights) must be a double", 0),
      0u)
      << v.error.message();

  TestCall fine(kSmall);
  SeededCall too_few(fine);
  std::span<const InputDesc> in =
      too_few.inputs(double_scalar(seed, seeded.scalar));
  // Of the 40 descriptions the last is the seed, so cutting to 39 leaves it out.
  const Validation n = validate_call(in.first(39), kSeededLayout);
  EXPECT_STREQ(n.error.id, error_id::nargin);
  EXPECT_NE(n.error.text.find("40 input arguments expected"), std::string::npos)
      << n.error.text;
}

TEST(SeededEntry, SeedAndStreamAreWholeNumbersInRange) {
  struct Case {
    // 2^53 is the largest value taken as a double. The next double above it is 2^53 + 2, because
    // 2^53 + 1 cannot be held, and it is refused.
    double value;
    Dims dims;
    InputClass cls;
    const char *id; // null: accepted
  } cases[] = {
      {0, {1, 1}, InputClass::Double, nullptr},
      {0x1p53, {1, 1}, InputClass::Double, nullptr},
      {0x1p53 + 2, {1, 1}, InputClass::Double, error_id::seed},
      {1.5, {1, 1}, InputClass::Double, error_id::seed},
      {-1, {1, 1}, InputClass::Double, error_id::seed},
      {std::numeric_limits<double>::quiet_NaN(),
       {1, 1},
       InputClass::Double,
       error_id::seed},
      {std::numeric_limits<double>::infinity(),
       {1, 1},
       InputClass::Double,
       error_id::seed},
      {3, {1, 2}, InputClass::Double, error_id::shape},
      {3, {0, 0}, InputClass::Double, error_id::shape},
      {3, {1, 1}, InputClass::Int32, error_id::element_class},
  };
  TestCall call(kSmall);
  SeededCall seeded(call);
  const double good = 5;
  // Each value is tried in both places, since the two arguments follow the same rules but must be
  // named apart.
  for (const Case &c : cases)
    for (bool as_stream : {false, true}) {
      // In the Int32 row the address still leads to a double; that row expects the class to be
      // refused.
      const InputDesc bad{c.cls, "", false, false, c.dims, &c.value};
      const InputDesc seed =
          as_stream ? double_scalar(good, seeded.scalar) : bad;
      const Validation v = validate_call(
          seeded.inputs(seed, as_stream ? &bad : nullptr), kSeededLayout);
      const std::string what = std::to_string(c.value) +
                               (as_stream ? " as the stream" : " as the seed");
      if (c.id == nullptr) {
        EXPECT_TRUE(v.ok()) << what << ": " << v.error.message();
      } else {
        EXPECT_STREQ(v.error.id, c.id) << what;
        // The numbers follow from the 39 arguments in front: 39 + 1 and 39 + 2.
        EXPECT_NE(v.error.text.find(as_stream ? "argument 41 (stream)"
                                              : "argument 40 (seed)"),
                  std::string::npos)
            << v.error.text;
      }
    }
}

TEST(SeededEntry, RunsAsTheModuleGivenTheSameDraws) {
  // Slots, periods, levels and sites are not all alike here, and 40 slots over 3 periods give each
  // draw array 120 elements.
  const PanelSizes z{40, 3, 2, 2, 3, 2};
  TestCall call(z);
  const DrawKey key{11, 2};
  // Points at the arrays of the call itself, so make_draws replaces the 0.5s in place. No reshape
  // may come between this and the run, or the addresses would go stale.
  double *out[kDrawCount];
  for (int k = 0; k < kDrawCount; ++k)
    out[k] = call.doubles[arg_index(kDrawArgs[k])].data();
  make_draws(key, 0, z.n_agents, 1, z.n_periods, out);

  TestHost module, engine;
  ASSERT_FALSE(run_call(call.inputs(), 1, module));
  SeededCall seeded(call);
  const double seed = 11;
  const std::uint64_t stream = 2;
  const InputDesc stream_in{InputClass::UInt64, "uint64", false, false,
                            seeded.scalar,      &stream};
  const CallError e =
      run_call(seeded.inputs(double_scalar(seed, seeded.scalar), &stream_in), 1,
               engine, 0, kSeededLayout);
  ASSERT_FALSE(e) << e.message();
  // The histories must agree exactly: making the draws inside the engine may not differ in any bit
  // from handing them over.
  EXPECT_EQ(engine.history, module.history);
}

} // namespace

namespace {

TEST(RangeCall, ChecksItsFirstSlotAndIdentifiers) {
  TestCall call(kSmall); // T = 2
  // One identifier is needed for each period, so with T = 2 the second list is one short.
  const std::vector<std::int64_t> two{10, 12}, one{10};
  struct Case {
    std::int64_t first_slot;
    const std::vector<std::int64_t> *ids;
    const char *id; // null: accepted
  } cases[] = {
      {0, &two, nullptr},
      {5, &two, nullptr},
      {-1, &two, error_id::shape},
      {(std::int64_t{1} << 62) - 3, &two, nullptr}, // N = 3: the last
      {(std::int64_t{1} << 62) - 2, &two, error_id::shape},
      {std::numeric_limits<std::int64_t>::max(), &two, error_id::shape},
      {0, &one, error_id::shape}};
  // The bound is 2^62 less the 3 slots: 2^62 - 3 is taken and 2^62 - 2 is not. At the largest
  // int64, adding the slots first would overflow, so the check cannot be written as a plain sum.
  for (const Case &c : cases) {
    TestHost host;
    const RangeCall range{c.first_slot, *c.ids};
    const CallError e =
        run_call(call.inputs(), 1, host, 1, kModuleLayout, &range);
    if (c.id == nullptr) {
      EXPECT_FALSE(e) << e.message();
    } else {
      EXPECT_STREQ(e.id, c.id) << c.first_slot;
    }
  }
  std::vector<std::int64_t> counts;
  // One count comes back for each period, hence 2.
  ASSERT_FALSE(count_entrants_call(call.inputs(), kModuleLayout, 3, counts));
  EXPECT_EQ(counts.size(), 2u);
  // A negative value is refused here with the same identifier as a negative first_slot above.
  EXPECT_STREQ(count_entrants_call(call.inputs(), kModuleLayout, -2, counts).id,
               error_id::shape);
}

} // namespace

namespace {

// The four inputs of drovak_draws_mex: seed and stream as double scalars,
// slots and periods as 1 x 2 double vectors.
struct DrawsCall {
  // Slots and periods are given as the first and the last, both included and counted from 1, so
  // the defaults mean 3 slots and 2 periods.
  double seed = 1, stream = 0;
  double slots[2] = {1, 3}, periods[2] = {1, 2};
  Dims scalar{1, 1}, pair{1, 2};
  std::vector<InputDesc> desc;

  // The descriptions point at the members, so a value changed afterwards is seen without calling
  // this again, and the object must not be moved while they are in use.
  std::span<const InputDesc> inputs() {
    desc = {{InputClass::Double, "double", false, false, scalar, &seed},
            {InputClass::Double, "double", false, false, scalar, &stream},
            {InputClass::Double, "double", false, false, pair, slots},
            {InputClass::Double, "double", false, false, pair, periods}};
    return desc;
  }
};

// Slots and periods whose draws no 64-bit count addresses are refused as
// too large, naming both, before the host is asked for an array; the
// largest ranges that fit are planned with their exact sizes. slots x
// periods x 8 once wrapped to 32 (the first case) or below 0 (the second),
// and the draws were written past the array.
TEST(DrawsEntry, RangesBeyondSixtyFourBitsAreTooLarge) {
  constexpr double kMaxInt32 = 2147483647;
  struct Case {
    // The ranges start at 1, so the last number is also the count.
    double slots_last, periods_last;
    bool fits;
  } cases[] = {
      {1263665316, 1824726041, false}, // slots x periods x 8 = 2^64 + 32
      {kMaxInt32, kMaxInt32, false},
      {kMaxInt32, 67108864, true}, // 2^26 periods: bytes 2^63 - 2^32
      {kMaxInt32, 67108865, false},
      {67108865, kMaxInt32, false},
      {1, kMaxInt32, true},
  };
  for (const Case &c : cases) {
    DrawsCall call;
    call.slots[1] = c.slots_last;
    call.periods[1] = c.periods_last;
    SCOPED_TRACE(std::to_string(c.slots_last) + " slots, " +
                 std::to_string(c.periods_last) + " periods");
    // With 2^31 - 1 slots, one period more than 2^26 adds (2^31 - 1) x 64 bytes, about 2^37. Only
    // 2^32 bytes are left below 2^63, so the largest range that fits and the first that does not
    // are neighbours.
    const DrawsValidation v = validate_draws_call(call.inputs());
    if (c.fits) {
      ASSERT_TRUE(v.ok()) << v.error.message();
      const auto s = static_cast<std::int64_t>(c.slots_last);
      const auto t = static_cast<std::int64_t>(c.periods_last);
      EXPECT_EQ(v.plan.dims[0], s);
      EXPECT_EQ(v.plan.dims[1], t);
      // The product cannot overflow in the rows that fit, since there even its bytes stay under
      // 2^63.
      EXPECT_EQ(v.plan.elements, s * t * kDrawCount);
      continue;
    }
    EXPECT_STREQ(v.error.id, error_id::too_large);
    const std::string m = v.error.message();
    EXPECT_EQ(m.rfind("drovak_draws_mex: ", 0), 0u) << m;
    EXPECT_NE(m.find("argument 3 (slots)"), std::string::npos) << m;
    EXPECT_NE(m.find("argument 4 (periods)"), std::string::npos) << m;
    TestHost host;
    // The check is repeated through the full entry, to show that the refusal comes before the host
    // is asked for an array.
    const CallError e = run_draws_call(call.inputs(), 1, host);
    EXPECT_STREQ(e.id, error_id::too_large);
    EXPECT_EQ(host.created, 0);
  }
}

// The other refusals of the draws entry, each naming its argument.
TEST(DrawsEntry, RefusesBadInputsNamingThem) {
  struct Case {
    const char *what;
    // Gets both the call, for changing values, and the descriptions, for changing class, flags or
    // dimensions.
    std::function<void(DrawsCall &, std::vector<InputDesc> &)> change;
    const char *id;
    const char *text;
  } cases[] = {
      {"a fraction as the seed",
       [](DrawsCall &c, std::vector<InputDesc> &) { c.seed = 0.5; },
       error_id::seed, "argument 1 (seed)"},
      {"a stream above 2^53",
       [](DrawsCall &c, std::vector<InputDesc> &) { c.stream = 0x1p53 + 2; },
       error_id::seed, "argument 2 (stream)"},
      {"slots as int32",
       [](DrawsCall &, std::vector<InputDesc> &d) {
         d[2].cls = InputClass::Int32;
         d[2].class_name = "int32";
       },
       error_id::element_class, "argument 3 (slots)"},
      {"complex periods",
       [](DrawsCall &, std::vector<InputDesc> &d) { d[3].complex = true; },
       error_id::complex, "argument 4 (periods)"},
      {"sparse slots",
       [](DrawsCall &, std::vector<InputDesc> &d) { d[2].sparse = true; },
       error_id::sparse, "argument 3 (slots)"},
      {"three periods",
       [](DrawsCall &, std::vector<InputDesc> &d) {
         // Static, because the description only refers to its dimensions and is read after this
         // function has returned.
         static const Dims three{1, 3};
         d[3].dims = three;
       },
       error_id::shape, "argument 4 (periods)"},
      {"slots from 0",
       [](DrawsCall &c, std::vector<InputDesc> &) { c.slots[0] = 0; },
       error_id::shape, "argument 3 (slots)"},
      {"periods beyond int32",
       [](DrawsCall &c, std::vector<InputDesc> &) { c.periods[1] = 0x1p31; },
       error_id::shape, "argument 4 (periods)"},
      {"a NaN slot",
       [](DrawsCall &c, std::vector<InputDesc> &) {
         // Every ordered comparison with NaN is false, so a check that merely looks for values
         // below or above the range would miss it.
         c.slots[1] = std::numeric_limits<double>::quiet_NaN();
       },
       error_id::shape, "argument 3 (slots)"},
  };
  for (const Case &c : cases) {
    DrawsCall call;
    // Called only to fill `desc`, which the change then edits.
    call.inputs();
    c.change(call, call.desc);
    // Passes `desc` and not inputs(), which would rebuild the descriptions and undo the change.
    const DrawsValidation v = validate_draws_call(call.desc);
    EXPECT_STREQ(v.error.id, c.id) << c.what;
    EXPECT_NE(v.error.text.find(c.text), std::string::npos)
        << c.what << ": " << v.error.text;
  }
  DrawsCall call;
  EXPECT_STREQ(validate_draws_call(call.inputs().first(3)).error.id,
               error_id::nargin);
}

} // namespace

namespace {

// A range's identifiers must stay whole numbers a double holds exactly: each
// first_ids[t] in 0..2^53 - n_agents (a period has at most n_agents
// entrants), else the call is refused naming first_ids and the period
// before the host is asked for a history. An identifier near INT64_MAX once
// overflowed when the period's entrants were added to it.
TEST(RangeCall, IdentifiersStayExactDoubles) {
  // Up to 2^53 every whole number is an exact double; 2^53 + 1 is the first that is not.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  TestCall call(kSmall); // N = 3, T = 2
  struct Case {
    // With 3 slots the last identifier allowed is 2^53 - 3. The row with 2^53 - 2 is one too far,
    // since adding 3 gives 2^53 + 1.
    std::vector<std::int64_t> ids;
    const char *id;   // null: accepted
    const char *text; // in the message
  } cases[] = {
      {{kExact - 3, kExact - 3}, nullptr, ""},
      {{0, 0}, nullptr, ""},
      {{kExact - 2, 0}, error_id::too_large, "first_ids, period 1"},
      {{0, kMax}, error_id::too_large, "first_ids, period 2"},
      {{kMax, kMax}, error_id::too_large, "first_ids, period 1"},
      {{-1, 0}, error_id::shape, "first_ids, period 1"},
      {{0, std::numeric_limits<std::int64_t>::min()},
       error_id::shape,
       "first_ids, period 2"},
  };
  for (const Case &c : cases) {
    TestHost host;
    const RangeCall range{0, c.ids};
    const CallError e =
        run_call(call.inputs(), 1, host, 1, kModuleLayout, &range);
    if (c.id == nullptr) {
      EXPECT_FALSE(e) << e.message();
      continue;
    }
    EXPECT_STREQ(e.id, c.id) << c.ids[0] << ", " << c.ids[1];
    EXPECT_NE(e.text.find(c.text), std::string::npos) << e.text;
    // Refused identifiers must be found before any memory is asked for, also when the fault lies
    // in the last period.
    EXPECT_EQ(host.created, 0) << e.text;
  }
}

} // namespace
