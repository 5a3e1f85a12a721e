// The temporary files of the rewrite: their names, and the clean-up of those
// that a killed run left behind.

#include "store/temporaries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/csv_file.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"
#include "support/store_fixture.hpp"

namespace {

using Lines = std::vector<std::string_view>;

class Temporaries : public testing::Test {
 protected:
  orvin_test::ScratchDir dir_;
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
};

TEST(TempNames, OnlyThisProgramsPattern) {
  const std::string_view csv_names[] = {"orvin01_data_T.csv", "orvin02_data_P.csv"};
  const struct {
    std::string_view name;
    bool temp;
  } cases[] = {
      {".orvin01_data_T.csv.aZ09xy.tmp", true},
      {".orvin02_data_P.csv.ABCDEF.tmp", true},
      {".orvin01_data_P.csv.ABCDEF.tmp", false},  // not a store file's name
      {".orvin01_data_T.csv.aZ09x.tmp", false},
      {".orvin01_data_T.csv.aZ09xyz.tmp", false},
      {".orvin01_data_T.csv.aZ-9xy.tmp", false},
      {"orvin01_data_T.csv.aZ09xy.tmp", false},
      {".orvin01_data_T.csv.aZ09xy.tm", false},
      {".orvin01_data_T.csv_aZ09xy.tmp", false},
      {".orvin01_data_T.csv.aZ09xy.bak", false},  // as long, another suffix
      {".orvin01_data_T.csv.aZ09xy.tmq", false},
      {",orvin01_data_T.csv.aZ09xy.tmp", false},
      {"orvin01_data_T.csv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orvin_store::is_temp_name(c.name, csv_names), c.temp) << c.name;
}

TEST_F(Temporaries, WriteMakesAndRemovesTemporaryOfTheRecognisedName) {
  // The name of the temporary file is recognised by remove_stale_temps: a
  // write whose rename fails (the target is a non-empty folder) shows the
  // temporary file is gone afterwards, and a left one of that shape goes.
  const std::string_view csv_names[] = {"a.csv"};
  orvin_test::write_file(dir_ / "a.csv/inside", "x");
  const auto failure = orvin_store::write_csv_file(path("a.csv").c_str(), Lines{"1"}, 0644);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), "Is a directory (os error 21)");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);

  orvin_test::write_file(dir_ / ".a.csv.Ab12Cd.tmp", "stale");
  orvin_test::write_file(dir_ / ".a.csv.Ab12C.tmp", "other");
  orvin_test::write_file(dir_ / "b.tmp", "other");
  const int folder = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  orvin_store::remove_stale_temps(folder, csv_names);
  ::close(folder);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".a.csv.Ab12Cd.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".a.csv.Ab12C.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "b.tmp"));
}

TEST_F(Temporaries, EveryOneBeingWrittenIsRemovedAtOnceOnAnyThreadAndNoneTwice) {
  // Rows written side by side each have a temporary; an ending signal or a
  // failed print removes them all. A file of the same name made afterwards
  // (by another process, once the name is free) is not removed when the
  // object that made the first one goes.
  const int folder = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::vector<std::optional<orvin_store::TempFile>> temps(orvin_store::max_temps_at_once);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < temps.size(); ++i) {
    threads.emplace_back([&, i] {
      auto made = orvin_store::TempFile::create(folder, orvin_test::numbered("row", i) + ".csv");
      if (made) temps[i].emplace(std::move(*made));
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> names;
  for (const auto& temp : temps) {
    ASSERT_TRUE(temp);
    names.push_back(temp->name());
  }
  // Every slot is in use: one more fails, and makes nothing.
  const auto one_more = orvin_store::TempFile::create(folder, "extra.csv");
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().errnum, EMFILE);
  EXPECT_EQ(orvin_test::names_in(dir_.path()).size(), temps.size());

  orvin_store::remove_temps_being_written();
  EXPECT_TRUE(orvin_test::names_in(dir_.path()).empty());
  orvin_test::write_file(dir_ / names.front(), "another process's");
  temps.clear();
  EXPECT_EQ(orvin_test::names_in(dir_.path()), std::vector<std::string>{names.front()});
  ::close(folder);
}

TEST_F(Temporaries, ASlotGivenBackIsTakenAgain) {
  const int folder = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (std::size_t round = 0; round < 3 * orvin_store::max_temps_at_once; ++round) {
    auto made = orvin_store::TempFile::create(folder, "a.csv");
    ASSERT_TRUE(made) << round;
    if (round % 2 == 0) {
      made->remove();
    } else {
      ASSERT_EQ(::renameat(folder, made->name().c_str(), folder, "a.csv"), 0);
      made->keep();
    }
  }
  EXPECT_EQ(orvin_test::names_in(dir_.path()), std::vector<std::string>{"a.csv"});
  ::close(folder);
}

}  // namespace
