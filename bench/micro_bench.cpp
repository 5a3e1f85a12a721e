// Micro-benchmarks of the per-file work of a conversion: the float form, the
// date form, decoding a name, and building one whole data line from a file.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conversion/channels.hpp"
#include "decoding/decoding.hpp"
#include "decoding/float_text.hpp"
#include "decoding/value_forms.hpp"
#include "discovery/patterns.hpp"

namespace {

// Deterministic bit patterns, so every run formats the same values.
std::vector<float> random_floats(std::size_t count) {
  std::vector<float> values;
  values.reserve(count);
  std::uint64_t state = 42;
  for (std::size_t i = 0; i < count; ++i) {
    // A linear congruential step modulo 2^64. The low bits of such a generator repeat quickly (the
    // lowest one merely alternates), so the float is cut from the upper 32 bits. Any pattern can
    // come up, NaNs and subnormals included.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(state >> 32)));
  }
  return values;
}

// Readings in steps of 0.001 from -50.000, wrapping after 400.000. The 4096 values asked for below
// run from -50.000 to -45.905. The sum is done in double and rounded once to float, so each value
// is the float nearest to its decimal.
std::vector<float> reading_floats(std::size_t count) {
  std::vector<float> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    values.push_back(static_cast<float>(static_cast<double>(i % 450001) / 1000.0 - 50.0));
  return values;
}

// The text is cleared but keeps its reserved storage, so the loop times formatting and not
// allocation. `values` must not be empty, because the index wraps with a modulo by its size.
void run_append_float(benchmark::State& state, const std::vector<float>& values) {
  std::string out;
  out.reserve(256);
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    orvin_data::append_float(out, values[i]);
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % values.size();
  }
}

void BM_append_float_random_bits(benchmark::State& state) {
  // The library may call a benchmark function several times while it settles the iteration count;
  // static builds the table once for all of those calls.
  static const auto values = random_floats(4096);
  run_append_float(state, values);
}
BENCHMARK(BM_append_float_random_bits);

void BM_append_float_readings(benchmark::State& state) {
  static const auto values = reading_floats(4096);
  run_append_float(state, values);
}
BENCHMARK(BM_append_float_readings);

void BM_append_float_specials(benchmark::State& state) {
  // In order: a quiet NaN, both infinities, -0, the smallest subnormal (2^-149), the largest
  // finite float, the smallest normal (2^-126) and 1. The reported time is an average over these
  // eight.
  static const std::vector<float> values{std::bit_cast<float>(0x7FC00000u), std::bit_cast<float>(0x7F800000u),
                                         std::bit_cast<float>(0xFF800000u), std::bit_cast<float>(0x80000000u),
                                         std::bit_cast<float>(0x00000001u), std::bit_cast<float>(0x7F7FFFFFu),
                                         std::bit_cast<float>(0x00800000u), 1.0f};
  run_append_float(state, values);
}
BENCHMARK(BM_append_float_specials);

void BM_date_text(benchmark::State& state) {
  std::uint64_t seconds = 1700000000;
  for (auto _ : state) {
    auto text = orvin_data::date_text(seconds);
    benchmark::DoNotOptimize(text.data());
    // 61 seconds moves both the second and the minute: 22:13:20 is followed by 22:14:21. The day
    // changes only about once in 1416 calls.
    seconds += 61;
  }
}
BENCHMARK(BM_date_text);

void BM_time_text(benchmark::State& state) {
  std::uint64_t seconds = 1700000000;
  for (auto _ : state) {
    auto text = orvin_data::time_text(seconds);
    benchmark::DoNotOptimize(text.data());
    seconds += 61;
  }
}
BENCHMARK(BM_time_text);

void BM_parse_filename(benchmark::State& state) {
  const std::string path = "d/2023-11-14/1700000000.005.xxxdata01.orvin01";
  for (auto _ : state) {
    auto desc = orvin_data::parse_filename(path);
    benchmark::DoNotOptimize(desc);
  }
}
BENCHMARK(BM_parse_filename);

// The CPU part of one data line without the file: name decoding and the
// forms of the head and of six random floats, as append_data_line_at lays
// them out.
void BM_format_line_no_io(benchmark::State& state) {
  static const auto values = random_floats(4096);
  const std::string path = "d/2023-11-14/1700000000.005.xxxdata01.orvin01";
  std::string out;
  out.reserve(512);
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    const auto desc = orvin_data::parse_filename(path);
    orvin_data::append_uint(out, desc->timestamp_sec);
    out += ';';
    out += desc->date;
    out += ' ';
    out += desc->time;
    out += '.';
    orvin_data::append_padded_uint(out, desc->timestamp_mks);
    for (int channel = 0; channel < 6; ++channel) {
      out += ';';
      orvin_data::append_float(out, values[i]);
      // A line takes six values and 4096 is not a multiple of six, so the grouping shifts at each
      // wrap: the line that starts at 4092 ends with values 0 and 1, and the next starts at 2.
      i = (i + 1) % values.size();
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_format_line_no_io);

// What a decoding worker does for each file once its bytes are read:
// decode the name, then write the data line of six random floats (or six
// integers) into the batch's text.
void run_append_decoded(benchmark::State& state, std::string_view path) {
  static const auto values = random_floats(4096);
  // 4096 / 6 gives 682 whole payloads; the last four floats go unused. The copy below keeps the
  // host's byte order, which on a little-endian machine is also that of the data files.
  std::vector<std::array<unsigned char, orvin_data::max_payload_size>> payloads(values.size() / 6);
  for (std::size_t i = 0; i < payloads.size(); ++i) std::memcpy(payloads[i].data(), &values[6 * i], 24);
  const orvin_sys::ReadOutcome read{orvin_sys::ReadOutcome::Failed::none, 0, 24};
  std::string out;
  out.reserve(1 << 20);
  std::size_t i = 0;
  for (auto _ : state) {
    // Lines pile up as in a real batch. Clearing once fewer than 512 bytes of the reserved 1 MiB
    // remain means that a line of up to 512 bytes never makes the string grow inside the timed
    // loop.
    if (out.size() > (1 << 20) - 512) out.clear();
    const auto fields = orvin_data::parse_name_fields(path);
    auto done = orvin_data::append_decoded(out, path, *fields, read, payloads[i]);
    benchmark::DoNotOptimize(done);
    i = (i + 1) % payloads.size();
  }
}

void BM_append_decoded_float(benchmark::State& state) {
  run_append_decoded(state, "d/2023-11-14/1700000000.005.xxxdata01.orvin01");
}
BENCHMARK(BM_append_decoded_float);

void BM_append_decoded_uint16(benchmark::State& state) {
  run_append_decoded(state, "d/2023-11-14/1700000000.005.xxxdata02.orvin01");
}
BENCHMARK(BM_append_decoded_uint16);

// The six row patterns searched in one data file name, as the walk does for
// every entry: byte comparison (range(0) == 1) or the regular expression
// engine.
void BM_pattern_match(benchmark::State& state) {
  std::vector<std::string_view> patterns;
  for (const auto& row : orvin_data::patterns_fnames_csv_data) patterns.push_back(row.pattern);
  using PlainSearch = orvin_data::PatternSetOptions::PlainSearch;
  // Built before the loop, so preparing the patterns is not timed. Arg(0) forbids the plain
  // search, Arg(1) permits it.
  const orvin_data::PatternSet set(
      patterns, {.plain_search = state.range(0) == 1 ? PlainSearch::allowed : PlainSearch::never});
  const std::string_view names[] = {"1700000000.005.xxxdata01.orvin01", "1700000060.120.xxxdata06.orvin02",
                                    "2023-11-14"};
  std::vector<std::size_t> matched;
  std::size_t i = 0;
  for (auto _ : state) {
    set.match(names[i], matched);
    benchmark::DoNotOptimize(matched.data());
    i = (i + 1) % 3;
  }
}
BENCHMARK(BM_pattern_match)->Arg(0)->Arg(1);

// A data file in a temporary directory, removed at exit of the benchmark.
class DataFileFixture {
 public:
  // Only the pointer `name` is kept, so the string must outlive the fixture; the callers pass
  // literals.
  DataFileFixture(const char* name, const std::vector<unsigned char>& payload) : name_(name) {
    std::array<char, 32> templ{};
    // mkdtemp replaces the X's in place, so the template has to be a writable array. It takes 24
    // of the 32 bytes, terminator included.
    std::strcpy(templ.data(), "/tmp/orvin-micro-XXXXXX");
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir_ = templ.data();
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = ::openat(dir_fd_, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // One test covers both opens: with a failed directory descriptor the openat of a relative name
    // fails too.
    if (dir_fd_ < 0 || fd < 0) std::abort();
    // A short write counts as a failure too, so the benchmark never runs on a truncated payload.
    if (::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) std::abort();
    ::close(fd);
    path_ = dir_ + "/" + name;
  }
  // The order matters: unlinkat needs the directory descriptor still open, and rmdir removes only
  // an empty directory.
  ~DataFileFixture() {
    ::unlinkat(dir_fd_, name_, 0);
    ::close(dir_fd_);
    ::rmdir(dir_.c_str());
  }
  // A copy would close the same descriptor and remove the same directory a second time.
  DataFileFixture(const DataFileFixture&) = delete;
  DataFileFixture& operator=(const DataFileFixture&) = delete;

  int dir_fd() const { return dir_fd_; }
  const char* name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  const char* name_;
  std::string dir_;
  std::string path_;
  int dir_fd_ = -1;
};

// The file was written just before, so its bytes normally come from the page cache: the time is
// that of system calls and formatting rather than of the disk.
void run_data_line(benchmark::State& state, const DataFileFixture& file) {
  std::string out;
  out.reserve(512);
  for (auto _ : state) {
    out.clear();
    auto done = orvin_data::append_data_line_at(out, file.dir_fd(), file.name(), file.path());
    if (!done) state.SkipWithError(orvin_data::failure_text(done.error()).c_str());
    benchmark::DoNotOptimize(out.data());
  }
}

// Each float is stored low byte first: 00 00 C0 3F is 0x3FC00000, which is 1.5. The fixture is not
// static, so each call makes its own directory, outside the timed loop.
void BM_data_line_float(benchmark::State& state) {
  // 1.5, NaN, -inf, a subnormal, 23.456, FLT_MAX
  const DataFileFixture file("1700000000.005.xxxdata01.orvin01",
                             {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0xC0, 0x7F, 0x00, 0x00, 0x80, 0xFF,
                              0x01, 0x00, 0x00, 0x00, 0xA0, 0xA7, 0xBB, 0x41, 0xFF, 0xFF, 0x7F, 0x7F});
  run_data_line(state, file);
}
BENCHMARK(BM_data_line_float);

// Six 16-bit integers, low byte first: 01 00 is 1, and the final FF FF is 65535, the largest value
// a channel can hold.
void BM_data_line_uint16(benchmark::State& state) {
  const DataFileFixture file("1700000000.005.xxxdata02.orvin01",
                             {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0xFF, 0xFF});
  run_data_line(state, file);
}
BENCHMARK(BM_data_line_uint16);

}  // namespace

BENCHMARK_MAIN();
