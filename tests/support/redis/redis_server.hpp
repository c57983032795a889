#pragma once
// Redis servers for tests: each one a `redis-server` from PATH, on a free loopback port (and a Unix
// socket, if asked), in a fresh temporary directory, with nothing saved to disk. Started and
// answering PING when the constructor returns; stopped (SIGTERM, then waited for) and its directory
// removed by the destructor. Construction throws std::runtime_error when no server could start.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvo::testing {

struct RedisServerOptions {
  std::optional<std::string> password;
  bool unix_socket = false;
  bool cluster = false;
};

class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // Empty unless the options asked for a Unix socket.
  std::string socket_path() const;
  // "redis://127.0.0.1:<port>".
  std::string url() const;

  // SIGKILL, and waits for the process to go: requests in flight see the connection drop.
  void kill();
  // Starts the server again on the same port (after `kill`), and waits until it answers.
  void restart();
  // SIGSTOP and SIGCONT: a server that accepts but does not answer.
  void pause();
  void resume();

  // Sends one command over a connection of its own (authenticated when there is a password) and
  // returns the reply's first line, or a bulk reply's text; throws std::runtime_error on no answer.
  std::string query(const std::vector<std::string>& command) const;

 private:
  bool start();
  void stop() noexcept;

  RedisServerOptions options_;
  std::filesystem::path directory_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Three masters, joined with `redis-cli --cluster create`, ready (cluster_state:ok) on return.
class RedisCluster {
 public:
  RedisCluster();
  const std::vector<std::uint16_t>& ports() const noexcept { return ports_; }
  // "redis+cluster://127.0.0.1:<p1>,127.0.0.1:<p2>,127.0.0.1:<p3>".
  std::string url() const;
  RedisServer& node(std::size_t index) { return *nodes_[index]; }

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<std::uint16_t> ports_;
};

}  // namespace korvo::testing
