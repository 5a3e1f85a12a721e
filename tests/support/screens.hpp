#pragma once

// The program's help screen as a user sees it, without colour, for tests
// that compare against it.

#include <string>

namespace orvin_test {

inline const std::string help_screen =
    "The parser for converting data from the ORVIN ZUV control channels into the CSV format (see files in "
    "orvin.tar.gz)\n"
    "\n"
    "Usage: orvin_csv [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -f, --filename <FILE_DATA>        file with ORVIN ZUV data (.data01.orvin01(02), data02.orvin01(02), "
    "data06.orvin01(02))\n"
    "  -d, --directory <DIRECTORY_DATA>  directory with ORVIN ZUV data\n"
    "  -s                                show data in console\n"
    "  -h, --help                        Print help\n"
    "  -V, --version                     Print version\n";

}  // namespace orvin_test
