// End-to-end: the cachedrill binary against Redis servers that the tests start themselves.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_run.hpp"
#include "redis/redis_server.hpp"

namespace cachedrill {
namespace {

using namespace std::chrono_literals;
using korvo::testing::RedisCluster;
using korvo::testing::RedisServer;
using Clock = std::chrono::steady_clock;

TEST(CachedrillOnRedis, RunsTheSixPhasesOnAServerAndOnAClusterAndLeavesNoKey) {
  RedisServer server;
  const ProgramRun on_server = run_cachedrill("--cache " + server.url() + " --peers 3000");
  EXPECT_EQ(on_server.exit_status, 0) << on_server.stderr_text;
  expect_report(on_server.stdout_text, "3000", "redis");
  EXPECT_EQ(on_server.stderr_text, "");
  EXPECT_EQ(server.query({"DBSIZE"}), ":0");
  // Schemes are case-insensitive.
  const ProgramRun upper_case =
      run_cachedrill("--cache REDIS://127.0.0.1:" + std::to_string(server.port()) + " --peers 10");
  EXPECT_EQ(upper_case.exit_status, 0) << upper_case.stderr_text;
  expect_report(upper_case.stdout_text, "10", "redis");

  RedisCluster cluster;
  const ProgramRun on_cluster = run_cachedrill("--cache " + cluster.url() + " --peers 3000");
  EXPECT_EQ(on_cluster.exit_status, 0) << on_cluster.stderr_text;
  expect_report(on_cluster.stdout_text, "3000", "redis");
  for (std::size_t node = 0; node < 3; ++node) {
    EXPECT_EQ(cluster.node(node).query({"DBSIZE"}), ":0") << "node " << node;
  }
}

// A cache that cannot be opened ends the run at once, after the type line, with a clear message.
TEST(CachedrillOnRedis, ACacheThatCannotBeOpenedIsAClearErrorWithinSeconds) {
  const std::string dead_url = [] {
    RedisServer gone;
    return gone.url();
  }();
  struct Case {
    std::string url;
    std::string says;
  };
  for (const Case& row :
       {Case{dead_url, "refused"}, Case{"rediss://127.0.0.1:1", "TLS (rediss://) is not supported"},
        Case{"rediss+cluster://127.0.0.1:1", "TLS (rediss+cluster://) is not supported"},
        Case{"redis://127.0.0.1:99999", "port"}}) {
    const auto start = Clock::now();
    const ProgramRun run = run_cachedrill("--cache " + row.url + " --peers 10");
    EXPECT_LT(Clock::now() - start, 10s) << row.url;
    EXPECT_EQ(run.exit_status, 1) << row.url;
    EXPECT_EQ(run.stdout_text, "Start benchmark type: redis\n") << row.url;
    EXPECT_TRUE(run.stderr_text.starts_with("cachedrill: cannot open the cache: "))
        << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(row.says), std::string::npos) << run.stderr_text;
  }
}

// The server dies while a long phase runs: the operations fail, the run ends with a message per
// phase and a non-zero status, and nothing hangs.
TEST(CachedrillOnRedis, AServerKilledDuringAPhaseEndsTheRunNonZeroWithinAMinute) {
  RedisServer server;
  const auto dir =
      std::filesystem::temp_directory_path() / ("cachedrill_kill_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string out = (dir / "stdout").string();
  const std::string err = (dir / "stderr").string();
  const std::string command = std::string(CACHEDRILL_BINARY) + " --cache " + server.url() +
                              " --peers 1000000 >" + out + " 2>" + err;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Killed once the Insert phase has started and the server holds some of its records.
  const auto started = Clock::now();
  while (server.query({"DBSIZE"}) == ":0" && Clock::now() - started < 30s) {
    std::this_thread::sleep_for(10ms);
  }
  server.kill();
  int status = 0;
  const auto killed = Clock::now();
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() - killed > 60s) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "cachedrill still ran a minute after its server died";
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string errors = read_file(err);
  EXPECT_NE(errors.find("operations failed; first error: "), std::string::npos) << errors;
  EXPECT_TRUE(read_file(out).starts_with("Start benchmark type: redis\nInsert 1000000 peers"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cachedrill
