/*
 * Checks that float_text writes a whole number without point or zeros.
 */
#include "value_forms.hpp"

#include <gtest/gtest.h>

namespace orvin_data {
namespace {

TEST(FloatText, One) { EXPECT_EQ(float_text(1.0F), "1"); }

}  // namespace
}  // namespace orvin_data
