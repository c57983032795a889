// Task frames are allocated plainly while plain allocations land on cache lines, and aligned once
// one does not; every frame must then be freed the way it was allocated, on every path a frame
// takes. This binary replaces the global operator new and delete to tag each block with the kind
// of new that made it, and to put plain blocks off the lines at will.

#include <gtest/gtest.h>

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <cstdlib>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/task.hpp>
#include <new>
#include <thread>
#include <vector>

#include "manual_executor.hpp"

namespace {

constexpr std::size_t kLine = 64;
enum class Kind : std::uint64_t { kPlain = 0x504c41494e, kAligned = 0x414c49474e };

std::atomic<bool> plain_off_line{false};
std::atomic<long> mismatched_frees{0};
// The block that the calling thread's latest new returned.
thread_local void* latest_block = nullptr;

// Each block sits a line into an allocation of its own, with its kind and that allocation's start
// in the 16 bytes before it; a plain block sits 16 bytes further on while `plain_off_line` is set.
void* allocate(std::size_t size, Kind kind) {
  const std::size_t offset = kind == Kind::kPlain && plain_off_line.load() ? 16 : 0;
  void* start = std::aligned_alloc(kLine, (size + 3 * kLine - 1) / kLine * kLine);
  if (start == nullptr) throw std::bad_alloc();
  auto* block = static_cast<std::uint64_t*>(start) + (kLine + offset) / sizeof(std::uint64_t);
  block[-2] = static_cast<std::uint64_t>(kind);
  block[-1] = reinterpret_cast<std::uintptr_t>(start);
  latest_block = block;
  return block;
}

void release(void* memory, Kind kind) noexcept {
  if (memory == nullptr) return;
  auto* block = static_cast<std::uint64_t*>(memory);
  if (block[-2] != static_cast<std::uint64_t>(kind)) mismatched_frees.fetch_add(1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the word holds the allocation's start.
  std::free(reinterpret_cast<void*>(block[-1]));
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size, Kind::kPlain);
}
void operator delete(void* memory) noexcept {
  release(memory, Kind::kPlain);
}
void operator delete(void* memory, std::size_t /*size*/) noexcept {
  release(memory, Kind::kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (static_cast<std::size_t>(alignment) > kLine) throw std::bad_alloc();
  return allocate(size, Kind::kAligned);
}
void operator delete(void* memory, std::align_val_t /*alignment*/) noexcept {
  release(memory, Kind::kAligned);
}
void operator delete(void* memory, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  release(memory, Kind::kAligned);
}

namespace korvo {
namespace {

Task<int> one() {
  co_return 1;
}

Task<void> one_more(std::atomic<int>& ended) {
  ended.fetch_add(co_await one());
}

// Awaits a task of its own, and from a worker spawns one more, whose frame is freed where it ends.
Task<void> worker_side(std::atomic<int>& ended) {
  ended.fetch_add(co_await one());
  spawn(one_more(ended));  // dropping the handle detaches the task
}

// Whether the frame's allocation (the block its operator new took, when the caller made `task`)
// starts on a line and holds the frame's header in that line.
bool starts_on_line(Task<int> task) {
  const auto block = reinterpret_cast<std::uintptr_t>(latest_block);
  auto handle = task.release();
  const auto header =
      reinterpret_cast<std::uintptr_t>(&detail::FrameHeader::of_frame(handle.address()));
  detail::destroy_frame(handle);
  return block % kLine == 0 && header - block < kLine;
}

// Spawns `tasks` from the driving thread, so that their frames come back to it in batches, and
// waits until they and the tasks they spawn have ended.
void run_spawned(std::vector<Task<void>> tasks, std::atomic<int>& ended) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  const int expected = ended.load() + 2 * static_cast<int>(tasks.size());
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    for (Task<void>& task : tasks) handles.push_back(spawn(std::move(task)));
    co_await join_all(std::move(handles));
  };
  (*runtime)->block_on(top());
  while (ended.load() < expected) std::this_thread::yield();
}

TEST(FrameAllocation, EveryFrameIsFreedTheWayItWasAllocated) {
  constexpr int kTasks = 2000;
  std::atomic<int> ended{0};
  testing::ManualExecutor executor;

  // Plain blocks on lines: frames stay plain.
  EXPECT_TRUE(starts_on_line(one()));
  EXPECT_EQ(testing::Started<int>(executor, one()).result(), 1);
  std::vector<Task<void>> plain_frames;
  for (int i = 0; i < kTasks; ++i) plain_frames.push_back(worker_side(ended));
  run_spawned(std::move(plain_frames), ended);
  // Made now, started after the switch below, so that batches mix both kinds.
  std::vector<Task<void>> mixed;
  for (int i = 0; i < kTasks; ++i) mixed.push_back(worker_side(ended));

  // Plain blocks off the lines: the next frame rejects its plain block, and frames go aligned.
  plain_off_line = true;
  EXPECT_TRUE(starts_on_line(one()));
  EXPECT_EQ(testing::Started<int>(executor, one()).result(), 1);
  for (int i = 0; i < kTasks; ++i) mixed.push_back(worker_side(ended));
  run_spawned(std::move(mixed), ended);

  EXPECT_EQ(ended.load(), 6 * kTasks);
  EXPECT_EQ(mismatched_frees.load(), 0);
}

}  // namespace
}  // namespace korvo
