/*
 * Checks the order of the default attributes and the level threshold through the real default
 * logger. The fixture saves the installed sink, puts in one that collects lines in memory, and
 * restores the old one after each test.
 */
#include "cmd/app/logger.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "pkg/buildinfo/buildinfo.h"

namespace orvalis::app {
namespace {

// Installs the process logger with a collecting writer; restores afterwards.
class LoggerSetup : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = log::CurrentDefault(); }
  void TearDown() override {
    // The collecting writer holds a pointer to this fixture, so it has to be replaced before the
    // fixture is destroyed.
    log::InstallDefault(previous_);
    LoggingLevel = "info";
  }
  void Install(const std::string& level) {
    LoggingLevel = level;
    log::Sink sink;
    sink.level = log::ParseLevel(LoggingLevel);
    sink.write = [this](std::string_view line) { lines_.emplace_back(line); };
    setDefaultLogger(std::move(sink));
  }
  std::shared_ptr<const log::Sink> previous_;
  std::vector<std::string> lines_;
};

TEST_F(LoggerSetup, EveryRecordCarriesTheDefaultAttributesFirst) {
  Install("info");
  log::Logger().With({{"component", "scheduler"}}).Info("tick", {{"n", 1}});
  ASSERT_EQ(lines_.size(), 1u);
  std::string want = " level=INFO msg=tick pid=" + std::to_string(getpid()) + " user=";
  EXPECT_NE(lines_[0].find(want), std::string::npos) << lines_[0];
  // The closing anchor shows that the logger's attributes, then the call's, come after the
  // defaults.
  std::regex tail(" app=orvalis version=" + std::string(buildinfo::Version) + " component=scheduler n=1$");
  EXPECT_TRUE(std::regex_search(lines_[0], tail)) << lines_[0];
}

TEST_F(LoggerSetup, LevelTextSelectsTheThreshold) {
  Install("warn");
  log::Info("hidden");
  log::Warn("shown");
  // One line from two calls: at "warn" the info record is dropped.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("msg=shown"), std::string::npos);
}

}  // namespace
}  // namespace orvalis::app
