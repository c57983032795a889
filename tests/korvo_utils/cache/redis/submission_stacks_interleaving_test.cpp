// Every interleaving, within the stated bounds, of how submitters hand requests to a connection's
// I/O thread: pushes onto per-thread stacks, a wake claimed only while the flag is clear, and an
// I/O thread that clears the flag and looks at every stack once more before it idles. The I/O
// thread here runs the connection's loop in miniature: it waits for a posted wake (or, connecting,
// is bound to look anyway), takes what the stacks hold until it may idle, and at the end drops the
// stacks as the last handle's release does. A request left in a stack while it idles shows as a run
// in which every thread waits.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <korvo/cache/redis/detail/submission_stacks.hpp>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "interleave/explorer.hpp"
#include "interleave/model_sync.hpp"

namespace korvo::redis::detail {
namespace {

struct Node {
  std::size_t submitter = 0;
  std::size_t order = 0;  // among its submitter's requests
  Node* link = nullptr;
};

struct ModelSync {
  template <class T>
  using Atomic = interleave::Atomic<T>;
  static void wait_for_zero(const Atomic<std::uint32_t>& count) {
    interleave::block_until([&count] { return count.peek() == 0; });
  }
};

using Stacks = BasicSubmissionStacks<Node, ModelSync>;

// How a submitter orders its two steps: as the connection does, or the wrong way round.
enum class Submission { kPushThenClaim, kClaimThenPush };

struct Connection {
  Connection(std::size_t submitters, std::size_t each, bool connecting)
      : nodes(submitters * each), next_order(submitters, 0), bound_to_look(connecting) {
    if (connecting) stacks->hold_wake();
  }

  void submit(std::size_t submitter, std::size_t each, Submission order) {
    Stacks& shared = *stacks;
    for (std::size_t i = 0; i < each; ++i) {
      Node& node = nodes[submitter * each + i];
      node.submitter = submitter;
      node.order = i;
      Stacks::Submitter hold(shared, submitter);
      if (order == Submission::kClaimThenPush) {
        if (hold.claim_wake()) wakes.fetch_add(1);
        hold.push(node);
      } else {
        hold.push(node);
        if (hold.claim_wake()) wakes.fetch_add(1);
      }
    }
  }

  void run_io_thread() {
    int handled = 0;
    while (taken < nodes.size()) {
      if (!std::exchange(bound_to_look, false)) {
        interleave::block_until([this, handled] { return wakes.peek() > handled; });
        ++handled;
      }
      do {
        stacks->take([this](Node* oldest, Node* newest) {
          for (Node* node = oldest;; node = node->link) {
            if (node->order != next_order[node->submitter]++) {
              interleave::fail("a submitter's requests came out of order");
            }
            ++taken;
            if (node == newest) break;
          }
        });
      } while (stacks->go_idle());
    }
    // A submitter may still be reading the flag after its request was taken: the stacks wait.
    stacks.reset();
  }

  std::unique_ptr<Stacks> stacks = std::make_unique<Stacks>();
  std::vector<Node> nodes;
  std::vector<std::size_t> next_order;
  std::size_t taken = 0;  // the I/O thread's own
  bool bound_to_look;
  interleave::Atomic<int> wakes{0};  // posted to the I/O thread
};

interleave::Stats explore_connection(std::size_t submitters, std::size_t each, bool connecting,
                                     Submission order) {
  std::shared_ptr<Connection> connection;
  return interleave::explore(
      [&] {
        connection = std::make_shared<Connection>(submitters, each, connecting);
        interleave::Scenario scenario;
        for (std::size_t i = 0; i < submitters; ++i) {
          scenario.threads.emplace_back(
              [&connection, i, each, order] { connection->submit(i, each, order); });
        }
        scenario.threads.emplace_back([&connection] { connection->run_io_thread(); });
        return scenario;
      },
      {.max_preemptions = 2, .max_steps = 2000, .live_allocations = {}});
}

// Submitters on different stacks (the I/O thread's last look must cover each), one submitter
// with requests in a row, and one racing the end of a connection being made: every request is
// taken, each thread's in order. (Larger scenarios take minutes to explore.)
TEST(SubmissionStacksInterleaving, NoRequestIsLeftWhileTheIoThreadIdles) {
  for (const auto& [submitters, each, connecting] :
       std::vector<std::tuple<std::size_t, std::size_t, bool>>{
           {2, 1, false}, {1, 2, false}, {1, 1, true}}) {
    const interleave::Stats stats =
        explore_connection(submitters, each, connecting, Submission::kPushThenClaim);
    EXPECT_GT(stats.runs, 10U) << submitters << " submitters, " << each << " each";
  }
}

// The check can fail: a submitter that claims the wake before it pushes lets the I/O thread take
// nothing, idle, and miss the push that follows.
TEST(SubmissionStacksInterleavingDeathTest, AClaimBeforeThePushLosesAWakeUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(explore_connection(1, 1, false, Submission::kClaimThenPush), "deadlock");
}

}  // namespace
}  // namespace korvo::redis::detail
