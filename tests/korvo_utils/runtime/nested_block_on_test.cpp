#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wait_until.hpp"

namespace korvo {
namespace {

Task<void> nothing() {
  co_return;
}

// Needs a free worker: the spawned task must run before the join completes.
Task<void> spawn_and_join() {
  std::vector<JoinHandle<>> handles;
  handles.push_back(spawn(nothing()));
  co_await join_all(std::move(handles));
}

// What a `block_on` inside a task threw, or what it did instead.
std::string nested_block_on(Runtime& runtime) {
  try {
    runtime.block_on(spawn_and_join());
  } catch (const std::logic_error& error) {
    return error.what();
  }
  return "returned";
}

// Inside the top task of another `block_on`, on the thread that drives it.
std::string on_the_driving_thread(Runtime& runtime) {
  auto top = [&]() -> Task<std::string> { co_return nested_block_on(runtime); };
  return runtime.block_on(top());
}

// Inside a spawned task, on the one worker, which the nested call's own spawn needs.
std::string on_a_worker(Runtime& runtime) {
  std::string result;
  auto spawned = [&]() -> Task<void> {
    result = nested_block_on(runtime);
    co_return;
  };
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    handles.push_back(spawn(spawned()));
    co_await join_all(std::move(handles));
  };
  runtime.block_on(top());
  return result;
}

// A `block_on` inside a task blocks a thread that its task may need (the one worker, or the driver
// that the outer task resumes on), so it throws instead of risking a wait for ever. A scenario that
// does not return fails the whole binary, since nothing can unwind the stuck thread.
TEST(BlockOn, InsideATaskThrows) {
  for (auto* scenario : {&on_the_driving_thread, &on_a_worker}) {
    auto runtime = Runtime::build(1);
    ASSERT_TRUE(runtime.has_value());
    std::string result;
    std::atomic<bool> returned{false};
    std::thread driver([&] {
      result = scenario(**runtime);
      returned = true;
    });
    if (!testing::wait_until([&] { return returned.load(); })) {
      std::fputs("a block_on inside a task did not return\n", stderr);
      std::abort();
    }
    driver.join();
    EXPECT_NE(result.find("korvo::block_on"), std::string::npos) << result;
  }
}

}  // namespace
}  // namespace korvo
