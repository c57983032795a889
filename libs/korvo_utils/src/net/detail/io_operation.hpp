#pragma once
// One Boost.Asio operation run for a waiting task: started on the I/O thread, cancellable through a
// `std::stop_token`, and safe to abandon.
//
// Asio objects (sockets, acceptors, signal sets) are not safe to touch from two threads at once, so
// every call on them happens on the I/O thread: the operation's start is posted there, and so is a
// stop, which the I/O thread turns into a per-operation cancellation of that one operation (a write
// in flight beside a cancelled read goes on). The record below is shared by the waiting awaiter,
// the operation's completion handler and every posted step, so that none of them outlives what it
// touches. Its `finished_` flag is read and written on the I/O thread only:
// - the stop callback is registered only once the start has been posted, and the I/O context runs
//   what is posted to it in order, so a stop's cancellation reaches the I/O thread after the start,
//   however early the stop came (even while that thread was busy and had not run the start yet):
//   it finds the operation started, and cancels it;
// - a stop that comes after the operation has completed finds the record finished and does
//   nothing, so it can never cancel the next operation of the same object; one that comes while
//   the completion is on its way cancels nothing either, and the result stands;
// - the completion and the end of `await_suspend` race through one atomic word (`waiter_`): a
//   completion that comes first lets `await_suspend` go on at once; one that comes after posts the
//   waiter to the executor it was suspended on;
// - an awaiter destroyed while its task is suspended (an abandoned task) takes the word from the
//   completion and stops the operation, which then completes without posting anything; if the
//   completion took the word first, the abandonment waits until its post is made (a few
//   instructions on the I/O thread), and the node, run by its executor, only drops the record
//   instead of resuming a coroutine that is gone. Either way nothing is posted to the executor
//   once the abandonment has returned: abandoning happens between the steps of a single-threaded
//   executor, which may end (`block_on` returns) as soon as what was posted to it has run.

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <coroutine>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/executor.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <tuple>
#include <utility>

namespace korvo::net::detail {

class OperationRecord : public std::enable_shared_from_this<OperationRecord> {
 public:
  explicit OperationRecord(boost::asio::io_context& io) noexcept : io_(io) {}
  OperationRecord(const OperationRecord&) = delete;
  OperationRecord& operator=(const OperationRecord&) = delete;
  ~OperationRecord() = default;

  boost::asio::io_context& io() const noexcept { return io_; }

  // Waiter side. `arm` records where to resume before the start is posted; `settle_suspend` is the
  // last touch of `await_suspend` and says whether the waiter stays suspended.
  void arm(std::coroutine_handle<> waiter) noexcept;
  bool settle_suspend() noexcept;
  // Posts the stop of the operation to the I/O thread; from any thread, any number of times, while
  // the awaiter holds the context.
  void request_stop() noexcept;
  // The waiter is gone: never resume it, and stop the operation.
  void abandon() noexcept;

  // I/O thread: ends the operation once its result is stored.
  void finish() noexcept;
  boost::asio::cancellation_slot slot() noexcept { return signal_.slot(); }

 private:
  static void run_waiter(ScheduleNode& node) noexcept;
  void stop_on_io() noexcept;

  // The waiter's run-queue node, which finds its record again when its executor runs it.
  struct WaiterNode : ScheduleNode {
    OperationRecord* record = nullptr;
  };

  boost::asio::io_context& io_;
  WaiterNode node_;
  Executor* home_ = nullptr;
  boost::asio::cancellation_signal signal_;
  // The record's own hold on itself while its waiter's node is queued on the home executor.
  std::shared_ptr<OperationRecord> queued_;
  bool finished_ = false;  // I/O thread only
  // Who resumes the waiter: see the top of this file.
  enum Waiter : unsigned char {
    kArming,
    kCompletedFirst,
    kSuspended,
    kPosting,
    kPosted,
    kAbandoned
  };
  std::atomic<Waiter> waiter_{kArming};
  bool abandoned_ = false;  // set before the node can run, which is on the abandoning thread
};

// The record of an operation that `start` begins and whose handler takes `Args...` (an error code
// first). It keeps `start`, and with it what `start` captured (the socket's state), for as long as
// the operation may run: Asio needs its objects alive until the handler has been called.
template <class Start, class... Args>
class ResultRecord : public OperationRecord {
 public:
  ResultRecord(boost::asio::io_context& io, Start start)
      : OperationRecord(io), start_(std::move(start)) {}

  // The completion handler that the start hands to Asio: it carries the record's cancellation
  // slot, so that a stop cancels this one operation, and stores the arguments before finishing.
  class Handler {
   public:
    using cancellation_slot_type = boost::asio::cancellation_slot;

    explicit Handler(std::shared_ptr<ResultRecord> record) noexcept : record_(std::move(record)) {}
    cancellation_slot_type get_cancellation_slot() const noexcept { return record_->slot(); }
    void operator()(Args... args) {
      record_->result.emplace(std::move(args)...);
      record_->finish();
    }

   private:
    std::shared_ptr<ResultRecord> record_;
  };

  // I/O thread.
  void start(std::shared_ptr<ResultRecord> self) { start_(Handler(std::move(self))); }

  std::optional<std::tuple<Args...>>
      result;  // set on the I/O thread, read after the waiter resumed

 private:
  Start start_;
};

// Awaits the operation that `start(handler)` begins on the I/O thread. Yields the handler's
// arguments; throws `OperationCancelled` when `stop` ended the wait before the operation could
// complete (a stop that loses the race to the completion changes nothing: the result is yielded).
template <class Start, class... Args>
class OperationWait {
 public:
  using Record = ResultRecord<Start, Args...>;

  OperationWait(std::shared_ptr<boost::asio::io_context> io, Start start, std::stop_token stop)
      : io_(std::move(io)),
        record_(std::make_shared<Record>(*io_, std::move(start))),
        stop_(std::move(stop)) {}
  OperationWait(const OperationWait&) = delete;
  OperationWait& operator=(const OperationWait&) = delete;
  ~OperationWait() {
    if (suspended_) {
      on_stop_.reset();
      record_->abandon();
    }
  }

  bool await_ready() const {
    if (stop_.stop_requested()) throw OperationCancelled();
    return false;
  }

  bool await_suspend(std::coroutine_handle<> waiter) {
    record_->arm(waiter);
    boost::asio::post(record_->io(), [record = record_]() mutable {
      Record& started = *record;
      started.start(std::move(record));
    });
    // After the start is posted (see the top of this file); a stop already requested by now runs
    // the callback here.
    if (stop_.stop_possible()) on_stop_.emplace(stop_, Stop{record_.get()});
    suspended_ = true;
    Record* const record = record_.get();
    if (record->settle_suspend()) return true;
    suspended_ = false;
    return false;
  }

  std::tuple<Args...> await_resume() {
    suspended_ = false;
    on_stop_.reset();
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a finished record holds its result.
    std::tuple<Args...> result = std::move(*record_->result);
    if (std::get<0>(result) == boost::asio::error::operation_aborted) throw OperationCancelled();
    return result;
  }

 private:
  // Runs on the thread that requests the stop; `~stop_callback` waits for it before the record can
  // go, and it only posts.
  struct Stop {
    OperationRecord* record;
    void operator()() const noexcept { record->request_stop(); }
  };

  // Held while the awaiter lives, which its stop callback and its abandonment post into, even when
  // the runtime has gone meanwhile; never by the record, which a pending handler in the context
  // holds.
  std::shared_ptr<boost::asio::io_context> io_;
  std::shared_ptr<Record> record_;
  std::stop_token stop_;
  std::optional<std::stop_callback<Stop>> on_stop_;
  // Set while the waiter may be suspended: written by the waiting coroutine only, never after the
  // completion may have resumed it elsewhere, except through `await_resume` on that thread.
  bool suspended_ = false;
};

// `co_await perform<error_code, T...>(io, start, stop)`: see `OperationWait`. Name `start` before
// the `co_await` (g++ 12 destroys a lambda built inside one twice).
template <class... Args, class Start>
OperationWait<Start, Args...> perform(std::shared_ptr<boost::asio::io_context> io, Start start,
                                      std::stop_token stop) {
  return OperationWait<Start, Args...>(std::move(io), std::move(start), std::move(stop));
}

}  // namespace korvo::net::detail
