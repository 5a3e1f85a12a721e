// Path texts: the last component and the folder that holds it.

#include "sys/path.hpp"

#include <gtest/gtest.h>

namespace orvin_sys {
namespace {

TEST(PathText, LastComponentAndParentFolder) {
  const struct {
    std::string_view path;
    std::string_view last;
    std::string_view parent;
  } cases[] = {
      {"../data/orvin/orvin01_data_T.csv", "orvin01_data_T.csv", "../data/orvin"},
      {"a.csv", "a.csv", "."},
      {"/a.csv", "a.csv", "/"},
      {"/srv/a.csv", "a.csv", "/srv"},
      {"dir/", "", "dir"},
      {"", "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_component(c.path), c.last) << c.path;
    EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
  }
}

}  // namespace
}  // namespace orvin_sys
