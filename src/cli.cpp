/*
 * Fills a Cli in one pass over the words and ends the process with status 2 at the first unknown
 * word or missing value.
 */
#include "cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Interim parser: -f/--filename, -d/--directory and -s with their value forms.
Cli Cli::parse(int argc, char** argv) {
  Cli cli;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // Takes the next word whatever it looks like: "-f -s" stores "-s".
    const auto take = [&](std::optional<std::string>& field) {
      if (i + 1 >= argc) std::exit(2);
      field = argv[++i];
    };
    if (word == "-f" || word == "--filename")
      take(cli.filename);
    else if (word == "-d" || word == "--directory")
      take(cli.directory);
    else if (word == "-s")
      cli.show = true;
    else
      std::exit(2);
  }
  return cli;
}
