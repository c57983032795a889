#pragma once
// Redis servers for tests: each one a `redis-server` from PATH, on a free loopback port (and a Unix
// socket, if asked), in a fresh temporary directory, with nothing saved to disk. Started and
// answering PING when the constructor returns; stopped (SIGTERM, then waited for) and its directory
// removed by the destructor. Construction throws std::runtime_error when no server could start.

#include <sys/types.h>

#include <chrono>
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
  // More of the server's settings, as its command line takes them ("--name", "value", ...).
  std::vector<std::string> settings;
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
  // Whether it runs (it was not killed, or was restarted since).
  bool running() const noexcept { return pid_ >= 0; }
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

struct RedisClusterOptions {
  std::size_t masters = 3;
  std::size_t replicas_per_master = 0;
  // How long a node may not answer before the others count it as failed; small, so that a
  // replica is promoted within a few seconds of its master's death.
  std::chrono::milliseconds node_timeout{1000};
  // When false, the masters that are up serve their slots while another one is down.
  bool require_full_coverage = true;
};

// Masters, and replicas for each, joined with `redis-cli --cluster create`: nodes 0 to masters-1
// are the masters. Ready on return: cluster_state:ok on every node, and every replica linked to its
// master.
class RedisCluster {
 public:
  explicit RedisCluster(RedisClusterOptions options = {});
  const std::vector<std::uint16_t>& ports() const noexcept { return ports_; }
  // "redis+cluster://127.0.0.1:<p1>,127.0.0.1:<p2>,..." of the masters.
  std::string url() const;
  RedisServer& node(std::size_t index) { return *nodes_[index]; }
  std::size_t size() const noexcept { return nodes_.size(); }

  // A node without slots, introduced to the others (CLUSTER MEET), once all of them know it and
  // it says cluster_state:ok; returns its index.
  std::size_t add_master();
  // Waits until every running node says cluster_state:ok and `master` (a replica, say) is a master;
  // false when that does not happen within `limit`.
  bool wait_until_ok(std::optional<std::size_t> master, std::chrono::milliseconds limit);
  // Whether the node is a master, by its own word.
  bool is_master(std::size_t index) const;
  // The replica of the master at `index`.
  std::size_t replica_of(std::size_t index) const;

 private:
  RedisServerOptions node_options() const;

  RedisClusterOptions options_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<std::uint16_t> ports_;
};

}  // namespace korvo::testing
