#include "conversion.hpp"

namespace orvin_data {

std::expected<void, std::string> parse_data_dir(std::string_view directory, bool show) {
  (void)directory;
  (void)show;
  return std::unexpected(std::string("directory mode is not available yet"));
}

}  // namespace orvin_data
