// Status lines through their writer thread: in order, and a stream that
// stops taking them never holds the one who prints; the lines lost
// meanwhile are reported once output moves again.
#include "base/output.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace ferrowyn {
namespace {

// A stream whose writes block while `gate` is closed.
struct HeldStream {
  std::mutex m;
  std::vector<std::string> written;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<void> firstTaken;  // the writer holds the first line

  void write(std::string_view text) {
    {
      std::lock_guard lock(m);
      if (written.empty()) firstTaken.set_value();
      written.emplace_back(text);
    }
    gate.wait();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m);
    return written;
  }
};

TEST(StatusLines, InOrderThroughTheWriter) {
  std::vector<std::string> written;
  std::vector<std::string> want;
  {
    LineWriter writer([&](std::string_view t) { written.emplace_back(t); });
    for (int i = 0; i < 200; ++i) {
      want.push_back("  line " + std::to_string(i) + "\n");
      writer.print(want.back());
      if (i % 50 == 49) {
        EXPECT_TRUE(writer.drain(std::chrono::seconds(10)));
      }
    }
    EXPECT_TRUE(writer.drain(std::chrono::seconds(10)));
    EXPECT_EQ(written, want);
  }
}

TEST(StatusLines, AStuckStreamNeverHoldsThePrinterAndLossesAreReported) {
  HeldStream stream;
  LineWriter writer([&](std::string_view t) { stream.write(t); }, /*capacity=*/4);
  writer.print("first\n");
  stream.firstTaken.get_future().wait();  // the writer is stuck on it
  for (int i = 0; i < 4; ++i) writer.print("queued " + std::to_string(i) + "\n");
  for (int i = 0; i < 1000; ++i) writer.print("lost\n");  // returns at once: the queue is full
  EXPECT_FALSE(writer.drain(std::chrono::milliseconds(0)));

  stream.open.set_value();  // the reader reads again
  EXPECT_TRUE(writer.drain(std::chrono::seconds(10)));
  writer.print("after\n");
  EXPECT_TRUE(writer.drain(std::chrono::seconds(10)));
  const std::vector<std::string> want = {"first\n",    "queued 0\n", "queued 1\n",          "queued 2\n",
                                         "queued 3\n", droppedLinesLine(1000), "after\n"};
  EXPECT_EQ(stream.lines(), want);
}

}  // namespace
}  // namespace ferrowyn
