// drovak_write_history: runs the library on a model read from a file and
// writes the history (or the simulation's fault) to another file, so that
// other hosts can compare their results with the library's own.
//
// Usage: drovak_write_history MODEL OUT [THREADS]
//   THREADS, the worker threads of the run, is a whole number 1..1024
//   (default 1).
//
// Both files are little-endian; integers are unsigned unless said.
//
// MODEL:
//   8 bytes   "DRVKMOD1"
//   uint32    number of arguments, 47
//   then per argument, in argument order:
//     uint8   class: 1 double, 2 int32 (the class the argument needs)
//     uint8   rank r, 0..8
//     r x uint64  dimensions
//     the elements, column-major: 8-byte IEEE doubles or 4-byte signed
//     int32, as many as the product of the dimensions (1 when r = 0)
//   nothing after the last argument.
// Each argument must hold at least the elements that the library reads
// from it for the sizes in arguments 2 to 7: every element of its shape,
// except init_history, of which only slice 1 (n_agents x 10) is read.
//
// OUT:
//   8 bytes   "DRVKHIS1"
//   uint8     0: a history follows; 1: the simulation stopped on a fault
//   history:  uint8 rank 3, 3 x uint64 dimensions (N, 10, T+1), then the
//             doubles, column-major; N and T are n_agents and n_periods,
//             each at least 0
//   fault:    uint64 length, then the fault's message (no terminator)
//
// Exit status: 0 when OUT was written (history or fault); 1 on a usage
// error, a malformed MODEL (the message says what and where) or a failure
// to read or write a file; nothing is written to OUT then.
#include "drovak/checked_multiply.hpp"
#include "drovak/panel.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace drovak;

constexpr char kModelMagic[8] = {'D', 'R', 'V', 'K', 'M', 'O', 'D', '1'};
constexpr char kHistoryMagic[8] = {'D', 'R', 'V', 'K', 'H', 'I', 'S', '1'};
constexpr unsigned kMaxRank = 8;

// What went wrong, for the message on stderr.
struct Failure {
  std::string what;
};

// Bounds-checked little-endian reader over the bytes of a file.
//
// Inputs:  bytes  the whole file; `at` is the 0-based offset of the next
//                 byte to read
// Each take_* routine reads the next value and moves on, or throws a
// Failure naming `context` when fewer bytes are left than it needs.
struct Reader {
  const std::vector<unsigned char> &bytes;
  std::size_t at = 0;

  std::size_t left() const { return bytes.size() - at; }

  void need(std::size_t n, const std::string &context) const {
    if (n > left()) // more than what is left: the file is cut short
      throw Failure{"model file ends inside " + context};
  }

  std::uint64_t take_le(unsigned width, const std::string &context) {
    need(width, context);
    std::uint64_t v = 0;
    for (unsigned k = 0; k < width; ++k)
      v |= static_cast<std::uint64_t>(bytes[at + k]) << (8 * k);
    at += width;
    return v;
  }
};

// One argument as read: its dimensions and elements.
struct Argument {
  std::vector<std::uint64_t> dims;
  std::vector<double> doubles;    // when the class is double
  std::vector<std::int32_t> ints; // when the class is int32
  std::uint64_t count = 0;        // elements held
};

// label -- "argument 12 (u_site)": the argument's 1-based number and name.
std::string label(const ArgumentInfo &a) {
  return "argument " + std::to_string(a.number) + " (" + std::string(a.name) +
         ")";
}

// read_argument -- parses one argument of the model file.
//
// Inputs:  r     reader positioned at the argument's class byte
//          info  the argument's row of the argument table
// Returns: the argument; throws a Failure for a wrong class, a rank above
//          kMaxRank, dimensions whose element count overflows 64 bits, or
//          elements beyond the end of the file.
Argument read_argument(Reader &r, const ArgumentInfo &info) {
  const std::string where = label(info);
  const std::uint64_t cls = r.take_le(1, where);
  const std::uint64_t want = info.type == ElementType::Double ? 1 : 2;
  if (cls != want) // exact match with the class the library needs
    throw Failure{
        where + ": class code " + std::to_string(cls) + ", the library needs " +
        (info.type == ElementType::Double ? "double (1)" : "int32 (2)")};
  const std::uint64_t rank = r.take_le(1, where);
  if (rank > kMaxRank) // more dimensions than the format allows
    throw Failure{where + ": rank " + std::to_string(rank) + " above " +
                  std::to_string(kMaxRank)};
  Argument a;
  a.count = 1;
  for (std::uint64_t d = 0; d < rank; ++d) {
    a.dims.push_back(r.take_le(8, where + " dimensions"));
    if (!checked_multiply(a.count, a.dims.back(), a.count))
      throw Failure{where + ": dimensions too large"};
  }
  const unsigned width = info.type == ElementType::Double ? 8 : 4;
  std::uint64_t bytes = 0;
  if (!checked_multiply(a.count, std::uint64_t{width}, bytes) ||
      bytes > r.left())
    throw Failure{where + ": the file holds fewer than the " +
                  std::to_string(a.count) + " elements of its dimensions"};
  const auto n = static_cast<std::size_t>(a.count);
  if (info.type == ElementType::Double) {
    a.doubles.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t bits = r.take_le(8, where);
      std::memcpy(&a.doubles[k], &bits, sizeof bits);
    }
  } else {
    a.ints.resize(n);
    for (std::size_t k = 0; k < n; ++k)
      a.ints[k] = static_cast<std::int32_t>(
          static_cast<std::uint32_t>(r.take_le(4, where)));
  }
  return a;
}

// required_count -- elements the library reads from one argument.
//
// Inputs:  info   the argument's row of the argument table
//          sizes  arguments 2 to 7 as given (negative sizes count as 0)
// Outputs: count  every element of the shape (1 for a scalar); for
//                 init_history only slice 1, n_agents x 10
// Returns: false when the count does not fit in 64 bits.
bool required_count(const ArgumentInfo &info, const PanelSizes &sizes,
                    std::uint64_t &count) {
  count = 1;
  const int rank = info.number == arg_number(Arg::init_history)
                       ? 2 // slice 1 only
                       : info.shape.rank;
  for (int d = 0; d < rank; ++d) {
    const auto e =
        static_cast<std::uint64_t>(extent_size(info.shape.dims[d], sizes));
    if (!checked_multiply(count, e, count))
      return false;
  }
  return true;
}

// read_file -- the whole file at path as bytes; throws a Failure when it
// cannot be opened or read.
std::vector<unsigned char> read_file(const char *path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw Failure{std::string("cannot open ") + path};
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad())
    throw Failure{std::string("cannot read ") + path};
  return bytes;
}

// read_model -- parses and checks a whole model file.
//
// Inputs:  bytes  the file
// Outputs: args   the 47 arguments, index 0 for argument 1
//          sizes  arguments 2 to 7
// Throws a Failure for a wrong magic or count, a malformed argument, bytes
// after the last argument, or an argument with fewer elements than the
// library reads from it.
void read_model(const std::vector<unsigned char> &bytes,
                std::vector<Argument> &args, PanelSizes &sizes) {
  Reader r{bytes};
  r.need(sizeof kModelMagic, "the header");
  if (std::memcmp(bytes.data(), kModelMagic, sizeof kModelMagic) != 0)
    throw Failure{"not a model file (wrong magic)"};
  r.at = sizeof kModelMagic;
  const std::uint64_t count = r.take_le(4, "the header");
  if (count != kArgumentCount) // exactly the 47 arguments
    throw Failure{"model file holds " + std::to_string(count) +
                  " arguments, not " + std::to_string(kArgumentCount)};
  for (const ArgumentInfo &info : kArguments)
    args.push_back(read_argument(r, info));
  if (r.left() != 0)
    throw Failure{std::to_string(r.left()) + " bytes after the last argument"};

  std::int32_t *const fields[] = {&sizes.n_agents,   &sizes.n_periods,
                                  &sizes.regime_end, &sizes.n_levels,
                                  &sizes.n_sites,    &sizes.n_groups};
  for (std::size_t k = 0; k < 6; ++k) { // n_agents to n_groups, in order
    const std::size_t index = arg_index(Arg::n_agents) + k;
    const Argument &a = args[index];
    if (a.count < 1) // a size must have its first element
      throw Failure{label(kArguments[index]) + " is empty"};
    *fields[k] = a.ints[0];
  }
  for (const ArgumentInfo &info : kArguments) {
    std::uint64_t need = 0;
    if (!required_count(info, sizes, need))
      throw Failure{label(info) + ": the sizes give too many elements"};
    const Argument &a = args[static_cast<std::size_t>(info.number - 1)];
    if (a.count < need) // fewer than read: the library would overrun it
      throw Failure{label(info) + " holds " + std::to_string(a.count) +
                    " elements, the library reads " + std::to_string(need)};
  }
}

// put_le -- appends the low `width` bytes of v to out, least significant
// first.
void put_le(std::string &out, std::uint64_t v, unsigned width) {
  for (unsigned k = 0; k < width; ++k)
    out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// write_file -- replaces the file at path by body; throws a Failure when
// it cannot be created or written.
void write_file(const char *path, const std::string &body) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw Failure{std::string("cannot create ") + path};
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.close();
  if (!out)
    throw Failure{std::string("cannot write ") + path};
}

// parse_threads -- the optional THREADS argument.
//
// Inputs:  text  the argument (digits only)
// Returns: 1..kMaxThreads; throws a Failure for anything else.
int parse_threads(const char *text) {
  long n = 0;
  if (*text == '\0')
    throw Failure{"THREADS must be a whole number 1.." +
                  std::to_string(kMaxThreads)};
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || n > kMaxThreads) // stop before it can grow
      throw Failure{"THREADS must be a whole number 1.." +
                    std::to_string(kMaxThreads)};
    n = n * 10 + (*c - '0');
  }
  if (n < 1 || n > kMaxThreads) // outside 1..kMaxThreads
    throw Failure{"THREADS must be a whole number 1.." +
                  std::to_string(kMaxThreads)};
  return static_cast<int>(n);
}

// run -- the program: reads MODEL, simulates, writes OUT.
//
// Inputs:  argv  program name, MODEL, OUT and optionally THREADS
// Returns: 0 once OUT is written; throws a Failure for a usage error, a
//          malformed model or a file that cannot be read or written.
int run(int argc, char **argv) {
  if (argc < 3 || argc > 4)
    throw Failure{"usage: drovak_write_history MODEL OUT [THREADS]"};
  SimulationOptions options;
  options.threads = argc == 4 ? parse_threads(argv[3]) : 1;

  std::vector<Argument> args;
  PanelSizes sizes;
  read_model(read_file(argv[1]), args, sizes);

  const void *data[kArgumentCount] = {};
  for (const ArgumentInfo &info : kArguments) {
    const Argument &a = args[static_cast<std::size_t>(info.number - 1)];
    data[info.number - 1] = info.type == ElementType::Double
                                ? static_cast<const void *>(a.doubles.data())
                                : static_cast<const void *>(a.ints.data());
  }
  const auto N = static_cast<std::uint64_t>(extent_size(Extent::N, sizes));
  const auto slices =
      static_cast<std::uint64_t>(extent_size(Extent::T1, sizes));
  std::uint64_t elements = 0;
  if (!checked_multiply(N * kHistoryFields, slices, elements) ||
      elements > SIZE_MAX / sizeof(double))
    throw Failure{"the history is too large"};
  std::vector<double> history(static_cast<std::size_t>(elements));
  const Fault fault =
      simulate_panel(history.data(), inputs_from_data(data), options);

  std::string out(kHistoryMagic, sizeof kHistoryMagic);
  if (fault) {
    const std::string text = fault.message();
    put_le(out, 1, 1);
    put_le(out, text.size(), 8);
    out += text;
  } else {
    put_le(out, 0, 1);
    put_le(out, 3, 1);
    put_le(out, N, 8);
    put_le(out, kHistoryFields, 8);
    put_le(out, slices, 8);
    out.reserve(out.size() + history.size() * sizeof(double));
    for (double x : history) {
      std::uint64_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      put_le(out, bits, 8);
    }
  }
  write_file(argv[2], out);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const Failure &f) {
    std::fprintf(stderr, "drovak_write_history: %s\n", f.what.c_str());
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "drovak_write_history: out of memory\n");
  }
  return 1;
}
