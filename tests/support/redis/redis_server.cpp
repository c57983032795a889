/*
 * Runs real `redis-server` processes for tests and talks to them over raw loopback sockets,
 * without a client library. Starting a server picks a port, spawns the process and sends PING
 * until something comes back or the process exits; later queries go through the same
 * one-connection-per-command helper. `pid_` is the shared state behind starting, stopping and
 * killing: it is -1 whenever there is no process to signal or wait for. The cluster part builds on
 * this by starting its nodes, joining them with `redis-cli`, then polling what the nodes report
 * about themselves until it is usable.
 */
#include "redis/redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

// POSIX leaves this declaration to the program; spawned processes get the test's own environment
// through it.
extern char** environ;

namespace korvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds more than a server's start: each `query` and each wait for the cluster to settle gets
// this much as well.
constexpr std::chrono::seconds kStartLimit{20};

// Owns one descriptor and closes it on every way out, early returns and exceptions included. A
// negative value, as a failed `socket` returns, is held but not closed. Copying is deleted because
// two owners would close the same number twice, possibly hitting a descriptor opened in between.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port the kernel has just handed out for 127.0.0.1; the server may still lose it to another
// process before it binds, which `RedisServer` retries.
std::uint16_t free_port() {
  const Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
  // Port 0 lets the kernel choose; `getsockname` then overwrites `address` with the choice. The
  // probe socket closes on return, which frees the port for the server.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (probe.get() < 0 ||
      ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "no free loopback port");
  }
  return ntohs(address.sin_port);
}

// Builds a request as a Redis array of bulk strings: {"AUTH", "pw"} becomes `*2`, `$4`, `AUTH`,
// `$2`, `pw`, each ended by CRLF. Lengths are counted in bytes, so an argument may hold spaces,
// line breaks or zeros without any quoting.
std::string encode(const std::vector<std::string>& command) {
  std::string out;
  const auto line = [&out](char kind, std::size_t count) {
    out += kind;
    out += std::to_string(count);
    out += "\r\n";
  };
  line('*', command.size());
  for (const std::string& arg : command) {
    line('$', arg.size());
    out += arg;
    out += "\r\n";
  }
  return out;
}

// Reads until `reply` holds one whole reply of the kinds the fixture asks for (a line, or a bulk
// string), or the limit passes.
bool read_reply(int fd, std::string& reply, Clock::time_point limit) {
  // The buffer is examined before the socket is read, so a reply that arrived together with an
  // earlier one is found without waiting for more data, which might never come.
  for (;;) {
    const std::size_t line_end = reply.find("\r\n");
    if (line_end != std::string::npos) {
      if (reply[0] != '$') return true;
      const long length = std::strtol(reply.c_str() + 1, nullptr, 10);
      // The total needed is the header, its CRLF, the text and the closing CRLF: for `$5`, CRLF,
      // `hello`, CRLF, `line_end` is 2 and 2 + 2 + 5 + 2 = 11 bytes must be there. A negative
      // length is Redis's null reply, which has no text after its header.
      if (length < 0 || reply.size() >= line_end + 2 + static_cast<std::size_t>(length) + 2) {
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    // The wait is recomputed on every round, so a reply trickling in piece by piece cannot stretch
    // the total beyond `limit`.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
}

// One command on a fresh connection; nullopt when nothing answers in time.
std::optional<std::string> ask(std::uint16_t port, const std::optional<std::string>& password,
                               const std::vector<std::string>& command,
                               std::chrono::milliseconds patience) {
  const Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in address = loopback(port);
  if (fd.get() < 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  const auto limit = Clock::now() + patience;
  std::string request;
  // AUTH and the command go out in one write; the server answers them in order, so two replies
  // have to be read back.
  if (password) request += encode({"AUTH", *password});
  request += encode(command);
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string reply;
  if (password) {
    if (!read_reply(fd.get(), reply, limit)) return std::nullopt;
    // Drops only the reply to AUTH, a single line. Bytes after it already belong to the command's
    // reply and must stay in the buffer.
    reply.erase(0, reply.find("\r\n") + 2);
  }
  if (!read_reply(fd.get(), reply, limit)) return std::nullopt;
  const std::size_t line_end = reply.find("\r\n");
  // Replies other than bulk strings keep their type character, so PING gives `+PONG`, and an error
  // comes back as text starting with `-` instead of as nullopt.
  if (reply[0] != '$') return reply.substr(0, line_end);
  // For a null reply the length of -1 converts to the largest `size_t`, and `substr` then takes
  // the rest, which is nothing: the caller sees an empty string.
  const std::size_t length = static_cast<std::size_t>(std::strtol(reply.c_str() + 1, nullptr, 10));
  return reply.substr(line_end + 2, length);
}

// Runs `args` with its standard output sent to /dev/null (the server logs to its file; the cluster
// tool's report would only clutter the test's output).
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow the strings in `args`, which therefore must stay unchanged until the spawn
  // call returns. The terminating null pointer is how the callee finds the end.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The error number is the return value here, not `errno`. The program is looked up in PATH.
  const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot run " + args[0]);
  return pid;
}

// Whether the process has ended (and is reaped).
bool ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvo-redis-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, hence the writable `data()`; `pattern` holds the real
  // name only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make a directory for Redis");
  }
  directory_ = pattern;
  // Another process may take the port between the probe and the server's bind: try a few.
  for (int attempt = 0; attempt < 10; ++attempt) {
    port_ = free_port();
    if (start()) return;
  }
  // The destructor does not run for an object whose constructor throws, so the directory has to be
  // removed here.
  std::filesystem::remove_all(directory_);
  throw std::runtime_error("redis-server did not start; see its log in " + directory_.string());
}

RedisServer::~RedisServer() {
  // The process must be gone first, since it keeps its log, and possibly a socket and a cluster
  // file, in the directory. The `error_code` overload then keeps a failed removal from throwing
  // out of a destructor.
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string RedisServer::socket_path() const {
  return options_.unix_socket ? (directory_ / "redis.sock").string() : std::string();
}

std::string RedisServer::url() const {
  return "redis://127.0.0.1:" + std::to_string(port_);
}

// Makes one attempt on the current `port_`. On false no process is left and `pid_` is -1, so the
// caller can pick another port and call again.
bool RedisServer::start() {
  std::vector<std::string> args{"redis-server",
                                "--port",
                                std::to_string(port_),
                                "--bind",
                                "127.0.0.1",
                                "--save",
                                "",
                                "--appendonly",
                                "no",
                                "--daemonize",
                                "no",
                                "--dir",
                                directory_.string(),
                                "--logfile",
                                (directory_ / "redis.log").string()};
  if (options_.password) args.insert(args.end(), {"--requirepass", *options_.password});
  if (options_.unix_socket) {
    args.insert(args.end(), {"--unixsocket", socket_path(), "--unixsocketperm", "700"});
  }
  if (options_.cluster) {
    args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-config-file",
                             (directory_ / "nodes.conf").string()});
  }
  // Extra settings are passed as they are; each name must be followed by its value.
  args.insert(args.end(), options_.settings.begin(), options_.settings.end());
  pid_ = spawn(args);
  const auto limit = Clock::now() + kStartLimit;
  while (Clock::now() < limit) {
    if (ended(pid_)) {
      // The process is already reaped; keeping its pid would let `stop` or `kill` signal an
      // unrelated process that got the same number.
      pid_ = -1;
      return false;  // it could not bind, most likely
    }
    // With a password, PING without AUTH is refused, which is an answer too.
    if (ask(port_, std::nullopt, {"PING"}, std::chrono::milliseconds(500))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return false;
}

// Does nothing when no process is held, so it may follow `kill` or a failed start. The wait has no
// time limit and lasts until the server has shut down.
void RedisServer::stop() noexcept {
  if (pid_ < 0) return;
  ::kill(pid_, SIGCONT);  // a paused server cannot handle SIGTERM
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// SIGKILL also ends a paused server, so no SIGCONT is needed. The `::` matters in here: a plain
// `kill` would name this member instead of the system call.
void RedisServer::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RedisServer::restart() {
  kill();
  // The old listening socket is gone with the process; Redis binds with SO_REUSEADDR.
  if (!start()) throw std::runtime_error("redis-server did not restart on its port");
}

void RedisServer::pause() {
  ::kill(pid_, SIGSTOP);
}

void RedisServer::resume() {
  ::kill(pid_, SIGCONT);
}

std::string RedisServer::query(const std::vector<std::string>& command) const {
  // Credentials come from the options alone. An error reply is returned like any other; only
  // silence or a failed connection throws.
  std::optional<std::string> reply = ask(port_, options_.password, command, kStartLimit);
  if (!reply)
    throw std::runtime_error("no answer from the Redis server on port " + std::to_string(port_));
  return *reply;
}

RedisServerOptions RedisCluster::node_options() const {
  RedisServerOptions options;
  options.cluster = true;
  options.settings = {"--cluster-node-timeout", std::to_string(options_.node_timeout.count()),
                      "--cluster-require-full-coverage",
                      options_.require_full_coverage ? "yes" : "no",
                      // Promoted however long ago it last heard from its master.
                      "--cluster-replica-validity-factor", "0"};
  return options;
}

RedisCluster::RedisCluster(RedisClusterOptions options) : options_(options) {
  // With 3 masters and 2 replicas each, this is 3 * (1 + 2) = 9 servers.
  const std::size_t count = options_.masters * (1 + options_.replicas_per_master);
  for (std::size_t index = 0; index < count; ++index) {
    nodes_.push_back(std::make_unique<RedisServer>(node_options()));
    ports_.push_back(nodes_.back()->port());
  }
  std::vector<std::string> create{"redis-cli", "--cluster", "create"};
  // Order matters: the tool takes the first addresses as masters, which is why indexes below
  // `masters` are the masters and the rest replicas.
  for (const std::uint16_t port : ports_) create.push_back("127.0.0.1:" + std::to_string(port));
  // The second option accepts the proposed layout without a prompt, which nobody would be there to
  // answer.
  create.insert(create.end(), {"--cluster-replicas", std::to_string(options_.replicas_per_master),
                               "--cluster-yes"});
  const pid_t pid = spawn(create);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("redis-cli --cluster create failed");
  }
  // The nodes agree on the slots a little after the tool has assigned them.
  if (!wait_until_ok(std::nullopt, kStartLimit)) {
    throw std::runtime_error("the Redis cluster did not reach cluster_state:ok");
  }
  const auto limit = Clock::now() + kStartLimit;
  // The index moves on only once that replica reports its link, so the same node is asked again
  // until then. One deadline covers all replicas together; with none, the loop is skipped.
  for (std::size_t index = options_.masters; index < nodes_.size();) {
    if (nodes_[index]->query({"INFO", "replication"}).find("master_link_status:up") !=
        std::string::npos) {
      ++index;
    } else if (Clock::now() > limit) {
      throw std::runtime_error("a replica of the Redis cluster did not link to its master");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

bool RedisCluster::wait_until_ok(std::optional<std::size_t> master,
                                 std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  const auto ok = [&] {
    for (const auto& node : nodes_) {
      // Killed nodes are passed over, since querying one would throw. `master`, when given, is
      // queried without this check and so must be running.
      if (node->running() &&
          node->query({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) {
        return false;
      }
    }
    return !master || is_master(*master);
  };
  // The condition is tested before the clock, so even a limit of zero gets one full check.
  while (!ok()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool RedisCluster::is_master(std::size_t index) const {
  return nodes_[index]->query({"INFO", "replication"}).find("role:master") != std::string::npos;
}

std::size_t RedisCluster::replica_of(std::size_t index) const {
  // The line end is part of the search text: without it, port 4567 would also match a replica
  // whose master is on 45671.
  const std::string link = "master_port:" + std::to_string(ports_[index]) + "\r\n";
  for (std::size_t other = 0; other < nodes_.size(); ++other) {
    // The master itself is not asked, so this works after it was killed, as long as a replica
    // still names it. With several replicas, the lowest index wins.
    if (other != index && nodes_[other]->running() &&
        nodes_[other]->query({"INFO", "replication"}).find(link) != std::string::npos) {
      return other;
    }
  }
  throw std::runtime_error("no replica of the node on port " + std::to_string(ports_[index]));
}

std::size_t RedisCluster::add_master() {
  nodes_.push_back(std::make_unique<RedisServer>(node_options()));
  ports_.push_back(nodes_.back()->port());
  // Only the first node is told, so it must be running; the nodes pass the news on among
  // themselves, which is why the others are polled below.
  nodes_.front()->query({"CLUSTER", "MEET", "127.0.0.1", std::to_string(ports_.back())});
  // Met when every running node lists every other by its id, none still in the handshake (whose
  // entries count among the known nodes under a made-up id).
  std::vector<std::string> ids;
  // Collected once, the new node's id included, and then looked up in every running node's table
  // on each poll.
  for (const auto& node : nodes_) {
    if (node->running()) ids.push_back(node->query({"CLUSTER", "MYID"}));
  }
  const auto met = [&] {
    for (const auto& node : nodes_) {
      if (!node->running()) continue;
      const std::string table = node->query({"CLUSTER", "NODES"});
      if (table.find("handshake") != std::string::npos) return false;
      for (const std::string& id : ids) {
        if (table.find(id) == std::string::npos) return false;
      }
    }
    return true;
  };
  const auto limit = Clock::now() + kStartLimit;
  while (!met()) {
    if (Clock::now() > limit) {
      throw std::runtime_error("the nodes of the Redis cluster did not meet the new one");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A node that has just joined says the cluster is down for a while, and refuses keys meanwhile.
  if (!wait_until_ok(std::nullopt, kStartLimit)) {
    throw std::runtime_error("the new node of the Redis cluster did not reach cluster_state:ok");
  }
  // The new node goes after the replicas: with 3 masters and 3 replicas it gets index 6. `url`
  // goes by the configured number of masters and does not list it.
  return nodes_.size() - 1;
}

std::string RedisCluster::url() const {
  std::string url = "redis+cluster://";
  for (std::size_t index = 0; index < options_.masters; ++index) {
    if (index != 0) url += ",";
    url += "127.0.0.1:" + std::to_string(ports_[index]);
  }
  return url;
}

}  // namespace korvo::testing
