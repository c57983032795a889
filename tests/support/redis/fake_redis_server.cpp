/*
 * Accepts loopback connections and answers their commands from one background thread that polls
 * the listener and every client. Bytes read are gathered per connection until a whole command can
 * be cut off the front, which goes to the answer callback on that same thread. The reply is sent
 * in full before the next command is taken; a missing reply or a failed send closes the
 * connection.
 */
#include "redis/fake_redis_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace korvo::testing {
namespace {

struct Client {
  int fd;
  std::size_t index;
  std::string buffer;
};

// Reads "<prefix><number>\r\n" at `at`; none while the line is incomplete.
std::optional<long> number_line(const std::string& buffer, std::size_t& at, char prefix) {
  // With `at` at the end of the buffer the search fails first, so `buffer[at]` is not read. `at`
  // moves only on success.
  const std::size_t end = buffer.find("\r\n", at);
  if (end == std::string::npos || buffer[at] != prefix) return std::nullopt;
  long value = 0;
  std::from_chars(buffer.data() + at + 1, buffer.data() + end, value);
  at = end + 2;
  return value;
}

// Takes one whole command off the front of `buffer`; none while it is incomplete.
std::optional<std::vector<std::string>> take_command(std::string& buffer) {
  std::size_t at = 0;
  const std::optional<long> count = number_line(buffer, at, '*');
  if (!count) return std::nullopt;
  std::vector<std::string> command;
  for (long index = 0; index < *count; ++index) {
    const std::optional<long> length = number_line(buffer, at, '$');
    if (!length || buffer.size() < at + static_cast<std::size_t>(*length) + 2) return std::nullopt;
    command.push_back(buffer.substr(at, static_cast<std::size_t>(*length)));
    at += static_cast<std::size_t>(*length) + 2;
  }
  buffer.erase(0, at);
  return command;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

FakeRedisServer::FakeRedisServer(Answer answer) : answer_(std::move(answer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one, and getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, since close may overwrite errno. The destructor does not run when a constructor
    // throws, so the socket is closed here.
    const int error = errno;
    if (listener_ >= 0) ::close(listener_);
    throw std::system_error(error, std::generic_category(), "no loopback listener");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeRedisServer::~FakeRedisServer() {
  // The thread must have ended before the listener is closed, as it still polls that descriptor.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

// One thread for the listener and every connection; it looks at the stop flag every 20 ms.
void FakeRedisServer::serve() {
  std::vector<Client> clients;
  while (!stopping_) {
    std::vector<pollfd> ready{{listener_, POLLIN, 0}};
    for (const Client& client : clients) ready.push_back({client.fd, POLLIN, 0});
    if (::poll(ready.data(), ready.size(), 20) <= 0) continue;
    if ((ready[0].revents & POLLIN) != 0) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0) clients.push_back({fd, accepted_++, {}});
    }
    // Entry `at` belongs to client `at - 1`, the listener being entry 0. A client accepted just
    // above has no entry yet and waits for the next poll.
    for (std::size_t at = 1; at < ready.size(); ++at) {
      if (ready[at].revents == 0) continue;
      Client& client = clients[at - 1];
      char chunk[4096];
      const ssize_t got = ::read(client.fd, chunk, sizeof chunk);
      bool open = got > 0;
      if (open) client.buffer.append(chunk, static_cast<std::size_t>(got));
      // One read may bring several commands, and each is answered in order.
      while (open) {
        const std::optional<std::vector<std::string>> command = take_command(client.buffer);
        if (!command) break;
        const std::optional<std::string> reply = answer_(client.index, *command);
        open = reply && send_all(client.fd, *reply);
      }
      if (!open) {
        ::close(client.fd);
        client.fd = -1;
      }
    }
    // Erased only after the loop, because removing a client earlier would shift the others away
    // from their poll entries.
    std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
  }
  for (const Client& client : clients) ::close(client.fd);
}

}  // namespace korvo::testing
