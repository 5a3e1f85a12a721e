/*
 * Readies descriptors and signals before parsing, since the parser may print and exit.
 */
#include "cli/cli.hpp"
#include "driver/driver.hpp"

int main(int argc, char** argv) {
  orvin_driver::prepare_process();
  const Cli cli = Cli::parse(argc, argv);
  return orvin_driver::run(cli);
}
