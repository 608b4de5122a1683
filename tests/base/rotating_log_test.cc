// The log of a Windows service, rotated by size: every text lands whole in
// one file, in order, and nothing is lost when the log is rotated or cannot
// be. Runs on Linux and, cross-built, under Wine.
#include "base/rotating_log.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ferrowyn {
namespace {

namespace fs = std::filesystem;

using Folder = ferrowyn::testing::TempDir;

std::optional<std::string> contentOf(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RotatingLog, RotatesBeforeTheTextThatWouldPassTheLimit) {
  struct Case {
    const char* name;
    uint64_t limit;
    std::string existing;  // the log before the run (empty: no file)
    std::vector<std::string> writes;
    std::string current;
    std::optional<std::string> rotated;
  };
  const std::vector<Case> cases = {
      {"under the limit", 100, "", {"a\n", "b\n", "c\n"}, "a\nb\nc\n", std::nullopt},
      {"exactly at the limit, then past it", 10, "", {"1234\n", "5678\n", "abcd\n"}, "abcd\n", "1234\n5678\n"},
      // A text larger than the limit gets a file of its own, and the next
      // rotation replaces the rotated file.
      {"a line larger than the limit", 4, "", {"ab\n", "0123456789\n", "cd\n"}, "cd\n", "0123456789\n"},
      {"an existing log counts", 10, "xxxxxxxx\n", {"yy\n"}, "yy\n", "xxxxxxxx\n"},
      {"an existing log is appended to", 100, "old\n", {"new\n"}, "old\nnew\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder dir;
    const fs::path path = dir.dir() / "svc.log";
    if (!c.existing.empty()) std::ofstream(path, std::ios::binary) << c.existing;
    {
      RotatingLog log(path, c.limit, openForAppending);
      for (const auto& w : c.writes) log.write(w);
      // Each write is in the file at once, not at the end.
      EXPECT_EQ(contentOf(path), c.current);
      EXPECT_EQ(log.rotatedPath(), dir.dir() / "svc.log.1");
    }
    EXPECT_EQ(contentOf(path), c.current);
    EXPECT_EQ(contentOf(dir.dir() / "svc.log.1"), c.rotated);
  }
}

// A rotated file that cannot be replaced (here a folder with something in
// it) leaves the log growing: no line is dropped.
TEST(RotatingLog, KeepsEveryLineWhenItCannotRotate) {
  Folder dir;
  const fs::path path = dir.dir() / "svc.log";
  fs::create_directories(dir.dir() / "svc.log.1" / "in-the-way");
  RotatingLog log(path, 8, openForAppending);
  std::string want;
  for (int i = 0; i < 5; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    log.write(line);
    want += line;
  }
  EXPECT_EQ(contentOf(path), want);
  EXPECT_TRUE(fs::is_directory(dir.dir() / "svc.log.1"));
}

// Writers on several threads (the status lines' writer and errors written
// where they happen): each line whole, each thread's in order, none lost
// across the one rotation.
TEST(RotatingLog, LinesFromSeveralThreadsStayWholeAcrossARotation) {
  Folder dir;
  const fs::path path = dir.dir() / "svc.log";
  constexpr int kThreads = 4, kLines = 200;
  const std::string filler(40, '.');
  const uint64_t lineSize = filler.size() + 8;  // "t" + digit + " " + 3 digits + " " + filler + "\n"
  // Room for a little more than half of everything: exactly one rotation.
  RotatingLog log(path, lineSize * kThreads * kLines * 6 / 10, openForAppending);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%03d", i);
        log.write("t" + std::to_string(t) + " " + number + " " + filler + "\n");
      }
    });
  for (auto& th : threads) th.join();

  const auto rotated = contentOf(dir.dir() / "svc.log.1");
  const auto current = contentOf(path);
  ASSERT_TRUE(rotated && current);
  std::vector<int> next(kThreads, 0);
  for (const std::string* text : {&*rotated, &*current}) {
    ASSERT_TRUE(text->ends_with("\n"));
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      ASSERT_EQ(line.size() + 1, lineSize) << line;
      const int t = line[1] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(std::stoi(line.substr(3, 3)), next[t]) << line;
      next[t] = std::stoi(line.substr(3, 3)) + 1;
      EXPECT_EQ(line.substr(7), filler);
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace ferrowyn
