#pragma once
// A scripted stand-in for a Redis server, for replies no real one sends: a listener on a free
// loopback port whose thread reads each command (an array of bulk strings) and answers it with the
// bytes `answer` gives, which may be anything, the protocol or not; no answer closes that
// connection. Stopped, its connections closed, by the destructor.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvo::testing {

class FakeRedisServer {
 public:
  // `connection` counts the connections accepted, from 0; `command` is the command's arguments.
  using Answer = std::function<std::optional<std::string>(std::size_t connection,
                                                          const std::vector<std::string>& command)>;

  explicit FakeRedisServer(Answer answer);
  ~FakeRedisServer();
  FakeRedisServer(const FakeRedisServer&) = delete;
  FakeRedisServer& operator=(const FakeRedisServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::size_t connections() const noexcept { return accepted_.load(); }

 private:
  void serve();

  Answer answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace korvo::testing
