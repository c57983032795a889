#include <array>
#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cassert>
#include <functional>
#include <korvo/cache/redis/detail/command.hpp>
#include <korvo/cache/redis/detail/redis_connection.hpp>
#include <korvo/cache/redis/detail/server_error.hpp>
#include <korvo/cache/redis/detail/reply_reader.hpp>
#include <korvo/runtime/async_io.hpp>
#include <korvo/runtime/executor.hpp>
#include <korvo/runtime/io_driver.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace korvo::redis::detail {
namespace {

using Clock = std::chrono::steady_clock;
using Socket = boost::asio::generic::stream_protocol::socket;

// Where a request is, as far as its waiter is concerned. Guarded by the core's mutex.
enum class Stage : std::uint8_t {
  kNew,      // being submitted, not queued yet
  kQueued,   // waiting to be written: in the core's queue, and withdrawable
  kWriting,  // taken by the I/O thread, which is encoding its arguments outside the mutex
  kWritten,  // written, waiting for its reply
  kPosting,  // completed and handed to the I/O thread's batch of posts (see `post_epoch`)
  kDone,     // completed and posted to its executor
};

enum class Outcome : std::uint8_t { kNone, kReply, kFailed, kCancelled };

}  // namespace

class ConnectionCore;

// The record of one request, separate from the waiting frame so that the connection never touches
// a frame that was destroyed. Two holders: the waiter (until it has taken the outcome, or its
// executor has run the abandoned record) and the connection (until the request has left its queue,
// or for a written one, until its reply has been read or the connection has failed). The last to
// let go frees it.
struct Request : ScheduleNode {
  Request(ConnectionCore& owner, std::span<const std::string_view> command, Executor& executor,
          Clock::time_point until) noexcept
      : core(&owner), home(&executor), args(command), deadline(until) {}

  struct Cancel {
    Request* request;
    void operator()() const noexcept;
  };

  ConnectionCore* core;
  Executor* home;
  std::span<const std::string_view> args;
  Clock::time_point deadline;
  // The queue's links while queued, then the written requests' order (I/O thread only).
  Request* prev = nullptr;
  Request* next = nullptr;
  // Links a batch of completions the I/O thread posts outside the mutex.
  Request* next_posted = nullptr;
  std::uint64_t post_epoch = 0;
  // Under the core's mutex.
  Stage stage = Stage::kNew;
  Outcome outcome = Outcome::kNone;
  bool detached = false;          // written, but the waiter no longer takes the reply
  bool cancel_requested = false;  // the stop came while submitting or encoding
  bool encoded = false;           // I/O thread only, while writing
  std::atomic<bool> abandoned{false};
  std::atomic<std::uint8_t> holders{2};
  std::string failure;  // the message of `kFailed`
  Reply reply;          // built by the reader on the I/O thread
  std::optional<std::stop_callback<Cancel>> on_stop;
};

namespace {

void release(Request* request) noexcept {
  if (request->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete request;
}

// What an executor runs for a completed request: the waiter, unless its frame was abandoned, in
// which case only the record goes.
void run_request(ScheduleNode& node) noexcept {
  auto* request = static_cast<Request*>(&node);
  if (request->abandoned.load(std::memory_order_acquire)) {
    release(request);
  } else {
    request->handle.resume();
  }
}

std::string describe(const Endpoint& endpoint) {
  if (!endpoint.socket_path.empty()) return "Redis at unix:" + endpoint.socket_path;
  return "Redis at " + endpoint.host + ":" + std::to_string(endpoint.port);
}

}  // namespace

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  using ConnectDone = std::function<void(std::optional<CacheError>)>;

  ConnectionCore(boost::asio::io_context& context, const Endpoint& endpoint,
                 const RedisUrl& credentials, std::chrono::seconds timeout)
      : context_(context),
        endpoint_(endpoint),
        user_(credentials.user),
        password_(credentials.password),
        database_(credentials.database),
        timeout_(timeout),
        where_(describe(endpoint)),
        socket_(context),
        resolver_(context),
        timer_(context) {}

  // Submitting side: any thread.
  bool submit(Request& request, Request*& slot);
  void cancel(Request& request) noexcept;
  void abandon(Request& request) noexcept;
  Clock::time_point deadline_from_now() const { return Clock::now() + timeout_; }
  const std::string& where() const noexcept { return where_; }

  // I/O thread.
  void start_connect(ConnectDone done);
  void close();

 private:
  enum class Phase : std::uint8_t { kDisconnected, kConnecting, kHandshake, kReady, kClosed };

  // Waiters completed by the I/O thread, posted after the mutex is released.
  struct PostList {
    Request* head = nullptr;
    Request** tail = &head;
  };

  void on_wake();
  void connect_next(std::vector<boost::asio::generic::stream_protocol::endpoint> endpoints,
                    std::size_t index, std::string last_error);
  void start_handshake();
  void on_handshake_reply(const Reply& reply);
  void connected();
  void start_read();
  void start_write();
  void on_read(std::uint64_t session, const boost::system::error_code& error, std::size_t size);
  void flush();
  void fail_connection(const std::string& message);
  void arm_timer(Clock::time_point deadline);
  void on_timer();

  // Under `mutex_`.
  void unlink_locked(Request& request) noexcept;
  void complete_locked(Request& request, Outcome outcome, std::string failure, PostList& posts);
  void fail_all_locked(const std::string& message, PostList& posts);
  void post_all(PostList& posts) noexcept;

  boost::asio::io_context& context_;
  const Endpoint endpoint_;
  const std::optional<std::string> user_;
  const std::optional<std::string> password_;
  const std::uint32_t database_;
  const std::chrono::seconds timeout_;
  const std::string where_;

  // Shared with submitters and stop callbacks.
  std::mutex mutex_;
  Request* queue_head_ = nullptr;
  Request* queue_tail_ = nullptr;
  // Set while the I/O thread is bound to look at the queue again (a wake posted, a write or replies
  // outstanding, a connection being made); a submitter posts a wake only when it is clear.
  bool wake_pending_ = false;
  std::uint64_t post_epoch_ = 0;
  // The last batch of posts the I/O thread has finished; read by abandonment.
  std::atomic<std::uint64_t> posted_epoch_{0};

  // I/O thread only.
  Phase phase_ = Phase::kDisconnected;
  std::uint64_t session_ = 0;  // tells handlers of a closed socket from those of the current one
  Socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;
  Clock::time_point connect_deadline_;
  ConnectDone connect_done_;
  std::size_t handshake_replies_ = 0;
  std::optional<std::string> handshake_error_;
  ReplyReader reader_;
  Reply scratch_;  // where replies that belong to no request are read
  Request* written_head_ = nullptr;
  Request* written_tail_ = nullptr;
  std::size_t in_flight_ = 0;
  bool writing_ = false;
  std::string write_buffer_;
  std::array<char, 64 * 1024> read_buffer_{};
};

void Request::Cancel::operator()() const noexcept {
  request->core->cancel(*request);
}

// ---- Submitting side
// -----------------------------------------------------------------------------

bool ConnectionCore::submit(Request& request, Request*& slot) {
  std::shared_ptr<ConnectionCore> wake;
  {
    std::lock_guard lock(mutex_);
    if (request.cancel_requested) return false;
    request.stage = Stage::kQueued;
    request.prev = queue_tail_;
    (queue_tail_ != nullptr ? queue_tail_->next : queue_head_) = &request;
    queue_tail_ = &request;
    // Published before the mutex goes: from then on the request may complete and resume.
    slot = &request;
    if (!wake_pending_) {
      wake_pending_ = true;
      wake = shared_from_this();
    }
  }
  if (wake != nullptr) {
    boost::asio::post(context_, [core = std::move(wake)] { core->on_wake(); });
  }
  return true;
}

void ConnectionCore::cancel(Request& request) noexcept {
  std::lock_guard lock(mutex_);
  switch (request.stage) {
    case Stage::kNew:
    case Stage::kWriting:
      request.cancel_requested = true;  // the submitter or the encoding batch sees it
      return;
    case Stage::kQueued:
      unlink_locked(request);
      request.outcome = Outcome::kCancelled;
      request.stage = Stage::kDone;
      release(&request);  // the connection's hold; the waiter's keeps it
      // Posted under the mutex, so that an abandonment that takes it next finds it posted.
      request.home->post(request);
      return;
    case Stage::kWritten:
      if (request.detached) return;
      request.detached = true;  // the written request stays in line for its reply
      request.outcome = Outcome::kCancelled;
      request.stage = Stage::kDone;
      request.home->post(request);
      return;
    case Stage::kPosting:
    case Stage::kDone:
      return;  // completed first
  }
}

void ConnectionCore::abandon(Request& request) noexcept {
  for (;;) {
    std::unique_lock lock(mutex_);
    switch (request.stage) {
      case Stage::kNew:
        assert(false && "abandoned before it was submitted");
        return;
      case Stage::kQueued:
        unlink_locked(request);
        lock.unlock();
        request.on_stop.reset();  // may wait for a callback running now, which needs the mutex
        delete &request;          // both holds: nobody else knows it
        return;
      case Stage::kWriting:
        break;  // the I/O thread is reading the frame's arguments: wait for it
      case Stage::kWritten:
        request.detached = true;
        lock.unlock();
        request.on_stop.reset();
        release(&request);
        return;
      case Stage::kPosting:
        if (posted_epoch_.load(std::memory_order_acquire) < request.post_epoch) break;
        [[fallthrough]];
      case Stage::kDone:
        // In its executor's queue: freed there, without resuming.
        request.abandoned.store(true, std::memory_order_release);
        lock.unlock();
        request.on_stop.reset();
        return;
    }
    lock.unlock();
    std::this_thread::yield();
  }
}

// ---- I/O thread: connecting
// ----------------------------------------------------------------------

void ConnectionCore::on_wake() {
  if (phase_ == Phase::kDisconnected) {
    start_connect(nullptr);
  } else {
    flush();
  }
}

void ConnectionCore::start_connect(ConnectDone done) {
  if (phase_ == Phase::kClosed) {
    if (done) done(CacheError{"connection to " + where_ + " closed"});
    return;
  }
  connect_done_ = std::move(done);
  phase_ = Phase::kConnecting;
  ++session_;
  {
    // The queue is looked at again once connected; no wake needed meanwhile.
    std::lock_guard lock(mutex_);
    wake_pending_ = true;
  }
  connect_deadline_ = deadline_from_now();
  arm_timer(connect_deadline_);
  using Generic = boost::asio::generic::stream_protocol::endpoint;
  if (!endpoint_.socket_path.empty()) {
    connect_next({Generic(boost::asio::local::stream_protocol::endpoint(endpoint_.socket_path))}, 0,
                 {});
    return;
  }
  resolver_.async_resolve(
      endpoint_.host, std::to_string(endpoint_.port),
      [self = shared_from_this(), session = session_](
          const boost::system::error_code& error,
          const boost::asio::ip::tcp::resolver::results_type& results) {
        if (session != self->session_ || self->phase_ != Phase::kConnecting) return;
        if (error) {
          self->fail_connection("cannot resolve " + self->where_ + ": " + error.message());
          return;
        }
        std::vector<Generic> endpoints;
        for (const auto& entry : results) endpoints.emplace_back(entry.endpoint());
        self->connect_next(std::move(endpoints), 0, "no address");
      });
}

// Tries the resolved addresses in turn ("localhost" may come as ::1 first, with the server on
// 127.0.0.1 only).
void ConnectionCore::connect_next(
    std::vector<boost::asio::generic::stream_protocol::endpoint> endpoints, std::size_t index,
    std::string last_error) {
  if (index == endpoints.size()) {
    fail_connection("cannot connect to " + where_ + ": " + last_error);
    return;
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  const auto target = endpoints[index];
  socket_.async_connect(
      target, [self = shared_from_this(), session = session_, endpoints = std::move(endpoints),
               index](const boost::system::error_code& error) mutable {
        if (session != self->session_ || self->phase_ != Phase::kConnecting) return;
        if (error) {
          self->connect_next(std::move(endpoints), index + 1, error.message());
          return;
        }
        if (self->endpoint_.socket_path.empty()) {
          boost::system::error_code ignored_option;
          self->socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored_option);
        }
        self->start_handshake();
      });
}

void ConnectionCore::start_handshake() {
  phase_ = Phase::kHandshake;
  handshake_error_.reset();
  write_buffer_.clear();
  handshake_replies_ = 0;
  if (password_) {
    std::array<std::string_view, 3> auth{"AUTH"};
    std::size_t count = 1;
    if (user_) auth[count++] = *user_;
    auth[count++] = *password_;
    append_command(write_buffer_, std::span(auth.data(), count));
    ++handshake_replies_;
  }
  // Always, also for database 0: a server that wants a password and got none says so here.
  const std::string database = std::to_string(database_);
  const std::array<std::string_view, 2> select{"SELECT", database};
  append_command(write_buffer_, select);
  ++handshake_replies_;
  start_write();
  start_read();
}

void ConnectionCore::on_handshake_reply(const Reply& reply) {
  const bool is_auth = password_.has_value() && handshake_replies_ == 2;
  if (reply.kind == Reply::Kind::kError && !handshake_error_) {
    handshake_error_ = is_auth ? where_ + " refused the credentials: " + reply.text
                               : where_ + " refused to select database " +
                                     std::to_string(database_) + ": " + reply.text;
  }
  if (--handshake_replies_ != 0) return;
  if (handshake_error_) {
    fail_connection(*handshake_error_);
  } else {
    connected();
  }
}

void ConnectionCore::connected() {
  phase_ = Phase::kReady;
  if (ConnectDone done = std::exchange(connect_done_, nullptr)) done(std::nullopt);
  flush();
}

void ConnectionCore::close() {
  fail_connection("connection to " + where_ + " closed");
  phase_ = Phase::kClosed;
  resolver_.cancel();
  timer_.cancel();
}

// ---- I/O thread: the pipeline
// --------------------------------------------------------------------

void ConnectionCore::start_read() {
  socket_.async_read_some(boost::asio::buffer(read_buffer_),
                          [self = shared_from_this(), session = session_](
                              const boost::system::error_code& error, std::size_t size) {
                            self->on_read(session, error, size);
                          });
}

void ConnectionCore::on_read(std::uint64_t session, const boost::system::error_code& error,
                             std::size_t size) {
  if (session != session_ || phase_ == Phase::kClosed) return;
  if (error) {
    const std::string reason =
        error == boost::asio::error::eof ? "the server closed it" : error.message();
    fail_connection("connection to " + where_ + " lost: " + reason);
    return;
  }
  if (!reader_.feed(read_buffer_.data(), size)) {
    fail_connection("unreadable reply from " + where_ + ": " + reader_.error());
    return;
  }
  Request* answered = nullptr;
  Request** answered_tail = &answered;
  std::size_t answered_count = 0;
  for (;;) {
    const bool handshake = phase_ == Phase::kHandshake;
    Reply& into = !handshake && written_head_ != nullptr ? written_head_->reply : scratch_;
    const ReplyReader::Next next = reader_.next(into);
    if (next == ReplyReader::Next::kNeedMore) break;
    if (next == ReplyReader::Next::kProtocolError) {
      fail_connection("unreadable reply from " + where_ + ": " + reader_.error());
      return;
    }
    if (handshake) {
      on_handshake_reply(scratch_);
      scratch_ = Reply{};
      if (phase_ == Phase::kHandshake) continue;
      if (phase_ != Phase::kReady) return;  // the handshake failed and closed the socket
      continue;
    }
    if (written_head_ == nullptr) {
      fail_connection("reply from " + where_ + " that no request asked for");
      return;
    }
    Request* request = std::exchange(written_head_, written_head_->next);
    if (written_head_ == nullptr) written_tail_ = nullptr;
    request->next = nullptr;
    *answered_tail = request;
    answered_tail = &request->next;
    ++answered_count;
  }
  if (answered != nullptr) {
    PostList posts;
    {
      std::lock_guard lock(mutex_);
      for (Request* request = answered; request != nullptr;) {
        Request* next = request->next;
        if (request->detached) {
          release(request);  // timed out, cancelled or abandoned: the reply goes with the record
        } else {
          complete_locked(*request, Outcome::kReply, {}, posts);
        }
        request = next;
      }
    }
    post_all(posts);
    in_flight_ -= answered_count;
    flush();
  }
  start_read();
}

void ConnectionCore::flush() {
  if (phase_ != Phase::kReady || writing_) return;
  Request* batch = nullptr;
  Request** batch_tail = &batch;
  std::size_t taken = 0;
  std::optional<Clock::time_point> held_back;
  {
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    while (queue_head_ != nullptr && in_flight_ + taken < RedisConnection::kMaxInFlight &&
           bytes < RedisConnection::kMaxWriteBytes) {
      Request& request = *queue_head_;
      unlink_locked(request);
      request.stage = Stage::kWriting;
      for (const std::string_view arg : request.args) bytes += arg.size() + 16;
      *batch_tail = &request;
      batch_tail = &request.next;
      ++taken;
    }
    if (batch == nullptr) {
      // Nothing to write: with the queue empty the next submitter must wake us; a queue held back
      // by the bound is looked at again as replies come, and its deadlines still count.
      if (queue_head_ == nullptr) {
        wake_pending_ = false;
      } else {
        held_back = queue_head_->deadline;
      }
    }
  }
  if (held_back) arm_timer(*held_back);
  if (batch == nullptr) return;
  // With the timer idle, nothing older than this batch is waiting.
  arm_timer(batch->deadline);
  // Encoded outside the mutex: the frames are suspended, and a stop or an abandonment waits for
  // `kWriting` to end.
  for (Request* request = batch; request != nullptr; request = request->next) {
    try {
      append_command(write_buffer_, request->args);
      request->encoded = true;
    } catch (const std::bad_alloc&) {
      request->encoded = false;
    }
  }
  PostList posts;
  std::size_t written = 0;
  {
    std::lock_guard lock(mutex_);
    for (Request* request = batch; request != nullptr;) {
      Request* next = request->next;
      request->next = nullptr;
      if (!request->encoded) {
        complete_locked(*request, Outcome::kFailed,
                        "out of memory encoding a command for " + where_, posts);
      } else {
        request->stage = Stage::kWritten;
        if (request->cancel_requested) {
          request->detached = true;
          complete_locked(*request, Outcome::kCancelled, {}, posts);
        }
        (written_tail_ != nullptr ? written_tail_->next : written_head_) = request;
        written_tail_ = request;
        ++written;
      }
      request = next;
    }
  }
  post_all(posts);
  in_flight_ += written;
  if (!write_buffer_.empty()) start_write();
}

void ConnectionCore::start_write() {
  writing_ = true;
  boost::asio::async_write(
      socket_, boost::asio::buffer(write_buffer_),
      [self = shared_from_this(), session = session_](const boost::system::error_code& error,
                                                      std::size_t /*size*/) {
        if (session != self->session_) return;
        self->writing_ = false;
        self->write_buffer_.clear();
        if (error) {
          self->fail_connection("cannot write to " + self->where_ + ": " + error.message());
          return;
        }
        self->flush();  // what queued meanwhile, or after the handshake
      });
}

void ConnectionCore::fail_connection(const std::string& message) {
  if (phase_ == Phase::kClosed) return;
  ++session_;
  boost::system::error_code ignored;
  socket_.close(ignored);
  reader_.reset();
  scratch_ = Reply{};
  write_buffer_.clear();
  writing_ = false;
  phase_ = Phase::kDisconnected;
  PostList posts;
  {
    std::lock_guard lock(mutex_);
    for (Request* request = std::exchange(written_head_, nullptr); request != nullptr;) {
      Request* next = std::exchange(request->next, nullptr);
      if (request->detached) {
        release(request);
      } else {
        complete_locked(*request, Outcome::kFailed, message, posts);
      }
      request = next;
    }
    written_tail_ = nullptr;
    in_flight_ = 0;
    fail_all_locked(message, posts);
  }
  post_all(posts);
  // A connection being made reports why it could not be.
  if (ConnectDone done = std::exchange(connect_done_, nullptr)) done(CacheError{message});
}

// ---- I/O thread: deadlines
// -----------------------------------------------------------------------

// Every deadline is its request's start plus the same timeout, so a later request never has an
// earlier deadline: a timer already armed fires no later than a new request needs, and re-arms
// itself for whatever is oldest then.
void ConnectionCore::arm_timer(Clock::time_point deadline) {
  if (timer_armed_) return;
  timer_armed_ = true;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& /*error*/) {
    self->timer_armed_ = false;
    if (self->phase_ != Phase::kClosed) self->on_timer();
  });
}

void ConnectionCore::on_timer() {
  const Clock::time_point now = Clock::now();
  if ((phase_ == Phase::kConnecting || phase_ == Phase::kHandshake) && now >= connect_deadline_) {
    fail_connection("no answer from " + where_ + " within " + std::to_string(timeout_.count()) +
                    " s while connecting");
    return;
  }
  const std::string message =
      "no reply from " + where_ + " within " + std::to_string(timeout_.count()) + " s";
  std::optional<Clock::time_point> next;
  PostList posts;
  {
    std::lock_guard lock(mutex_);
    for (Request* request = written_head_; request != nullptr && !next; request = request->next) {
      if (request->detached) continue;
      if (request->deadline > now) {
        next = request->deadline;
      } else {
        // It stays in line: its reply, when it comes, is read and dropped.
        request->detached = true;
        complete_locked(*request, Outcome::kFailed, message, posts);
      }
    }
    while (!next && queue_head_ != nullptr) {
      Request& request = *queue_head_;
      if (request.deadline > now) {
        next = request.deadline;
      } else {
        unlink_locked(request);
        complete_locked(request, Outcome::kFailed, message, posts);
      }
    }
  }
  post_all(posts);
  if (phase_ == Phase::kConnecting || phase_ == Phase::kHandshake) {
    next = next ? std::min(*next, connect_deadline_) : connect_deadline_;
  }
  if (next) arm_timer(*next);
}

// ---- Under the mutex
// -----------------------------------------------------------------------------

void ConnectionCore::unlink_locked(Request& request) noexcept {
  (request.prev != nullptr ? request.prev->next : queue_head_) = request.next;
  (request.next != nullptr ? request.next->prev : queue_tail_) = request.prev;
  request.prev = request.next = nullptr;
}

// Records the outcome and queues the waiter for `post_all`. The connection lets go of a request
// that is not waiting for a reply; a written one it keeps until the reply comes.
void ConnectionCore::complete_locked(Request& request, Outcome outcome, std::string failure,
                                     PostList& posts) {
  request.outcome = outcome;
  request.failure = std::move(failure);
  if (request.stage != Stage::kWritten || !request.detached) release(&request);
  if (posts.head == nullptr) ++post_epoch_;
  request.stage = Stage::kPosting;
  request.post_epoch = post_epoch_;
  request.next_posted = nullptr;
  *posts.tail = &request;
  posts.tail = &request.next_posted;
}

void ConnectionCore::fail_all_locked(const std::string& message, PostList& posts) {
  while (queue_head_ != nullptr) {
    Request& request = *queue_head_;
    unlink_locked(request);
    complete_locked(request, Outcome::kFailed, message, posts);
  }
  wake_pending_ = false;
}

void ConnectionCore::post_all(PostList& posts) noexcept {
  if (posts.head == nullptr) return;
  std::uint64_t epoch = 0;
  for (Request* request = posts.head; request != nullptr;) {
    // Read before posting: once posted, the record may run and be freed at any moment.
    Request* next = request->next_posted;
    epoch = request->post_epoch;
    request->home->post(*request);
    request = next;
  }
  posted_epoch_.store(epoch, std::memory_order_release);
}

// ---- The awaitable's steps
// -----------------------------------------------------------------------

bool submit_request(ConnectionCore& core, std::coroutine_handle<> waiter,
                    std::span<const std::string_view> args, const std::stop_token& stop,
                    Request*& slot) {
  Executor* home = current_executor();
  assert(home != nullptr && "a Redis request awaited outside any executor");
  auto* request = new Request(core, args, *home, core.deadline_from_now());
  request->handle = waiter;
  request->run_hook = &run_request;
  // Registered before it is queued; a stop that comes now is seen by `submit` under the mutex.
  if (stop.stop_possible()) request->on_stop.emplace(stop, Request::Cancel{request});
  if (core.submit(*request, slot)) return true;
  request->on_stop.reset();
  delete request;
  return false;
}

Reply finish_request(Request* request) {
  request->on_stop.reset();
  // Written by the thread that completed it, before the post that resumed us.
  const Outcome outcome = request->outcome;
  Reply reply;
  std::string failure;
  if (outcome == Outcome::kReply) {
    reply = std::move(request->reply);
  } else if (outcome == Outcome::kFailed) {
    failure = std::move(request->failure);
  }
  const std::string& where = request->core->where();
  release(request);
  switch (outcome) {
    case Outcome::kCancelled:
      throw OperationCancelled();
    case Outcome::kFailed:
      throw CacheFailure(CacheError{std::move(failure)});
    case Outcome::kReply:
    case Outcome::kNone:
      break;
  }
  if (reply.kind == Reply::Kind::kError) throw ServerError(where, std::move(reply.text));
  return reply;
}

void abandon_request(Request& request) noexcept {
  request.core->abandon(request);
}

// ---- The connection
// ------------------------------------------------------------------------------

RedisConnection::RedisConnection(std::shared_ptr<boost::asio::io_context> context,
                                 std::shared_ptr<ConnectionCore> core) noexcept
    : context_(std::move(context)), core_(std::move(core)) {
}

RedisConnection::~RedisConnection() {
  // The core lives on in the handlers of its pending operations until they have run (or, when the
  // I/O thread has stopped, until the context destroys them).
  boost::asio::post(*context_, [core = std::move(core_)] { core->close(); });
}

Task<std::expected<std::unique_ptr<RedisConnection>, CacheError>> RedisConnection::connect(
    const Endpoint& endpoint, const RedisUrl& credentials, std::chrono::seconds timeout) {
  Scheduler* scheduler = Scheduler::current();
  if (scheduler == nullptr || scheduler->timers() == nullptr) {
    throw std::logic_error(
        "a Redis connection must be made inside a runtime: only its tasks have an I/O driver");
  }
  std::shared_ptr<boost::asio::io_context> context = scheduler->timers()->share_context();
  auto core = std::make_shared<ConnectionCore>(*context, endpoint, credentials, timeout);
  auto outcome = co_await async_io<std::optional<CacheError>>(
      [&](auto done) { boost::asio::post(*context, [core, done] { core->start_connect(done); }); });
  std::optional<CacheError>& error = std::get<0>(outcome);
  if (error) co_return std::unexpected(std::move(*error));
  co_return std::make_unique<RedisConnection>(std::move(context), std::move(core));
}

}  // namespace korvo::redis::detail
