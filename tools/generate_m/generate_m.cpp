// drovak_generate_m: the MATLAB/Octave files and documentation tables that
// follow from include/drovak/panel.hpp, written at build time so that
// nothing in them is kept in line by hand.
//
//   drovak_generate_m m DIR                 writes DIR/drovak_arguments.m,
//                                           DIR/drovak_fields.m,
//                                           DIR/drovak_states.m
//   drovak_generate_m check-readme FILE...  exit 0 when the files' generated
//                                           blocks are what this program
//                                           writes, else 1
//   drovak_generate_m update-readme FILE... rewrites those blocks in place
//
// A generated block runs from a line "<!-- generated: NAME -->" to a line
// "<!-- end of generated: NAME -->"; NAME is fields, states or arguments,
// and each appears once in all the files given (in any one of them).
#include "face_tables.hpp"

#include "drovak/panel.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace drovak;

// The MATLAB text of a character vector: 'it''s'.
std::string m_string(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'')
      out += '\'';
  }
  return out + "'";
}

const char *class_name(ElementType t) {
  return t == ElementType::Int32 ? "int32" : "double";
}

// "N x 10 x T1", or "scalar".
std::string shape_text(const Shape &s) {
  if (s.rank == 0)
    return "scalar";
  std::string out;
  for (int d = 0; d < s.rank; ++d) {
    if (d > 0)
      out += " x ";
    out += extent_names(s.dims[static_cast<std::size_t>(d)]).text;
  }
  return out;
}

// The numbers of the arguments of one element type as ranges: "2-7, 31-47".
std::string number_ranges(ElementType t) {
  std::string out;
  int k = 0;
  while (k < kArgumentCount) {
    if (kArguments[static_cast<std::size_t>(k)].type != t) {
      ++k;
      continue;
    }
    int last = k;
    while (last + 1 < kArgumentCount &&
           kArguments[static_cast<std::size_t>(last + 1)].type == t)
      ++last;
    if (!out.empty())
      out += ", ";
    out += std::to_string(k + 1);
    if (last > k) {
      out += '-';
      out += std::to_string(last + 1);
    }
    k = last + 1;
  }
  return out;
}

std::string pad(std::string s, std::size_t width) {
  if (s.size() < width)
    s.append(width - s.size(), ' ');
  return s;
}

const char *kGeneratedNote =
    "%   This file is generated from include/drovak/panel.hpp when the\n"
    "%   project is built (tools/generate_m); do not edit it.\n";

std::string arguments_m() {
  std::ostringstream o;
  o << "function [args, num] = drovak_arguments()\n"
    << "%DROVAK_ARGUMENTS The " << kArgumentCount
    << " positional arguments of drovak_mex, in order.\n"
    << "%   [ARGS, NUM] = DROVAK_ARGUMENTS() returns a " << kArgumentCount
    << "x1 struct array ARGS with fields\n"
    << "%     number       position of the argument in the call (1.."
    << kArgumentCount << ")\n"
    << "%     name         the argument's name, also the field name of a "
       "model struct\n"
    << "%     class        'double' or 'int32', the class drovak_mex "
       "requires\n"
    << "%     shape        cell array of dimension names, one per "
       "dimension:\n"
    << "%                    'N'  n_agents          'T'  n_periods\n"
    << "%                    'T1' n_periods + 1     'L'  n_levels\n"
    << "%                    'S'  n_sites           'G'  n_groups\n"
    << "%                    '10' the ten history fields\n"
    << "%                    '2'  two entries (p_drop; the regimes of the "
       "value tables)\n"
    << "%                  An empty shape is a scalar. A one-name shape is a "
       "vector of\n"
    << "%                  at least that many elements; for more names every "
       "dimension\n"
    << "%                  but the last has exactly its size and the last at "
       "least it.\n"
    << "%     index_order  what each dimension indexes, as text\n"
    << "%     meaning      one line\n"
    << "%   and a struct NUM of the argument numbers by name: NUM.u_site is "
    << static_cast<int>(Arg::u_site) << ".\n"
    << "%\n"
    << "%   int32 arguments: " << number_ranges(ElementType::Int32)
    << "; double: the others.\n"
    << "%\n"
    << "%     #  name           class   shape\n";
  for (const ArgumentInfo &a : kArguments) {
    char num[8];
    std::snprintf(num, sizeof num, "%3d", a.number);
    o << "%   " << num << "  " << pad(std::string(a.name), 14) << " "
      << pad(class_name(a.type), 7) << " " << shape_text(a.shape) << "  "
      << a.index_order << "\n"
      << "%          " << a.meaning << "\n";
  }
  o << "%\n"
    << "%   Example:\n"
    << "%     [a, num] = drovak_arguments();\n"
    << "%     a(num.rule0_track)   % its class, shape and meaning\n"
    << "%\n"
    << kGeneratedNote << "%\n"
    << "%   See also DROVAK_SIMULATE, DROVAK_FIELDS, DROVAK_STATES.\n\n"
    << "  table = {\n";
  for (const ArgumentInfo &a : kArguments) {
    o << "    " << m_string(a.name) << ", " << m_string(class_name(a.type))
      << ", {";
    for (int d = 0; d < a.shape.rank; ++d)
      o << (d > 0 ? ", " : "")
        << m_string(
               extent_names(a.shape.dims[static_cast<std::size_t>(d)]).text);
    o << "}, " << m_string(a.index_order) << ", " << m_string(a.meaning)
      << "\n";
  }
  o << "  };\n"
    << "  n = size(table, 1);\n"
    << "  args = struct('number', num2cell((1:n)'), 'name', table(:, 1), ...\n"
    << "                'class', table(:, 2), 'shape', table(:, 3), ...\n"
    << "                'index_order', table(:, 4), 'meaning', table(:, "
       "5));\n"
    << "  num = cell2struct(num2cell((1:n)'), table(:, 1), 1);\n"
    << "end\n";
  return o.str();
}

std::string fields_m() {
  std::ostringstream o;
  o << "function [fields, num] = drovak_fields()\n"
    << "%DROVAK_FIELDS The " << kHistoryFields
    << " fields of a history, by number.\n"
    << "%   [FIELDS, NUM] = DROVAK_FIELDS() returns a " << kHistoryFields
    << "x1 struct array FIELDS with\n"
    << "%   fields number (1.." << kHistoryFields
    << ", as HISTORY(:, number, :) indexes it), name,\n"
    << "%   carried (true for the fields that describe the agent at the "
       "start of\n"
    << "%   the slice's period; the others record what happened during it "
       "and are\n"
    << "%   0 in the final slice) and meaning; and a struct NUM of the "
       "numbers by\n"
    << "%   name: HISTORY(:, NUM.state, :) holds the state codes.\n"
    << "%\n";
  for (const face::FieldText &f : face::kFieldTexts) {
    char num[8];
    std::snprintf(num, sizeof num, "%3d", static_cast<int>(f.field));
    o << "%   " << num << " " << pad(f.name, 12) << " " << f.meaning << "\n";
  }
  o << "%\n"
    << kGeneratedNote << "%\n"
    << "%   See also DROVAK_SIMULATE, DROVAK_STATES, DROVAK_ARGUMENTS.\n\n"
    << "  table = {\n";
  for (const face::FieldText &f : face::kFieldTexts)
    o << "    " << m_string(f.name) << ", " << (f.carried ? "true" : "false")
      << ", " << m_string(f.meaning) << "\n";
  o << "  };\n"
    << "  n = size(table, 1);\n"
    << "  fields = struct('number', num2cell((1:n)'), 'name', table(:, 1), "
       "...\n"
    << "                  'carried', table(:, 2), 'meaning', table(:, 3));\n"
    << "  num = cell2struct(num2cell((1:n)'), table(:, 1), 1);\n"
    << "end\n";
  return o.str();
}

std::string states_m() {
  std::ostringstream o;
  const std::size_t n = face::kStateTexts.size();
  o << "function [states, code] = drovak_states()\n"
    << "%DROVAK_STATES The state codes of a history's state field.\n"
    << "%   [STATES, CODE] = DROVAK_STATES() returns a " << n
    << "x1 struct array STATES with\n"
    << "%   fields code (0.." << n - 1
    << "), name (as in the C++ library), label (short text\n"
    << "%   for plots) and meaning; and a struct CODE of the codes by name:\n"
    << "%   CODE.IDLE is 0. A state field holding any other value (NaN "
       "included)\n"
    << "%   matches no state.\n"
    << "%\n";
  for (const face::StateText &s : face::kStateTexts)
    o << "%     " << s.code << " " << pad(s.name, 12) << " " << s.meaning
      << "\n";
  o << "%\n"
    << kGeneratedNote << "%\n"
    << "%   See also DROVAK_FIELDS, DROVAK_SUMMARY.\n\n"
    << "  table = {\n";
  for (const face::StateText &s : face::kStateTexts)
    o << "    " << s.code << ", " << m_string(s.name) << ", "
      << m_string(s.label) << ", " << m_string(s.meaning) << "\n";
  o << "  };\n"
    << "  states = struct('code', table(:, 1), 'name', table(:, 2), ...\n"
    << "                  'label', table(:, 3), 'meaning', table(:, 4));\n"
    << "  code = cell2struct(table(:, 1), table(:, 2), 1);\n"
    << "end\n";
  return o.str();
}

// --- README blocks --------------------------------------------------------

struct Block {
  const char *name;
  std::string text; // the lines between the markers
};

std::vector<Block> readme_blocks() {
  std::ostringstream fields, states, args;
  fields << "| f | field | meaning |\n|---|-------|---------|\n";
  for (const face::FieldText &f : face::kFieldTexts)
    fields << "| " << static_cast<int>(f.field) << " | " << f.name << " | "
           << f.meaning << (f.carried ? "" : " (0 in the final slice)")
           << " |\n";
  states << "| code | state | meaning |\n|------|-------|---------|\n";
  for (const face::StateText &s : face::kStateTexts)
    states << "| " << s.code << " | " << s.name << " (" << s.label << ") | "
           << s.meaning << " |\n";
  args << "int32 arguments: " << number_ranges(ElementType::Int32)
       << "; double: " << number_ranges(ElementType::Double) << ".\n\n"
       << "| # | name | class | shape | meaning |\n"
       << "|---|------|-------|-------|---------|\n";
  for (const ArgumentInfo &a : kArguments)
    args << "| " << a.number << " | " << a.name << " | " << class_name(a.type)
         << " | " << shape_text(a.shape) << " | " << a.meaning << " |\n";
  return {{"fields", fields.str()},
          {"states", states.str()},
          {"arguments", args.str()}};
}

bool read_file(const std::string &path, std::string &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

bool write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "drovak_generate_m: cannot write " << path << "\n";
    return false;
  }
  return true;
}

// One Markdown file and its text with the generated blocks replaced.
struct Document {
  std::string path;
  std::string text;
  bool changed = false;
};

// Replaces every block of `blocks` in the one document that holds it;
// a document's `changed` tells whether its text differs. Returns false
// (with a message) when a block is in none of the documents or in more
// than one, or lacks its end marker.
bool replace_blocks(std::vector<Document> &docs,
                    const std::vector<Block> &blocks) {
  for (const Block &b : blocks) {
    const std::string open =
        std::string("<!-- generated: ") + b.name + " -->\n";
    const std::string close =
        std::string("<!-- end of generated: ") + b.name + " -->";
    Document *holder = nullptr;
    std::size_t start = std::string::npos;
    int found = 0;
    for (Document &d : docs) {
      // Every occurrence: find gives npos once there is no further one.
      for (std::size_t at = d.text.find(open); at != std::string::npos;
           at = d.text.find(open, at + 1)) {
        ++found;
        holder = &d;
        start = at;
      }
    }
    if (found != 1) { // none, or more than one (integers: no NaN)
      std::cerr << "drovak_generate_m: the documents need one line \""
                << open.substr(0, open.size() - 1) << "\" in all (found "
                << found << ")\n";
      return false;
    }
    std::string &out = holder->text;
    const std::size_t body = start + open.size();
    const std::size_t end = out.find(close, body);
    if (end == std::string::npos) { // no end marker after the block
      std::cerr << "drovak_generate_m: " << holder->path << " has no \""
                << close << "\"\n";
      return false;
    }
    if (out.compare(body, end - body, b.text) != 0) {
      holder->changed = true;
      std::cerr << "drovak_generate_m: the " << b.name << " block of "
                << holder->path << " differs from the table; it should read:\n"
                << b.text;
      out.replace(body, end - body, b.text);
    }
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (const char *bad = face::face_tables_check()) {
    std::cerr << "drovak_generate_m: " << bad << "\n";
    return 1;
  }
  const std::string mode = argc >= 3 ? argv[1] : "";
  if (mode == "m" && argc == 3) {
    const std::string dir = argv[2];
    const bool ok = write_file(dir + "/drovak_arguments.m", arguments_m()) &&
                    write_file(dir + "/drovak_fields.m", fields_m()) &&
                    write_file(dir + "/drovak_states.m", states_m());
    return ok ? 0 : 1;
  }
  if (mode == "check-readme" || mode == "update-readme") {
    std::vector<Document> docs;
    for (int k = 2; k < argc; ++k) { // every file argument, in order
      docs.push_back({argv[k], "", false});
      if (!read_file(argv[k], docs.back().text)) {
        std::cerr << "drovak_generate_m: cannot read " << argv[k] << "\n";
        return 1;
      }
    }
    if (!replace_blocks(docs, readme_blocks()))
      return 1;
    bool same = true;
    for (const Document &d : docs) {
      if (!d.changed)
        continue;
      same = false;
      if (mode == "update-readme" && !write_file(d.path, d.text))
        return 1;
    }
    return mode == "check-readme" && !same ? 1 : 0;
  }
  std::cerr << "usage: drovak_generate_m m DIR | check-readme FILE... | "
               "update-readme FILE...\n";
  return 2;
}
