#pragma once

// Invariant checks for the fuzz targets: a violated invariant prints what
// was expected and aborts, which libFuzzer reports as a crash and saves the
// input that caused it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvin_fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant violated: %s\n", file, line, condition);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: \"");
    for (const char c : detail) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\')
        std::fputc(c, stderr);
      else
        std::fprintf(stderr, "\\x%02x", byte);
    }
    std::fprintf(stderr, "\"\n");
  }
  std::abort();
}

}  // namespace orvin_fuzz

// CHECK(condition) or CHECK(condition, text shown on failure).
#define ORVIN_CHECK(condition, ...)                                                      \
  do {                                                                                   \
    if (!(condition)) ::orvin_fuzz::fail(__FILE__, __LINE__, #condition, {__VA_ARGS__}); \
  } while (false)
