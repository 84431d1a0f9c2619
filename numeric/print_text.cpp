#include "drovak/numeric.hpp"

#include <cstdio>
#include <mutex>

namespace drovak {

namespace {

void write_stdout(void *, const char *bytes, std::size_t length) {
  // fwrite takes a byte count: NUL bytes and texts of any length go whole.
  if (length > 0)
    std::fwrite(bytes, 1, length, stdout);
}

// The installed sink. Only the sink itself is shared; print_text keeps no
// buffer, so concurrent prints only need a consistent copy of it.
std::mutex sink_mutex;
TextSink installed_sink{write_stdout, nullptr};

TextSink current_sink() {
  const std::lock_guard<std::mutex> lock(sink_mutex);
  return installed_sink;
}

} // namespace

TextSink stdout_text_sink() { return TextSink{write_stdout, nullptr}; }

TextSink set_text_sink(TextSink sink) {
  if (sink.write == nullptr)
    sink = stdout_text_sink();
  const std::lock_guard<std::mutex> lock(sink_mutex);
  const TextSink previous = installed_sink;
  installed_sink = sink;
  return previous;
}

void print_text(const TextSink &sink, std::string_view text) {
  if (sink.write == nullptr)
    return;
  sink.write(sink.context, "\n", 1);
  // Moving the leading spaces to the end and then dropping the trailing
  // spaces leaves the text between its first and last non-space byte.
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    sink.write(sink.context, "", 0); // empty or all spaces
    return;
  }
  const std::size_t last = text.find_last_not_of(' ');
  sink.write(sink.context, text.data() + first, last - first + 1);
}

void print_text(std::string_view text) { print_text(current_sink(), text); }

} // namespace drovak
