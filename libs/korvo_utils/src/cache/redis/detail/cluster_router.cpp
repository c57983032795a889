/*
 * Routes commands through a table from hash slot to node index, and corrects that table from what
 * the servers answer. `connect` fills it through `load_slots`; `execute` looks up the key's slot,
 * and a redirection, a broken connection or a slot without an owner sends it to `node_at`,
 * `reload` or both before the next attempt. The table and the node list share `mutex_`, held only
 * in blocks without a `co_await`, while `reloading_` admits one reload at a time.
 */
#include <algorithm>
#include <charconv>
#include <exception>
#include <korvo/cache/redis/detail/cluster_router.hpp>
#include <korvo/cache/redis/detail/connection_failure.hpp>
#include <korvo/cache/redis/detail/server_error.hpp>
#include <korvo/runtime/sleep.hpp>
#include <mutex>
#include <string>
#include <utility>

namespace korvo::redis::detail {

namespace {

bool same_node(const Endpoint& a, const Endpoint& b) noexcept {
  return a.host == b.host && a.port == b.port;
}

std::string name_of(const Endpoint& endpoint) {
  return endpoint.host + ":" + std::to_string(endpoint.port);
}

struct Redirection {
  bool ask = false;  // else MOVED
  std::uint16_t slot = 0;
  Endpoint target;
};

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381"; none for any other error.
std::optional<Redirection> redirection_in(std::string_view reply) {
  Redirection redirection;
  if (reply.starts_with("MOVED ")) {
    reply.remove_prefix(6);
  } else if (reply.starts_with("ASK ")) {
    redirection.ask = true;
    reply.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const std::size_t space = reply.find(' ');
  const std::size_t colon = reply.rfind(':');
  if (space == std::string_view::npos || colon == std::string_view::npos || colon < space) {
    return std::nullopt;
  }
  const std::string_view slot = reply.substr(0, space);
  const std::string_view port = reply.substr(colon + 1);
  // A slot too large for 16 bits fails in `from_chars`; the last test rejects one that fits but
  // lies past the table, because `execute` uses it as an index into `owners_`.
  if (std::from_chars(slot.data(), slot.data() + slot.size(), redirection.slot).ec != std::errc{} ||
      std::from_chars(port.data(), port.data() + port.size(), redirection.target.port).ec !=
          std::errc{} ||
      redirection.slot >= kClusterSlots) {
    return std::nullopt;
  }
  redirection.target.host = std::string(reply.substr(space + 1, colon - space - 1));
  return redirection;
}

// The errors a cluster gives while a failover or a resharding is under way.
bool cluster_unsettled(std::string_view reply) {
  return reply.starts_with("CLUSTERDOWN") || reply.starts_with("TRYAGAIN");
}

// Ends a reload, however it ends.
struct ReloadDone {
  // Made only by the task that set the flag. A destructor covers each `co_return` in `reload` as
  // well as an exception, which would otherwise leave the flag set and block later reloads.
  explicit ReloadDone(std::atomic<bool>& flag) noexcept : reloading(flag) {}
  ReloadDone(const ReloadDone&) = delete;
  ReloadDone& operator=(const ReloadDone&) = delete;
  ~ReloadDone() { reloading.store(false, std::memory_order_release); }
  std::atomic<bool>& reloading;
};

struct SlotRange {
  std::uint16_t first;
  std::uint16_t last;
  Endpoint master;
};

// CLUSTER SLOTS: an array of [first, last, [host, port, ...], replicas...]. An empty host means
// the node that was asked.
std::expected<std::vector<SlotRange>, CacheError> slot_ranges_in(const Reply& reply,
                                                                 const Endpoint& asked) {
  const CacheError malformed{"CLUSTER SLOTS of " + name_of(asked) + " gave an unexpected reply"};
  if (reply.kind != Reply::Kind::kArray) return std::unexpected(malformed);
  std::vector<SlotRange> ranges;
  // One bad entry rejects the whole reply, so `load_slots` never replaces the table with part of a
  // map.
  for (const Reply& entry : reply.elements) {
    if (entry.kind != Reply::Kind::kArray || entry.elements.size() < 3) {
      return std::unexpected(malformed);
    }
    const Reply& first = entry.elements[0];
    const Reply& last = entry.elements[1];
    const Reply& master = entry.elements[2];
    // Order matters: kinds and sizes are tested before the values they protect are read. The range
    // tests then make the casts to 16 bits below lossless and keep `first` to `last` inside the
    // table.
    if (first.kind != Reply::Kind::kInteger || last.kind != Reply::Kind::kInteger ||
        master.kind != Reply::Kind::kArray || master.elements.size() < 2 ||
        master.elements[0].kind != Reply::Kind::kString ||
        master.elements[1].kind != Reply::Kind::kInteger || first.integer < 0 ||
        last.integer < first.integer || last.integer >= kClusterSlots ||
        master.elements[1].integer <= 0 || master.elements[1].integer > 65535) {
      return std::unexpected(malformed);
    }
    Endpoint endpoint;
    endpoint.host = master.elements[0].text.empty() ? asked.host : master.elements[0].text;
    endpoint.port = static_cast<std::uint16_t>(master.elements[1].integer);
    ranges.push_back({static_cast<std::uint16_t>(first.integer),
                      static_cast<std::uint16_t>(last.integer), std::move(endpoint)});
  }
  return ranges;
}

}  // namespace

ClusterRouter::ClusterRouter(const RedisUrl& url, std::uint32_t connections,
                             std::chrono::seconds timeout)
    : credentials_(url), connections_(connections), timeout_(timeout) {
  // The member's own initializer leaves zeros, and 0 is a valid index: without this each slot
  // would seem to belong to the first node.
  owners_.fill(kNoNode);
}

RedisUrl ClusterRouter::url_of(const Endpoint& endpoint) const {
  RedisUrl url = credentials_;
  url.cluster = false;
  url.endpoints = {endpoint};
  return url;
}

Task<std::expected<std::shared_ptr<ClusterRouter>, CacheError>> ClusterRouter::connect(
    const RedisUrl& url, std::uint32_t connections, std::chrono::seconds timeout) {
  auto router = std::make_shared<ClusterRouter>(url, connections, timeout);
  std::string failures;
  for (const Endpoint& seed : url.endpoints) {
    // Registers the seed as a node, so it stays a candidate for later reloads even if the map
    // names the servers differently.
    const std::int32_t index = router->node_at(seed);
    const std::optional<CacheError> error =
        co_await router->load_slots(*router->pool_of_node(index), seed);
    if (!error) co_return router;
    failures += (failures.empty() ? "" : "; ") + error->message;
  }
  co_return std::unexpected(
      CacheError{"no seed node of the cluster gave its slot map: " + failures});
}

// Null when the slot has no owner. The returned pointer shares ownership, so the pool can be used
// after the lock is gone, even while `nodes_` grows.
std::shared_ptr<RedisPool> ClusterRouter::pool_of_slot(std::uint16_t slot) const {
  const std::shared_lock lock(mutex_);
  const std::int32_t owner = owners_[slot];
  if (owner == kNoNode) return nullptr;
  return nodes_[static_cast<std::size_t>(owner)].pool;
}

std::shared_ptr<RedisPool> ClusterRouter::pool_of_node(std::int32_t index) const {
  const std::shared_lock lock(mutex_);
  return nodes_[static_cast<std::size_t>(index)].pool;
}

std::int32_t ClusterRouter::node_at(const Endpoint& endpoint) {
  const auto known = [&]() -> std::int32_t {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (same_node(nodes_[i].endpoint, endpoint)) return static_cast<std::int32_t>(i);
    }
    return kNoNode;
  };
  {
    const std::shared_lock lock(mutex_);
    if (const std::int32_t index = known(); index != kNoNode) return index;
  }
  // Made under the lock, so that the tasks that meet a new node at once share one pool; it makes
  // no connection until its first request.
  const std::unique_lock lock(mutex_);
  // Another task may have added the node between the release of the shared lock and this one;
  // without a second look it would get two entries.
  if (const std::int32_t index = known(); index != kNoNode) return index;
  // Nodes are only ever appended, which keeps the indices stored in `owners_` valid.
  nodes_.push_back({endpoint, RedisPool::open(url_of(endpoint), connections_, timeout_)});
  return static_cast<std::int32_t>(nodes_.size() - 1);
}

Task<std::optional<CacheError>> ClusterRouter::load_slots(RedisPool& from, const Endpoint& asked) {
  const std::array<std::string_view, 2> command{"CLUSTER", "SLOTS"};
  Reply reply;
  try {
    reply = co_await from.execute(command);
  } catch (const CacheFailure& failure) {
    // Returned as a value, so that `connect` and `reload` can go on to the next node.
    co_return failure.error();
  }
  auto ranges = slot_ranges_in(reply, asked);
  if (!ranges) co_return std::move(ranges.error());
  std::vector<std::pair<const SlotRange*, std::int32_t>> owned;
  owned.reserve(ranges->size());
  // Indices are resolved before the lock below, because `node_at` locks the same non-recursive
  // mutex and would deadlock under it.
  for (const SlotRange& range : *ranges) owned.emplace_back(&range, node_at(range.master));
  const std::unique_lock lock(mutex_);
  // Cleared first, so a slot the new map leaves out ends with no owner instead of a stale one.
  owners_.fill(kNoNode);
  for (const auto& [range, index] : owned) {
    // `last` is inclusive, hence the + 1: a range 0 to 5460 fills 5461 entries.
    std::fill(owners_.begin() + range->first, owners_.begin() + range->last + 1, index);
  }
  co_return std::nullopt;
}

Task<void> ClusterRouter::reload() {
  // The loser leaves before the guard exists; otherwise its exit would clear the flag of the
  // reload still running.
  if (reloading_.exchange(true, std::memory_order_acq_rel)) co_return;
  const ReloadDone done(reloading_);
  const Clock::time_point now = Clock::now();
  if (now - last_reload_ < kReloadInterval) co_return;
  // Set before the attempt, so a reload that fails also counts towards the interval.
  last_reload_ = now;
  std::vector<Node> nodes;
  {
    const std::shared_lock lock(mutex_);
    // A copy, since `load_slots` suspends and may append to `nodes_` through `node_at`, which
    // would invalidate iterators into it.
    nodes = nodes_;
  }
  for (const Node& node : nodes) {
    // A node that is gone fails at once (refused, or its connection backing off): the next one.
    if (!co_await load_slots(*node.pool, node.endpoint)) co_return;
  }
}

Task<Reply> ClusterRouter::execute(std::string_view key, std::span<const std::string_view> args,
                                   std::stop_token stop) {
  const std::uint16_t slot = key_slot(key);
  const Clock::time_point deadline = Clock::now() + timeout_;
  std::shared_ptr<RedisPool> asked;  // the node an ASK named, for the next attempt only
  for (int redirections = 0;;) {
    const bool asking = asked != nullptr;
    // The move empties `asked`, so the attempt after this one goes by the table again unless
    // another ASK comes.
    const std::shared_ptr<RedisPool> pool = asking ? std::move(asked) : pool_of_slot(slot);
    std::optional<Redirection> redirection;
    // Kept for after the handlers, because a `co_await` is not allowed inside a catch block.
    std::exception_ptr unsettled;  // a failure that a changing cluster may soon mend
    if (!pool) {
      unsettled = std::make_exception_ptr(
          CacheFailure(CacheError{"no node of the cluster serves slot " + std::to_string(slot)}));
    } else {
      try {
        // Awaited inside the try so that failures land in the handlers below. A late reply is a
        // plain `CacheFailure`, not a `ConnectionFailure`, and goes to the caller without a retry.
        co_return co_await (asking ? pool->execute_asking(args, stop) : pool->execute(args, stop));
      } catch (const ServerError& error) {
        redirection = redirection_in(error.reply());
        if (redirection) {
          // Counts before the test takes effect: redirections one to five are followed, and the
          // sixth is rethrown.
          if (redirections++ == kMaxRedirections) throw;
        } else if (cluster_unsettled(error.reply())) {
          unsettled = std::current_exception();
        } else {
          throw;
        }
      } catch (const ConnectionFailure&) {
        unsettled = std::current_exception();
      }
    }
    if (redirection) {
      const std::int32_t index = node_at(redirection->target);
      if (redirection->ask) {
        // The table stays as it is: during a migration the slot still belongs to the node that
        // answered ASK.
        asked = pool_of_node(index);
        continue;
      }
      {
        const std::unique_lock lock(mutex_);
        // Needed even with the reload below, which may return at once when one is running or began
        // under 100 ms ago; the next attempt then relies on this entry.
        owners_[redirection->slot] = index;
      }
      co_await reload();
      continue;
    }
    // The node is down, or the cluster is failing one over: a new map, and again in a moment.
    if (Clock::now() + kRetryPause >= deadline) std::rethrow_exception(unsettled);
    // Reached only if the pause ends before the deadline: with a 1 s timeout, a failure at 985 ms
    // is rethrown, since 985 + 20 passes 1000.
    co_await reload();
    co_await sleep_for(kRetryPause, stop);
  }
}

}  // namespace korvo::redis::detail
