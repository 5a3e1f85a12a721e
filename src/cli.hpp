#pragma once

// The command line: its definition, its parsing rules and its screens.

#include <optional>
#include <string>

struct Cli {
  std::optional<std::string> filename;   // -f/--filename FILE_DATA
  std::optional<std::string> directory;  // -d/--directory DIRECTORY_DATA
  bool show = false;                     // -s

  // Parses the process's arguments (argv[0] is the program path). Returns
  // only when they parse; help and version end the process with status 0
  // after printing on standard output, a usage error with status 2 after
  // printing on standard error.
  static Cli parse(int argc, char** argv);

  friend bool operator==(const Cli&, const Cli&) = default;
};
