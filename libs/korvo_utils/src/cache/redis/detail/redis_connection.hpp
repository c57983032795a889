#pragma once
// One connection to one Redis server, shared by any number of tasks on any threads.
//
// Contract:
// - `connect` opens the socket (TCP, or a Unix socket when the endpoint names one) on the runtime's
//   I/O thread, sends AUTH (with the user, when the URL names one) when there is a password, and
//   SELECTs the database. It completes with the connection, or with a `CacheError` that says what
//   failed (refused, credentials refused, database refused, no answer), within the timeout.
// - `co_await connection.execute(args, stop)` sends one command (`args`, its name first; binary
//   safe) and yields its reply. `args` and the bytes they view must stay valid until the `co_await`
//   completes. A server's error reply throws `CacheFailure` naming the server's text; any other
//   reply is returned as it came, for the caller to check its kind.
// - Pipelining: a request pushes its record onto one of the connection's submission stacks
//   (lock-free; each thread keeps to one) and suspends. The I/O thread takes the stacks whole,
//   encodes what it lets in into one buffer and writes it in one go while no write is in flight;
//   replies are read in chunks of up to 64 KiB and matched to the requests in order. A submitter
//   wakes the I/O thread (one post) only when nothing there is already due to look at the stacks:
//   one post per idle spell, not per request. At most `kMaxInFlight` requests are written and
//   unanswered, and one write carries about `kMaxWriteBytes` at most; requests beyond that wait as
//   their small records, those of one thread in the order it submitted them: their commands are
//   encoded only when their turn to be written comes.
// - A request completes by posting its task to the executor it suspended on, never inline; the
//   requests one read answers are posted to each executor in one step (`Executor::post_all`).
// - Cost: one allocation per request (its record, which the reply is read into; a bulk reply's
//   bytes are a second one when they do not fit a short string), no lock, no system call or timer
//   operation of its own.
// - Deadline: a request that has no reply `timeout` after it was made fails with `CacheFailure`
//   ("no reply ... within"). A reply that comes later is read and dropped, so later requests still
//   get their own. One timer per connection, armed for the oldest request.
// - A connection that breaks (the server closes, dies, sends what is not the protocol, or a reply
//   no request asked for, whole or begun) fails every request written or queued with
//   `ConnectionFailure` (connection_failure.hpp). The next request connects again (handshake
//   included); if that fails, the requests queued meanwhile fail with the reason, and so does
//   every request submitted while the connection backs off: each failed attempt in a row doubles
//   the wait before the next (from 10 ms, jittered, up to the timeout or 2 s), so that a server
//   that is gone gets a few attempts per connection, not one per batch of requests.
// - Cancellation through `stop`: a stop already requested throws `OperationCancelled` without
//   sending anything. A stop requested while the request waits to be written withdraws it; one
//   requested after it was written leaves the reply to be dropped when it comes. Either way the
//   task is posted to its executor, from the thread that requested the stop, and its `co_await`
//   throws `OperationCancelled`. A request that completed first completes as it did.
// - Abandonment (destroying the frame of a coroutine suspended in `co_await execute(...)`) is sound
//   only where nothing else can resume that coroutine meanwhile: on a single-threaded executor,
//   from its own thread between steps. A request not yet written is withdrawn; one written has its
//   reply dropped; one already completed or cancelled is freed when its executor runs it, without
//   resuming anything. The abandoning frame may wait for the I/O thread to finish encoding or
//   posting the batch the request is in. On the worker pool, cancel through the stop token instead.
// - Destroying the connection closes it on the I/O thread; no request may be pending then (each one
//   holds, through its caller, a handle of the cache that owns the connection). It may be destroyed
//   on any thread, also after the runtime has stopped its I/O thread: the parts the I/O thread uses
//   live until its pending operations are run or, at the I/O context's end, destroyed.

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <korvo/cache/cache_error.hpp>
#include <korvo/cache/redis/detail/reply.hpp>
#include <korvo/cache/redis/redis_url.hpp>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/task.hpp>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <utility>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace korvo::redis::detail {

class ConnectionCore;
struct Request;

class RedisConnection {
 public:
  static constexpr std::size_t kMaxInFlight = 4096;
  static constexpr std::size_t kMaxWriteBytes = std::size_t{1} << 20;

  class [[nodiscard]] Execution;

  // `endpoint` and `credentials` (its user, password and database) must outlive the `co_await`.
  // Awaited outside a runtime it throws std::logic_error.
  static Task<std::expected<std::unique_ptr<RedisConnection>, CacheError>> connect(
      const Endpoint& endpoint, const RedisUrl& credentials, std::chrono::seconds timeout);
  // The connection without connecting yet: its first request connects it. Called outside a
  // runtime's tasks it throws std::logic_error.
  static std::unique_ptr<RedisConnection> open(const Endpoint& endpoint,
                                               const RedisUrl& credentials,
                                               std::chrono::seconds timeout);

  RedisConnection(std::shared_ptr<boost::asio::io_context> context,
                  std::shared_ptr<ConnectionCore> core) noexcept;
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  Execution execute(std::span<const std::string_view> args, std::stop_token stop = {}) noexcept;
  // The same, after `ASKING`: the two go out together, with nothing of another request between.
  Execution execute_asking(std::span<const std::string_view> args,
                           std::stop_token stop = {}) noexcept;
  // What an `Execution` is made over, for an awaiter that makes one in place of its own.
  ConnectionCore& core() noexcept { return *core_; }

 private:
  // Declared first, so that it goes last: the core's socket and timer need the context.
  std::shared_ptr<boost::asio::io_context> context_;
  std::shared_ptr<ConnectionCore> core_;
};

// The out-of-line steps of `Execution`.
// Queues a request and stores its record in `slot` before any other thread can see it; false when
// the stop came first and the caller should go on without suspending.
bool submit_request(ConnectionCore& core, std::coroutine_handle<> waiter,
                    std::span<const std::string_view> args, bool asking,
                    const std::stop_token& stop, Request*& slot);
// Takes the outcome of a request that resumed its waiter; returns the reply or throws.
Reply finish_request(Request* request);
void abandon_request(Request& request) noexcept;

class [[nodiscard]] RedisConnection::Execution {
 public:
  Execution(ConnectionCore& core, std::span<const std::string_view> args, std::stop_token stop,
            bool asking = false) noexcept
      : core_(core), args_(args), stop_(std::move(stop)), asking_(asking) {}
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;
  ~Execution() {
    if (request_ != nullptr) abandon_request(*request_);
  }

  bool await_ready() noexcept {
    cancelled_ = stop_.stop_requested();
    return cancelled_;
  }
  bool await_suspend(std::coroutine_handle<> waiter) {
    if (submit_request(core_, waiter, args_, asking_, stop_, request_)) return true;
    cancelled_ = true;
    return false;
  }
  Reply await_resume() {
    if (cancelled_) throw OperationCancelled();
    return finish_request(std::exchange(request_, nullptr));
  }

 private:
  ConnectionCore& core_;
  std::span<const std::string_view> args_;
  std::stop_token stop_;
  Request* request_ = nullptr;
  bool asking_;
  bool cancelled_ = false;
};

inline RedisConnection::Execution RedisConnection::execute(std::span<const std::string_view> args,
                                                           std::stop_token stop) noexcept {
  return Execution(*core_, args, std::move(stop));
}

inline RedisConnection::Execution RedisConnection::execute_asking(
    std::span<const std::string_view> args, std::stop_token stop) noexcept {
  return Execution(*core_, args, std::move(stop), true);
}

}  // namespace korvo::redis::detail
