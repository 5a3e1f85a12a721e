#include "driver/console_reporter.hpp"

#include <algorithm>
#include <string>

#include "driver/output.hpp"
#include "sys/failure.hpp"

namespace orvin_driver {

namespace {

// A table goes out in chunks of whole lines of about this size: one write
// per line would cost a system call for each of millions of lines.
constexpr std::size_t table_chunk = std::size_t{64} << 10;

}  // namespace

void ConsoleReporter::started(std::string_view directory) {
  orvin_output::print_line(orvin_sys::concat({"parse data from directory: ", directory}));
}

void ConsoleReporter::table(std::string_view title, std::span<const std::string_view> runs) {
  std::string chunk;
  chunk.reserve(table_chunk + 256);
  chunk += title;
  chunk += "\ntimestamp_sec\ttimestamp\tch1\tch2\tch3\tch4\tch5\tch6\n";
  for (const std::string_view run : runs) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t newline = run.find('\n', start);
      const std::string_view line = run.substr(start, newline - start);
      const std::size_t from = chunk.size();
      chunk += line;
      std::replace(chunk.begin() + static_cast<std::ptrdiff_t>(from), chunk.end(), ';', '\t');
      chunk += '\n';
      if (chunk.size() >= table_chunk) {
        orvin_output::print_lines(chunk);
        chunk.clear();
      }
      if (newline == std::string_view::npos) break;
      start = newline + 1;
    }
  }
  if (!chunk.empty()) orvin_output::print_lines(chunk);
}

void ConsoleReporter::saving(std::string_view csv_path) {
  orvin_output::print_line(orvin_sys::concat({"save csv data to file: ", csv_path}));
}

}  // namespace orvin_driver
