#include "progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait_until.hpp"

namespace cachedrill {
namespace {

using korvo::testing::wait_until;

// What the line wrote, readable from the test's thread while the redrawing one writes.
class Screen {
 public:
  void write(std::string_view text) {
    const std::scoped_lock lock(mutex_);
    texts_.emplace_back(text);
  }
  bool saw(const std::string& text) {
    const std::scoped_lock lock(mutex_);
    return std::ranges::find(texts_, text) != texts_.end();
  }
  std::vector<std::string> texts() {
    const std::scoped_lock lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Drawn at once when shown, redrawn with the count that other threads raise meanwhile, erased at
// the end: the erasure is the last thing written.
TEST(ProgressLine, RedrawsTheCountOfOtherThreadsUntilErased) {
  Screen screen;
  {
    ProgressLine progress([&](std::string_view text) { screen.write(text); },
                          std::chrono::milliseconds(1));
    CountedOperations::done = 12345;
    progress.show("Read pk", 40);
    EXPECT_EQ(screen.texts().front(), "\rRead pk: 0/40\x1b[K");
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([] {
        for (int i = 0; i < 10; ++i) CountedOperations::operation_done();
      });
    }
    tasks.clear();
    EXPECT_TRUE(wait_until([&] { return screen.saw("\rRead pk: 40/40\x1b[K"); }));
    progress.erase();
    progress.erase();
  }
  // The redrawing thread has been joined: nothing came after the one erasure.
  const std::vector<std::string> texts = screen.texts();
  EXPECT_EQ(texts.back(), "\r\x1b[K");
  EXPECT_NE(texts[texts.size() - 2], "\r\x1b[K") << "a second erase wrote again";
}

}  // namespace
}  // namespace cachedrill
