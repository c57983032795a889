#include <algorithm>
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
#include <korvo/cache/redis/detail/connection_failure.hpp>
#include <korvo/cache/redis/detail/redis_connection.hpp>
#include <korvo/cache/redis/detail/reply_reader.hpp>
#include <korvo/cache/redis/detail/request_record.hpp>
#include <korvo/cache/redis/detail/server_error.hpp>
#include <korvo/cache/redis/detail/submission_stacks.hpp>
#include <korvo/runtime/async_io.hpp>
#include <korvo/runtime/detail/thread_ordinal.hpp>
#include <korvo/runtime/executor.hpp>
#include <korvo/runtime/io_driver.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace korvo::redis::detail {
namespace {

using Clock = std::chrono::steady_clock;
using Socket = boost::asio::generic::stream_protocol::socket;

// What an executor runs for a completed request: the waiter, unless its frame was abandoned, in
// which case only the record goes.
void run_request(ScheduleNode& node) noexcept {
  auto* request = static_cast<Request*>(&node);
  if (request->abandoned.load(std::memory_order_acquire)) {
    request->release();
  } else {
    request->handle.resume();
  }
}

std::string describe(const Endpoint& endpoint) {
  if (!endpoint.socket_path.empty()) return "Redis at unix:" + endpoint.socket_path;
  return "Redis at " + endpoint.host + ":" + std::to_string(endpoint.port);
}

// A singly linked line of requests, oldest first, owned by the I/O thread.
struct Line {
  Request* head = nullptr;
  Request* tail = nullptr;

  bool empty() const noexcept { return head == nullptr; }
  void push(Request* request) noexcept {
    request->link = nullptr;
    (tail != nullptr ? tail->link : head) = request;
    tail = request;
  }
  Request* pop() noexcept {
    Request* front = head;
    head = front->link;
    if (head == nullptr) tail = nullptr;
    front->link = nullptr;
    return front;
  }
};

// Requests the I/O thread has settled in one go (the replies of one read, the expiries of one
// timer): posted together, one step and one wake-up per executor rather than one per request. Each
// stays held by the connection until it has been posted and marked so.
class Completions {
 public:
  Completions() = default;
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;
  ~Completions() { post(); }

  // `request` is one whose outcome this thread won the right to decide. `release` lets go of the
  // connection's hold once posted; a written request that stays in line for its reply keeps it.
  void add(Request* request, Outcome outcome, bool release, std::string failure = {}) {
    request->outcome = outcome;
    request->failure = std::move(failure);
    request->completed_next = nullptr;
    request->release_after_post = release;
    *tail_ = request;
    tail_ = &request->completed_next;
  }

  void post() noexcept {
    // Runs of one executor, chained through the nodes' own links, in completion order.
    for (Request* first = head_; first != nullptr;) {
      Request* last = first;
      while (last->completed_next != nullptr && last->completed_next->home == first->home) {
        last->next = last->completed_next;
        last = last->completed_next;
      }
      Request* after = last->completed_next;
      last->next = nullptr;
      first->home->post_all(first);
      first = after;
    }
    for (Request* request = std::exchange(head_, nullptr); request != nullptr;) {
      Request* next = request->completed_next;
      const bool release = request->release_after_post;
      request->posted.store(true, std::memory_order_release);
      if (release) request->release();
      request = next;
    }
    tail_ = &head_;
  }

 private:
  Request* head_ = nullptr;
  Request** tail_ = &head_;
};

// Fails every request of `line` still in stage `expected`; lets go of the others.
void fail_line(Line& line, Stage expected, Outcome outcome, const std::string& message,
               Completions& done) {
  while (!line.empty()) {
    Request* request = line.pop();
    Stage stage = expected;
    if (request->move(stage, Stage::kDone)) {
      done.add(request, outcome, true, message);
    } else {
      request->release();
    }
  }
}

// What goes before a command sent after an ASK redirection, encoded once.
const std::string& encoded_asking() {
  static const std::string encoded = [] {
    std::string out;
    const std::array<std::string_view, 1> asking{"ASKING"};
    append_command(out, asking);
    return out;
  }();
  return encoded;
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
  static void abandon(Request& request) noexcept;
  Clock::time_point deadline_from_now() const { return Clock::now() + timeout_; }
  const std::string& where() const noexcept { return where_; }

  // I/O thread.
  void start_connect(ConnectDone done);
  void close();

 private:
  enum class Phase : std::uint8_t { kDisconnected, kConnecting, kHandshake, kReady, kClosed };

  void on_wake();
  void back_off(const std::string& message);
  void connect_next(std::vector<boost::asio::generic::stream_protocol::endpoint> endpoints,
                    std::size_t index, const std::string& last_error);
  void start_handshake();
  void on_handshake_reply(const Reply& reply);
  void connected();
  void start_read();
  void start_write();
  void on_read(std::uint64_t session, const boost::system::error_code& error, std::size_t size);
  void take_submitted() noexcept;
  void flush();
  void fail_connection(const std::string& message);
  void fail_everything(const std::string& message);
  void arm_timer(Clock::time_point deadline);
  void on_timer();

  boost::asio::io_context& context_;
  const Endpoint endpoint_;
  const std::optional<std::string> user_;
  const std::optional<std::string> password_;
  const std::uint32_t database_;
  const std::chrono::seconds timeout_;
  const std::string where_;

  // Shared with submitters, who wake the I/O thread only when it is not bound to look anyway. A
  // submitter whose request was cancelled (its task resumed, and the cache let go) as it was
  // pushing may still be about to read the wake flag when the core goes: the stacks wait it out.
  using Submissions = BasicSubmissionStacks<Request, ThreadSync>;
  Submissions submitted_;

  // I/O thread only.
  Phase phase_ = Phase::kDisconnected;
  std::uint64_t session_ = 0;  // tells handlers of a closed socket from those of the current one
  Socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;
  Clock::time_point connect_deadline_;
  // Reconnecting while the server is gone: attempts in a row that failed, the earliest time of the
  // next, and why the last failed, which requests submitted before then fail with.
  std::uint32_t connect_failures_ = 0;
  Clock::time_point retry_at_;
  std::string connect_error_;
  std::minstd_rand jitter_{std::random_device{}()};
  ConnectDone connect_done_;
  std::size_t handshake_replies_ = 0;
  std::optional<std::string> handshake_error_;
  ReplyReader reader_;
  Reply scratch_;  // where replies that belong to no request are read
  Line waiting_;   // submitted, not yet written, oldest first
  Line written_;   // written, in the order their replies come
  std::size_t in_flight_ = 0;
  bool writing_ = false;
  std::string write_buffer_;
  std::array<char, std::size_t{64} * 1024> read_buffer_{};
};

void Request::Cancel::operator()() const noexcept {
  request->core->cancel(*request);
}

// ---- Submitting side
// -----------------------------------------------------------------------------

bool ConnectionCore::submit(Request& request, Request*& slot) {
  Submissions::Submitter submitter(submitted_, korvo::detail::thread_ordinal());
  // Published before anyone can see the record: from then on the request may complete and resume.
  slot = &request;
  Stage stage = Stage::kNew;
  if (!request.move(stage, Stage::kQueued)) {
    slot = nullptr;
    return false;  // stopped as it was being registered
  }
  submitter.push(request);
  if (submitter.claim_wake()) {
    if (std::shared_ptr<ConnectionCore> self = weak_from_this().lock()) {
      boost::asio::post(context_, [core = std::move(self)] { core->on_wake(); });
    }
  }
  return true;
}

void ConnectionCore::cancel(Request& request) noexcept {
  Stage stage = Stage::kNew;
  for (;;) {
    switch (stage) {
      case Stage::kNew:
        // Not queued yet: `submit` finds it done and goes on without suspending.
        if (request.move(stage, Stage::kDone)) return;
        continue;
      case Stage::kQueued:
      case Stage::kWritten:
        // Withdrawn (the I/O thread skips it), or left in line for its reply to be dropped.
        if (request.move(stage, Stage::kDone)) {
          request.complete(Outcome::kCancelled);
          return;
        }
        continue;
      case Stage::kWriting:
        // The I/O thread is encoding it and completes it once it has.
        if (request.move(stage, Stage::kWritingCancelled)) return;
        continue;
      case Stage::kWritingCancelled:
      case Stage::kDone:
      case Stage::kAbandoned:
        return;  // completed, or being cancelled, first
    }
  }
}

void ConnectionCore::abandon(Request& request) noexcept {
  Stage stage = request.stage.load(std::memory_order_acquire);
  for (;;) {
    switch (stage) {
      case Stage::kNew:
        assert(false && "abandoned before it was submitted");
        return;
      case Stage::kQueued:
      case Stage::kWritten:
        // The I/O thread drops it when it gets to it, or when its reply comes.
        if (!request.move(stage, Stage::kAbandoned)) continue;
        request.on_stop.reset();  // may wait for a callback running now
        request.release();
        return;
      case Stage::kWriting:
      case Stage::kWritingCancelled:
        // The I/O thread is reading the frame's arguments: wait for it.
        std::this_thread::yield();
        stage = request.stage.load(std::memory_order_acquire);
        continue;
      case Stage::kDone:
        // Posted, or about to be: its executor frees it without resuming.
        while (!request.posted.load(std::memory_order_acquire)) std::this_thread::yield();
        request.abandoned.store(true, std::memory_order_release);
        request.on_stop.reset();
        return;
      case Stage::kAbandoned:
        assert(false && "abandoned twice");
        return;
    }
  }
}

// ---- I/O thread: connecting
// ----------------------------------------------------------------------

void ConnectionCore::on_wake() {
  for (;;) {
    if (phase_ != Phase::kDisconnected) {
      flush();
      return;
    }
    if (Clock::now() >= retry_at_) {
      start_connect(nullptr);
      return;
    }
    // Backing off: what was submitted fails at once, with the reason the last attempt failed.
    Completions done;
    take_submitted();
    fail_line(waiting_, Stage::kQueued, Outcome::kBroken, connect_error_, done);
    done.post();
    if (!submitted_.go_idle()) return;
  }
}

// Exponential, from 10 ms up to the timeout (2 s at most), and each wait drawn from its upper half,
// so that the connections of many clients to a server that is gone spread their attempts out.
void ConnectionCore::back_off(const std::string& message) {
  constexpr Clock::duration kFirst = std::chrono::milliseconds(10);
  constexpr Clock::duration kLongest = std::chrono::seconds(2);
  const Clock::duration bound = std::min<Clock::duration>(timeout_, kLongest);
  const std::uint32_t doublings = std::min<std::uint32_t>(connect_failures_++, 16);
  const Clock::duration wait = std::min<Clock::duration>(kFirst * (1U << doublings), bound);
  std::uniform_int_distribution<Clock::rep> upper_half(wait.count() / 2, wait.count());
  retry_at_ = Clock::now() + Clock::duration(upper_half(jitter_));
  connect_error_ = message;
}

void ConnectionCore::start_connect(ConnectDone done) {
  if (phase_ == Phase::kClosed) {
    if (done) done(CacheError{"connection to " + where_ + " closed"});
    return;
  }
  connect_done_ = std::move(done);
  phase_ = Phase::kConnecting;
  ++session_;
  // What is submitted meanwhile is taken once connected; no wake needed until then.
  submitted_.hold_wake();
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
    const std::string& last_error) {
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
  connect_failures_ = 0;
  retry_at_ = {};
  if (ConnectDone done = std::exchange(connect_done_, nullptr)) done(std::nullopt);
}

void ConnectionCore::close() {
  phase_ = Phase::kClosed;
  fail_everything("connection to " + where_ + " closed");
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
  const bool was_handshake = phase_ == Phase::kHandshake;
  bool answered = false;
  Completions done;
  for (;;) {
    const bool handshake = phase_ == Phase::kHandshake;
    Request* head = handshake ? nullptr : written_.head;
    // ASKING's own reply comes first, and is nobody's.
    Reply& into = head != nullptr && !head->asking ? head->reply : scratch_;
    const ReplyReader::Next next = reader_.next(into);
    if (next == ReplyReader::Next::kProtocolError) {
      fail_connection("unreadable reply from " + where_ + ": " + reader_.error());
      return;
    }
    // A reply begun with nothing asked is not the protocol: were it finished by the bytes that
    // answer the next request, that request would get nothing of its own.
    const bool unasked = !handshake && head == nullptr;
    if (unasked && (next == ReplyReader::Next::kReply || reader_.mid_reply())) {
      fail_connection("reply from " + where_ + " that no request asked for");
      return;
    }
    if (next == ReplyReader::Next::kNeedMore) break;
    if (handshake) {
      on_handshake_reply(scratch_);
      scratch_ = Reply{};
      if (phase_ != Phase::kHandshake && phase_ != Phase::kReady) return;  // it failed
      continue;
    }
    if (head->asking) {
      head->asking = false;
      scratch_ = Reply{};
      continue;
    }
    Request* request = written_.pop();
    --in_flight_;
    answered = true;
    Stage stage = Stage::kWritten;
    if (request->move(stage, Stage::kDone)) {
      done.add(request, Outcome::kReply, true);
    } else {
      request->release();  // timed out, cancelled or abandoned: the reply goes with the record
    }
  }
  done.post();
  // Room for more in flight, or the handshake done: what waited goes out now, not from inside the
  // loop, where the bytes still to be parsed came before it and so cannot be its reply.
  if (answered || (was_handshake && phase_ == Phase::kReady)) flush();
  start_read();
}

// Moves what was submitted since the last look to the end of the waiting line, oldest first.
void ConnectionCore::take_submitted() noexcept {
  submitted_.take([this](Request* oldest, Request* newest) {
    (waiting_.tail != nullptr ? waiting_.tail->link : waiting_.head) = oldest;
    waiting_.tail = newest;
  });
}

void ConnectionCore::flush() {
  if (phase_ != Phase::kReady || writing_) return;
  Completions done;
  for (;;) {
    take_submitted();
    std::size_t bytes = 0;
    while (!waiting_.empty() && in_flight_ < RedisConnection::kMaxInFlight &&
           bytes < RedisConnection::kMaxWriteBytes) {
      Request* request = waiting_.pop();
      Stage stage = Stage::kQueued;
      if (!request->move(stage, Stage::kWriting)) {
        request->release();  // withdrawn by a stop, or abandoned
        continue;
      }
      // The frame is suspended, and a stop or an abandonment leaves it alone while we read it.
      const std::size_t before = write_buffer_.size();
      bool encoded = true;
      try {
        if (request->asking) write_buffer_ += encoded_asking();
        append_command(write_buffer_, request->args);
      } catch (const std::bad_alloc&) {
        encoded = false;
        write_buffer_.resize(before);
      }
      bytes += write_buffer_.size() - before;
      stage = Stage::kWriting;
      if (!encoded) {
        request->stage.store(Stage::kDone, std::memory_order_release);
        done.add(request, Outcome::kFailed, true, "out of memory encoding a command for " + where_);
        continue;
      }
      if (!request->move(stage, Stage::kWritten)) {
        // Stopped while encoded: written all the same, and its reply is dropped.
        request->stage.store(Stage::kDone, std::memory_order_release);
        done.add(request, Outcome::kCancelled, false);
      }
      arm_timer(request->deadline);  // a no-op while armed, for an older request
      written_.push(request);
      ++in_flight_;
    }
    if (!write_buffer_.empty()) {
      start_write();
      return;
    }
    if (!waiting_.empty()) {
      // Held back by the bound: looked at again as replies come; its deadlines still count.
      arm_timer(waiting_.head->deadline);
      return;
    }
    if (!submitted_.go_idle()) return;
  }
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
  if (phase_ == Phase::kConnecting || phase_ == Phase::kHandshake) back_off(message);
  phase_ = Phase::kDisconnected;
  fail_everything(message);
  // What was submitted after the flag went clear is a later request: it connects again, or fails
  // while the connection backs off.
  if (submitted_.go_idle()) on_wake();
}

// Closes the socket, and fails everything written or submitted so far.
void ConnectionCore::fail_everything(const std::string& message) {
  ++session_;
  boost::system::error_code ignored;
  socket_.close(ignored);
  reader_.reset();
  scratch_ = Reply{};
  write_buffer_.clear();
  writing_ = false;
  in_flight_ = 0;
  Completions done;
  fail_line(written_, Stage::kWritten, Outcome::kBroken, message, done);
  take_submitted();
  fail_line(waiting_, Stage::kQueued, Outcome::kBroken, message, done);
  done.post();
  // A connection being made reports why it could not be.
  if (ConnectDone report = std::exchange(connect_done_, nullptr)) report(CacheError{message});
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
  const bool connecting = phase_ == Phase::kConnecting || phase_ == Phase::kHandshake;
  if (connecting && now >= connect_deadline_) {
    fail_connection("no answer from " + where_ + " within " + std::to_string(timeout_.count()) +
                    " s while connecting");
    return;
  }
  const std::string message =
      "no reply from " + where_ + " within " + std::to_string(timeout_.count()) + " s";
  std::optional<Clock::time_point> next;
  Completions done;
  for (Request* request = written_.head; request != nullptr && !next; request = request->link) {
    Stage stage = Stage::kWritten;
    if (request->deadline > now) {
      if (request->stage.load(std::memory_order_acquire) == Stage::kWritten) {
        next = request->deadline;
      }
    } else if (request->move(stage, Stage::kDone)) {
      // It stays in line: its reply, when it comes, is read and dropped.
      done.add(request, Outcome::kFailed, false, message);
    }
  }
  take_submitted();
  while (!next && !waiting_.empty()) {
    Request* request = waiting_.head;
    Stage stage = Stage::kQueued;
    if (request->deadline > now && request->stage.load(std::memory_order_acquire) == stage) {
      next = request->deadline;
      break;
    }
    waiting_.pop();
    if (request->move(stage, Stage::kDone)) {
      done.add(request, Outcome::kFailed, true, message);
    } else {
      request->release();
    }
  }
  done.post();
  if (connecting) next = next ? std::min(*next, connect_deadline_) : connect_deadline_;
  if (next) arm_timer(*next);
}

// ---- The awaitable's steps
// -----------------------------------------------------------------------

bool submit_request(ConnectionCore& core, std::coroutine_handle<> waiter,
                    std::span<const std::string_view> args, bool asking,
                    const std::stop_token& stop, Request*& slot) {
  Executor* home = current_executor();
  assert(home != nullptr && "a Redis request awaited outside any executor");
  auto* request = new Request(core, args, *home, core.deadline_from_now());
  request->asking = asking;
  request->handle = waiter;
  request->run_hook = &run_request;
  // Registered before it is queued; a stop that comes meanwhile leaves it for `submit` to see.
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
  } else if (outcome == Outcome::kFailed || outcome == Outcome::kBroken) {
    failure = std::move(request->failure);
  }
  const std::string& where = request->core->where();
  request->release();
  switch (outcome) {
    case Outcome::kCancelled:
      throw OperationCancelled();
    case Outcome::kFailed:
      throw CacheFailure(CacheError{std::move(failure)});
    case Outcome::kBroken:
      throw ConnectionFailure(CacheError{std::move(failure)});
    case Outcome::kReply:
      break;
  }
  if (reply.kind == Reply::Kind::kError) throw ServerError(where, std::move(reply.text));
  return reply;
}

void abandon_request(Request& request) noexcept {
  ConnectionCore::abandon(request);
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

std::unique_ptr<RedisConnection> RedisConnection::open(const Endpoint& endpoint,
                                                       const RedisUrl& credentials,
                                                       std::chrono::seconds timeout) {
  Scheduler* scheduler = Scheduler::current();
  if (scheduler == nullptr || scheduler->timers() == nullptr) {
    throw std::logic_error(
        "a Redis connection must be made inside a runtime: only its tasks have an I/O driver");
  }
  std::shared_ptr<boost::asio::io_context> context = scheduler->timers()->share_context();
  auto core = std::make_shared<ConnectionCore>(*context, endpoint, credentials, timeout);
  return std::make_unique<RedisConnection>(std::move(context), std::move(core));
}

Task<std::expected<std::unique_ptr<RedisConnection>, CacheError>> RedisConnection::connect(
    const Endpoint& endpoint, const RedisUrl& credentials, std::chrono::seconds timeout) {
  std::unique_ptr<RedisConnection> connection = open(endpoint, credentials, timeout);
  auto outcome = co_await async_io<std::optional<CacheError>>([&](auto done) {
    boost::asio::post(*connection->context_,
                      [core = connection->core_, done] { core->start_connect(done); });
  });
  std::optional<CacheError>& error = std::get<0>(outcome);
  if (error) co_return std::unexpected(std::move(*error));
  co_return connection;
}

}  // namespace korvo::redis::detail
