// End-to-end: the peerdrill binary itself, full size.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ProgramRun {
  int exit_status = -1;
  std::vector<std::string> stdout_lines;
  std::string stderr_text;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `<environment> peerdrill <arguments>` through the shell, standard output going to
// `stdout_target` (a file of the test when empty), and collects what it left behind.
ProgramRun run_peerdrill(const std::string& environment, const std::string& arguments,
                         const std::string& stdout_target = "") {
  const auto dir =
      std::filesystem::temp_directory_path() / ("peerdrill_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "stdout";
  const auto err = dir / "stderr";
  const auto status_file = dir / "status";
  const std::string command = "{ " + environment + " " + PEERDRILL_BINARY + " " + arguments +
                              " 2>" + err.string() +
                              (stdout_target.empty() ? " >" + out.string() : "") + "; echo $? >" +
                              status_file.string() + "; } " + stdout_target;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  ProgramRun run;
  run.exit_status = std::stoi(read_file(status_file));
  std::istringstream lines(std::filesystem::exists(out) ? read_file(out) : "");
  for (std::string line; std::getline(lines, line);) run.stdout_lines.push_back(line);
  run.stderr_text = read_file(err);
  std::filesystem::remove_all(dir);
  return run;
}

void expect_full_report(const ProgramRun& run) {
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::vector<std::string> expected = {
      "Start benchmark type: hashmap",
      "Insert 1000000 peers into cache",
      "Insert 1000000 peers into cache elapsed (0|[1-9][0-9]*)ms",
      "Read 1000000 peers from cache",
      "Read 1000000 peers from cache elapsed (0|[1-9][0-9]*)ms",
      "Read 1000000 peers' pk field from cache",
      "Read 1000000 peers' pk field from cache elapsed (0|[1-9][0-9]*)ms",
      "Set 1000000 peers into cache",
      "Set 1000000 peers into cache elapsed (0|[1-9][0-9]*)ms",
      "Set 1000000 peers' guid field into cache",
      "Set 1000000 peers' guid field into cache elapsed (0|[1-9][0-9]*)ms",
      "Remove 1000000 peers",
      "Remove 1000000 peers elapsed (0|[1-9][0-9]*)ms",
  };
  ASSERT_EQ(run.stdout_lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(run.stdout_lines[i], std::regex(expected[i])))
        << "line " << i + 1 << ": " << run.stdout_lines[i];
  }
  EXPECT_EQ(run.stderr_text, "");
}

// The first CPU this process may run on. Pinned there, the program builds one worker, so what it
// reserves for its threads (stacks, per-thread heaps) does not grow with the machine.
std::size_t first_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  constexpr std::size_t kLast = CPU_SETSIZE - 1;
  std::size_t cpu = 0;
  while (cpu < kLast && !CPU_ISSET(cpu, &set)) ++cpu;
  return cpu;
}

TEST(Peerdrill, WritesTheFullReportAndExitsZero) {
  expect_full_report(run_peerdrill("env -u CACHE_URL -u CACHE-URL", ""));
}

TEST(Peerdrill, IgnoresTheCacheUrlAndArguments) {
  expect_full_report(
      run_peerdrill("env CACHE_URL=redis://127.0.0.1:1/0 CACHE-URL=other", "--peers 5 extra"));
}

TEST(Peerdrill, AFailedWriteToStandardOutputIsFatal) {
  // A full device, and a pipe whose reader has gone (SIGPIPE must not end the process silently).
  for (const char* target : {">/dev/full", "| true"}) {
    const ProgramRun run = run_peerdrill("", "", target);
    EXPECT_EQ(run.exit_status, 101) << target;
    EXPECT_NE(run.stderr_text.find("thread 'main' failed at programs/drill/report.cpp:"),
              std::string::npos)
        << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("Failed writing to stdout: "), std::string::npos)
        << run.stderr_text;
  }
}

TEST(Peerdrill, RunningOutOfMemoryIsFatalWithOneLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve terabytes of shadow memory: no address-space limit fits";
#endif
  // Enough for the runtime with its one worker, far too little for the first phase's million
  // tasks: memory runs out early in the run, under either allocator.
  const ProgramRun run = run_peerdrill(
      "taskset -c " + std::to_string(first_allowed_cpu()) + " prlimit --as=400000000", "");
  EXPECT_EQ(run.exit_status, 101);
  EXPECT_TRUE(
      std::regex_match(run.stderr_text, std::regex("thread '[^'\\n]+' failed: out of memory\\n")))
      << run.stderr_text;
  // Failed tasks must not let the phase finish and report a time.
  const std::vector<std::string> started = {"Start benchmark type: hashmap",
                                            "Insert 1000000 peers into cache"};
  EXPECT_EQ(run.stdout_lines, started);
}

}  // namespace
