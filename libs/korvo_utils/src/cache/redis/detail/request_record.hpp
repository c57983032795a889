#pragma once
// The record of one Redis request, between the task that waits for it and the connection's I/O
// thread. Internal to the connection (redis_connection.cpp); kept apart so that its states, which
// are the heart of cancellation and abandonment, read on their own.
//
// The record lives on the heap, not in the waiting frame: the connection may still hold it (a
// written request waits in line for its reply) after the frame has gone. It has two holders, the
// waiter (until it has taken the outcome, or its executor has run the abandoned record) and the
// connection (until the request has left its lines); the last to let go frees it.
//
// Its stage moves by compare-and-swap only, so that the submitting task, a stop callback on any
// thread, the I/O thread and an abandoning frame agree on who acts, without a lock:
//
//   kNew ──submit──▶ kQueued ──I/O takes it──▶ kWriting ──encoded──▶ kWritten ──reply──▶ kDone
//    │                 │  │                       │                    │  │
//    │ stop            │  └ abandon ▶ kAbandoned  └ stop ▶ kWritingCancelled   └ abandon ▶
//    kAbandoned ▼                 ▼ stop, deadline, failure            (▶ kDone once       ▼ stop,
//    deadline,
//   kDone (not posted) kDone                                 encoded)          failure: kDone
//
// Whoever moves it to kDone writes the outcome, posts the waiter and then sets `posted`; the waiter
// reads the outcome once resumed. While the I/O thread encodes (kWriting, kWritingCancelled) it
// reads the frame's arguments, so an abandoning frame waits for that to end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <korvo/cache/redis/detail/reply.hpp>
#include <korvo/runtime/executor.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace korvo::redis::detail {

class ConnectionCore;

enum class Stage : std::uint8_t {
  kNew,
  kQueued,
  kWriting,
  kWritingCancelled,
  kWritten,
  kDone,
  kAbandoned,
};

// `kBroken`: the connection failed or could not be made; `kFailed`: anything else (a deadline).
enum class Outcome : std::uint8_t { kReply, kFailed, kBroken, kCancelled };

struct Request : ScheduleNode {
  using Clock = std::chrono::steady_clock;

  struct Cancel {
    Request* request;
    void operator()() const noexcept;
  };

  Request(ConnectionCore& owner, std::span<const std::string_view> command, Executor& executor,
          Clock::time_point until) noexcept
      : core(&owner), home(&executor), args(command), deadline(until) {}

  // Moves the stage from `from` to `to`; on failure `from` holds the stage found.
  bool move(Stage& from, Stage to) noexcept {
    return stage.compare_exchange_strong(from, to, std::memory_order_acq_rel,
                                         std::memory_order_acquire);
  }
  // Records the outcome, which this caller won the right to decide, and hands the waiter to its
  // executor. The record stays valid throughout: the caller is a stop callback, which the waiter
  // waits for before it lets go. The I/O thread completes its requests in batches instead
  // (`Completions` in redis_connection.cpp).
  void complete(Outcome result) noexcept {
    outcome = result;
    home->post(*this);
    posted.store(true, std::memory_order_release);
  }
  // Lets go of one hold; the last one frees the record.
  void release() noexcept {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  ConnectionCore* core;
  Executor* home;
  std::span<const std::string_view> args;
  Clock::time_point deadline;
  // The submission stack's link, then the I/O thread's lines (waiting, then written).
  Request* link = nullptr;
  // The I/O thread's batch of completions.
  Request* completed_next = nullptr;
  bool release_after_post = false;
  std::atomic<Stage> stage{Stage::kNew};
  std::atomic<bool> posted{false};
  // Set by an abandoned frame whose request was already posted: its executor frees it unresumed.
  std::atomic<bool> abandoned{false};
  std::atomic<std::uint8_t> holders{2};
  Outcome outcome = Outcome::kReply;
  // Sent after `ASKING` on the same connection; the I/O thread drops that reply and clears it.
  bool asking = false;
  std::string failure;  // the message of `kFailed` and `kBroken`
  Reply reply;          // built by the reader on the I/O thread
  std::optional<std::stop_callback<Cancel>> on_stop;
};

}  // namespace korvo::redis::detail
