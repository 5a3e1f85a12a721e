// The system layer's texts: the I/O failure text and UTF-8 checking and
// repair.

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "sys/io_text.hpp"
#include "sys/text_at_edge.hpp"
#include "sys/utf8.hpp"

namespace orvin_sys {
namespace {

TEST(IoErrorText, SystemDescriptionsWithNumber) {
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(io_error_text(EISDIR), "Is a directory (os error 21)");
  EXPECT_EQ(io_error_text(ENOSPC), "No space left on device (os error 28)");
  EXPECT_EQ(io_error_text(EPIPE), "Broken pipe (os error 32)");
  EXPECT_EQ(io_error_text(9999), "Unknown error 9999 (os error 9999)");
}

TEST(Utf8, ValidityAndReplacement) {
  const struct {
    std::string_view bytes;
    bool valid;
    std::string_view repaired;
  } cases[] = {
      {"", true, ""},
      {"plain ascii text, longer than eight bytes", true, "plain ascii text, longer than eight bytes"},
      {"gr\xC3\xBC\xC3\x9F", true, "gr\xC3\xBC\xC3\x9F"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong in three bytes
      {"\xF0\x80\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // and in four
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},  // cut short: one replacement
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"12345678\x80", false, "12345678\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired) << testing::PrintToString(c.bytes);
  }
}

// The check goes a block of 64 bytes at a time while the bytes are ASCII,
// and by sequences where they are not: sequences across the borders of 16,
// 32 and 64 bytes, bad ones at a block's end or the text's, after ASCII
// blocks and after a block that held a good sequence. Each text ends where
// readable memory ends.
TEST(Utf8, SequencesAcrossBlockBorders) {
  const struct {
    std::string_view sequence;
    bool valid;
  } sequences[] = {
      {"\xC3\xA9", true},     {"\xE2\x82\xAC", true},     {"\xF0\x9F\x98\x80", true},
      {"\xED\x9F\xBF", true}, {"\xF4\x8F\xBF\xBF", true}, {"\x80", false},
      {"\xC3", false},        {"\xE2\x82", false},        {"\xF0\x9F\x98", false},
      {"\xC0\xAF", false},    {"\xED\xA0\x80", false},    {"\xF4\x90\x80\x80", false},
      {"\xFF", false},        {"\xC3\xA9\xA9", false},    {"\xE2\x82\xAC\x80", false},
  };
  const std::size_t places[] = {0,  1,  2,  3,  14, 15, 16, 17, 30,  31,  32,
                                33, 60, 61, 62, 63, 64, 65, 66, 127, 128, 129};
  const std::string good_block = "\xC3\xA9" + std::string(70, 'b');
  const std::string long_tail(70, 'z');
  const std::string_view tails[] = {"", "z", long_tail};
  const std::string_view heads[] = {"", good_block};
  for (const auto& s : sequences) {
    for (const std::size_t at : places) {
      for (const std::string_view after : tails) {
        for (const std::string_view before : heads) {
          const std::string text =
              std::string(before) + std::string(at, 'a') + std::string(s.sequence) + std::string(after);
          const TextAtEdge edge(text);
          EXPECT_EQ(is_valid_utf8(edge.view()), s.valid)
              << testing::PrintToString(s.sequence) << " at " << before.size() + at << " of " << text.size();
        }
      }
    }
  }
}

TEST(Utf8, CodePointsInAndOut) {
  const struct {
    std::string_view text;
    std::u32string points;
  } cases[] = {
      {"", U""},
      {"a", U"a"},
      {"gr\xC3\xBC\xC3\x9F", U"gr\u00FC\u00DF"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u20AC\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_points(c.text), c.points) << testing::PrintToString(c.text);
    EXPECT_EQ(code_point_count(c.text), c.points.size()) << testing::PrintToString(c.text);
    std::string back;
    for (const char32_t point : c.points) append_utf8(back, point);
    EXPECT_EQ(back, c.text);
  }
  EXPECT_EQ(first_code_point("\xC3\xBCx"), (std::pair<char32_t, std::size_t>{U'\u00FC', 2}));
  EXPECT_EQ(first_code_point("\xC3"), std::nullopt);
  EXPECT_EQ(first_code_point("\x80"
                             "a"),
            std::nullopt);
  EXPECT_EQ(first_code_point(""), std::nullopt);
}

}  // namespace
}  // namespace orvin_sys
