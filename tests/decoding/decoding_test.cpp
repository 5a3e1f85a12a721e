/*
 * Checks how one data file becomes one line of text, or a failure that says what went wrong. The
 * tests follow that path: the name is cut from the path, its fields are decoded, the payload is
 * read and the line is put together. A file can be reached by its path or through an open
 * directory, and both ways must end in the same failure text. The later tests take the failure
 * record by itself, first its text and then the rule that derives its cause from the outcome of a
 * read.
 */
#include "decoding/decoding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace orvin_data {
namespace {

// A 32-byte name: seconds, '.', sub-second digits, filler, then the type
// digits and the unit: "1700000000.005.xxxdata02.orvin01".
std::string name_of(std::string_view seconds, std::string_view mks, std::string_view type) {
  // With 10, 3 and 2 characters given, the parts add up to 10 + 1 + 3 + 8 + 2 + 8 = 32 bytes, and
  // the type digits land on bytes 22 and 23. The lengths are not checked here; other ones move the
  // fields behind them.
  std::string name;
  name += seconds;
  name += '.';
  name += mks;
  name += ".xxxdata";
  name += type;
  name += ".orvin01";
  return name;
}

// A backslash separates only in a path without any slash. In "a/b\\c.dat" the slash decides, and
// the backslash stays as part of the name.
TEST(BaseName, SlashWinsOverBackslash) {
  const struct {
    std::string_view path;
    std::string_view base;
  } cases[] = {
      {"", ""},
      {"name", "name"},
      {"a/b/c.dat", "c.dat"},
      {"a\\b\\c.dat", "c.dat"},
      {"a\\b/c.dat", "c.dat"},
      {"a/b\\c.dat", "b\\c.dat"},
      {"dir/", ""},
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base_name(c.path), c.base) << c.path;
}

TEST(ParseFilename, DecodesTheFields) {
  const auto desc = parse_filename("some/dir/" + name_of("1700000000", "123", "01"));
  ASSERT_TRUE(desc) << desc.error();
  // The sub-second digits are kept as a plain number, and date and time are in UTC: second
  // 1700000000 is 22:13:20 on that day.
  EXPECT_EQ(*desc, (OrvinDataDesc{1700000000, 123, 1, "14.11.2023", "22:13:20"}));

  const auto epoch = parse_filename(name_of("0000000000", "000", "06"));
  ASSERT_TRUE(epoch) << epoch.error();
  EXPECT_EQ(*epoch, (OrvinDataDesc{0, 0, 6, "01.01.1970", "00:00:00"}));

  // A leading plus counts as part of a number, in each of the three fields, and takes up one of
  // the field's places: "+05" is 5. A minus is refused, as the failure cases show.
  const auto plus = parse_filename(name_of("+000000042", "+05", "+2"));
  ASSERT_TRUE(plus) << plus.error();
  EXPECT_EQ(*plus, (OrvinDataDesc{42, 5, 2, "01.01.1970", "00:00:42"}));
}

TEST(ParseFilename, IgnoresTheUnexaminedBytes) {
  // Bytes 10, 14-21 and 24-31 may hold anything but a separator.
  const auto plain = parse_filename("1700000000_123!@#$%^&*01|BCDEF\xC3\xA9");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->data_type, 1);
  EXPECT_EQ(plain->timestamp_mks, 123U);
}

TEST(ParseFilename, MultiByteCharacterCutByAFieldBoundary) {
  // "\xC3\xA9" fills bytes 10-11, so the sub-second field starts inside it.
  const std::string name =
      "1700000000\xC3\xA9"
      "23xxxxxxxx01xxxxxxxx";
  // Guards the test itself: at any other length the name would fail as an unsupported file before
  // its digits were looked at. Here the sub-second field is bytes 11 to 13, which hold A9, '2' and
  // '3'.
  ASSERT_EQ(name.size(), 32U);
  EXPECT_EQ(parse_filename(name).error(),
            "Error parsing filename " + name +
                ":: expected digits in timestamp mks part (invalid digit found in string)");
}

TEST(ParseFilename, FailuresInTestOrder) {
  // A valid name from which the length cases are made. Replacing its first character with one of
  // two bytes keeps 32 characters but gives 33 bytes, and the length counts bytes.
  const std::string good = name_of("1700000000", "123", "01");
  const std::string bad_digit = "invalid digit found in string)";
  const std::string types =
      " parser supports data types: .data01.orvin01(02), data02.orvin01(02), data06.orvin01(02)";
  // Each text is "Error parsing filename {path}:" and what follows.
  const struct {
    std::string path;
    // The sub-second texts begin with a colon of their own, so the whole message has two in a row
    // there.
    std::string after_prefix;
  } cases[] = {
      {"", " unsupported file"},
      {"dir/", " unsupported file"},
      {"a/" + good.substr(1), " unsupported file"},
      {good + "x", " unsupported file"},
      {"\xC3\xA9" + good.substr(1), " unsupported file"},  // 32 characters, 33 bytes
      // Seconds are tested first, then the type digits, the type, the sub-second part.
      {name_of("170000000x", "12x", "03"), " expected digits in timestamp sec part (" + bad_digit},
      {name_of("-700000000", "123", "02"), " expected digits in timestamp sec part (" + bad_digit},
      // Bad seconds and bad type digits at once: the seconds are named.
      {name_of("170000000x", "123", "1a"), " expected digits in timestamp sec part (" + bad_digit},
      {name_of("1700000000", "12x", "1a"), " expected digits in data type part (" + bad_digit},
      {name_of("1700000000", "12x", " 1"), " expected digits in data type part (" + bad_digit},
      {name_of("1700000000", "12x", "03"), types},
      {name_of("1700000000", "12x", "00"), types},
      {name_of("1700000000", "12x", "06"), ": expected digits in timestamp mks part (" + bad_digit},
      {name_of("1700000000", "-12", "02"), ": expected digits in timestamp mks part (" + bad_digit},
  };
  for (const auto& c : cases) {
    const auto desc = parse_filename(c.path);
    ASSERT_FALSE(desc) << c.path;
    EXPECT_EQ(desc.error(), "Error parsing filename " + c.path + ":" + c.after_prefix);
  }
}

class ReadData : public testing::Test {
 protected:
  // Writes a file into the test's own directory and gives its full path. The content is a view
  // with a length, so zero bytes in it are kept.
  std::string make(std::string_view name, std::string_view content) {
    const auto path = dir_ / name;
    orvin_test::write_file(path, content);
    return path.string();
  }
  orvin_test::ScratchDir dir_;
};

TEST_F(ReadData, LinesByDataType) {
  using orvin_test::bytes;
  // Numbers are stored with the low byte first: "34 12" is 0x1234, or 4660. Types 01 and 06 hold
  // six floats in 24 bytes, type 02 six unsigned 16-bit numbers in 12, and bytes after those are
  // ignored. Floats are written with the fewest digits that identify them and without an exponent.
  // The sub-second number has at least two digits: 005 gives "05", 050 gives "50".
  const struct {
    std::string name;
    std::string content;
    std::string line;
  } cases[] = {
      {name_of("1700000000", "005", "02"), bytes("01 00 02 00 03 00 04 00 05 00 06 00"),
       "1700000000;14.11.2023 22:13:20.05;1;2;3;4;5;6"},
      {name_of("1700000000", "123", "02"), bytes("ff ff 00 00 00 01 34 12 00 80 ff 7f") + "trailing bytes",
       "1700000000;14.11.2023 22:13:20.123;65535;0;256;4660;32768;32767"},
      {name_of("0000000001", "000", "01"),
       bytes("00 00 c0 3f  00 00 80 3f  00 00 00 80  00 00 c0 7f  00 00 80 ff  01 00 00 00"),
       "1;01.01.1970 00:00:01.00;1.5;1;-0;NaN;-inf;0.000000000000000000000000000000000000000000001"},
      {name_of("0000000042", "050", "06"),
       bytes("cd cc cc 3d  33 93 88 c3  a3 79 eb 4c  ff ff 7f 7f  00 00 80 7f  ab aa aa 3e  de ad be ef"),
       "42;01.01.1970 00:00:42.50;0.1;-273.15;123456790;340282350000000000000000000000000000000;inf;"
       "0.33333334"},
  };
  for (const auto& c : cases) {
    const auto line = read_data(make(c.name, c.content));
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, c.line);
  }
}

TEST_F(ReadData, ShortFilesAreRefusedWhole) {
  const std::string float_short =
      "Error parsing file: failed parsing float32 data: failed to fill whole buffer";
  const std::string uint_short =
      "Error parsing file: failed parsing uint16 data: failed to fill whole buffer";
  // Sizes 23 and 11 are one byte short of the payload. Size 12 would be enough for type 02 but not
  // for the floats of type 06, so the type read from the name has to set the limit.
  const struct {
    std::string type;
    std::size_t size;
    std::string text;
  } cases[] = {
      {"01", 0, float_short}, {"01", 23, float_short}, {"06", 12, float_short},
      {"02", 0, uint_short},  {"02", 11, uint_short},
  };
  for (const auto& c : cases) {
    const auto line = read_data(make(name_of("1700000000", "005", c.type), std::string(c.size, '\0')));
    ASSERT_FALSE(line) << c.type << " " << c.size;
    EXPECT_EQ(line.error(), c.text);
  }
  // Exactly the payload size is enough, which fixes the other side of the limit.
  EXPECT_TRUE(read_data(make(name_of("1700000000", "005", "01"), std::string(24, '\0'))));
  EXPECT_TRUE(read_data(make(name_of("1700000000", "005", "02"), std::string(12, '\0'))));
}

TEST_F(ReadData, OpenAndReadFailuresNameThePath) {
  const std::string missing = (dir_ / name_of("1700000000", "005", "02")).string();
  EXPECT_EQ(read_data(missing).error(),
            "Error opening data file " + missing + ": No such file or directory (os error 2)");

  // A directory can be opened for reading, and only the read fails. That is why this text says
  // "reading" where the missing file says "opening".
  const std::string folder = (dir_ / name_of("1700000000", "005", "01")).string();
  std::filesystem::create_directory(folder);
  EXPECT_EQ(read_data(folder).error(),
            "Error reading data file " + folder + ": Is a directory (os error 21)");

  // A bad name is reported by its name, whether or not the file exists.
  EXPECT_EQ(read_data((dir_ / "missing").string()).error(),
            "Error parsing filename " + (dir_ / "missing").string() + ": unsupported file");
}

TEST_F(ReadData, ReadsOnlyThePayloadOfAHugeFile) {
  const std::string path =
      make(name_of("1700000000", "005", "02"), orvin_test::bytes("07 00 08 00 09 00 0a 00 0b 00 0c 00"));
  // 64 GiB of holes behind the payload: reading it whole would not fit.
  ASSERT_EQ(::truncate(path.c_str(), 64LL << 30), 0);
  // The line is made of the first 12 bytes alone, so the size of the file must not matter to it.
  const auto line = read_data(path);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, "1700000000;14.11.2023 22:13:20.05;7;8;9;10;11;12");
}

TEST_F(ReadData, FifoDoesNotBlock) {
  const std::string path = (dir_ / name_of("1700000000", "005", "02")).string();
  // Nobody writes to this pipe, so an ordinary open for reading would wait forever. The expected
  // text is that of a file with too few bytes: the open returns, and the read finds nothing.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(read_data(path).error(),
            "Error parsing file: failed parsing uint16 data: failed to fill whole buffer");
}

TEST_F(ReadData, AppendAtDirectoryLeavesBufferOnFailureAndGivesWhatFailed) {
  make(name_of("1700000000", "005", "02"), orvin_test::bytes("01 00 02 00 03 00 04 00 05 00 06 00"));
  make(name_of("1700000001", "005", "02"), "short");
  std::filesystem::create_directory(dir_ / name_of("1700000002", "005", "01"));
  const int dir_fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  // The buffer already has content, so the checks show that a line is added behind it and that no
  // line feed is written after the line.
  std::string out = "kept\n";
  const std::string good = name_of("1700000000", "005", "02");
  // The name is opened relative to the directory, while the last argument serves only for
  // messages. No folder "shown" was made here, so opening that path instead would fail.
  ASSERT_TRUE(append_data_line_at(out, dir_fd, good.c_str(), "shown/" + good));
  const std::string kept = "kept\n1700000000;14.11.2023 22:13:20.05;1;2;3;4;5;6";
  EXPECT_EQ(out, kept);

  // The failure names the path as shown, the cause, and the errno of a
  // failed call; its text is that of read_data.
  using Cause = DecodeFailure::Cause;
  // Each entry fails at another step. The error number is set only where a system call failed, the
  // data type only once the name was decoded, and the path is filled in by the loop.
  const struct {
    std::string name;
    DecodeFailure failure;
  } cases[] = {
      {name_of("1700000001", "005", "02"), {Cause::too_short, "", 0, IntParseError::empty, 2}},
      {name_of("1700000003", "005", "06"), {Cause::open, "", ENOENT, IntParseError::empty, 6}},
      {name_of("1700000002", "005", "01"), {Cause::read, "", EISDIR, IntParseError::empty, 1}},
      {name_of("170000000x", "005", "01"), {Cause::name_seconds, "", 0, IntParseError::invalid_digit, 0}},
      {"short_name", {Cause::name_length, "", 0, IntParseError::empty, 0}},
  };
  // Taken by value, as the loop writes the path into its copy and the table is const.
  for (auto c : cases) {
    c.failure.path = "shown/" + c.name;
    const auto failed = append_data_line_at(out, dir_fd, c.name.c_str(), c.failure.path);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), c.failure) << c.name;
    EXPECT_EQ(out, kept) << c.name;
    const auto by_path = read_data((dir_ / c.name).string());
    ASSERT_FALSE(by_path) << c.name;
    // The same file reached by its full path must give the same failure except for the path shown,
    // so only that field is exchanged before the texts are compared.
    DecodeFailure at_path = c.failure;
    at_path.path = (dir_ / c.name).string();
    EXPECT_EQ(failure_text(at_path), by_path.error()) << c.name;
  }
  ::close(dir_fd);
}

TEST(DecodeFailure, TextOfEachCause) {
  using Cause = DecodeFailure::Cause;
  // Plain fields, the failure made in the loop: g++ 12 at -O3 wrongly warns
  // that the strings of an array of structs may be used uninitialized.
  const struct {
    // Each cause uses only some of the other fields. The digit causes add the parse error, open
    // and read add the system's text for the error number, and too_short leaves the path out and
    // names float32 for type 6 but uint16 for type 2.
    Cause cause;
    const char* path;
    int errnum;
    IntParseError digits;
    std::uint8_t data_type;
    std::string_view text;
  } cases[] = {
      {Cause::name_length, "d/x", 0, IntParseError::empty, 0, "Error parsing filename d/x: unsupported file"},
      {Cause::name_seconds, "d/x", 0, IntParseError::too_large, 0,
       "Error parsing filename d/x: expected digits in timestamp sec part (number too large to fit in target "
       "type)"},
      {Cause::name_type_digits, "x", 0, IntParseError::empty, 0,
       "Error parsing filename x: expected digits in data type part (cannot parse integer from empty "
       "string)"},
      {Cause::name_type, "x", 0, IntParseError::empty, 0,
       "Error parsing filename x: parser supports data types: .data01.orvin01(02), data02.orvin01(02), "
       "data06.orvin01(02)"},
      {Cause::name_sub_second, "x", 0, IntParseError::invalid_digit, 0,
       "Error parsing filename x:: expected digits in timestamp mks part (invalid digit found in string)"},
      {Cause::open, "d/x", EMFILE, IntParseError::empty, 0,
       "Error opening data file d/x: Too many open files (os error 24)"},
      {Cause::read, "d/x", ENOMEM, IntParseError::empty, 0,
       "Error reading data file d/x: Cannot allocate memory (os error 12)"},
      {Cause::too_short, "d/x", 0, IntParseError::empty, 6,
       "Error parsing file: failed parsing float32 data: failed to fill whole buffer"},
      {Cause::too_short, "d/x", 0, IntParseError::empty, 2,
       "Error parsing file: failed parsing uint16 data: failed to fill whole buffer"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_text(DecodeFailure{c.cause, c.path, c.errnum, c.digits, c.data_type}), c.text);
}

TEST(ReadFailure, TheRuleOfAFileThatFails) {
  using Failed = orvin_sys::ReadOutcome::Failed;
  using Cause = DecodeFailure::Cause;
  // A call that failed decides the cause by itself. Otherwise the size is held against the payload
  // of the type: 12 bytes are enough for type 2 and too short for type 6. No value means that the
  // file can be decoded.
  const struct {
    orvin_sys::ReadOutcome outcome;
    std::uint8_t type;
    std::optional<Cause> cause;
  } cases[] = {
      {{Failed::none, 0, 24}, 1, std::nullopt},     {{Failed::none, 0, 23}, 1, Cause::too_short},
      {{Failed::none, 0, 12}, 2, std::nullopt},     {{Failed::none, 0, 11}, 2, Cause::too_short},
      {{Failed::none, 0, 12}, 6, Cause::too_short}, {{Failed::open, ENOENT, 0}, 2, Cause::open},
      {{Failed::read, EISDIR, 0}, 1, Cause::read},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_failure(c.outcome, c.type), c.cause) << static_cast<int>(c.type) << " " << c.outcome.size;
}

}  // namespace
}  // namespace orvin_data
