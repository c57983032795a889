// End-to-end: the cachedrill binary itself, on a small peer count, against the in-memory cache.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "program_run.hpp"

namespace cachedrill {
namespace {

TEST(Cachedrill, WritesTheReportAloneAndLeavesStandardErrorEmpty) {
  for (const char* arguments : {"--peers 1000", "--cache hashmap --peers=1000"}) {
    const ProgramRun run = run_cachedrill(arguments);
    EXPECT_EQ(run.exit_status, 0) << arguments << ": " << run.stderr_text;
    expect_report(run.stdout_text, "1000");
    EXPECT_EQ(run.stderr_text, "") << arguments;
  }
}

TEST(Cachedrill, HelpGoesToStandardOutputWithStatusZero) {
  const ProgramRun run = run_cachedrill("--help");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.stdout_text.starts_with("Usage: cachedrill [--cache URL] [--peers N]\n"))
      << run.stdout_text;
  for (const char* mentioned :
       {"redis+cluster://", "unix://", "case-insensitive", "Read pk", "Exit status", "101"}) {
    EXPECT_NE(run.stdout_text.find(mentioned), std::string::npos) << mentioned;
  }
  EXPECT_EQ(run.stdout_text.find("no Redis cache"), std::string::npos) << "the Redis cache is here";
  EXPECT_EQ(run.stderr_text, "");
}

// A wrong command line writes nothing on standard output, says what is wrong and how to get help
// on standard error, and exits with status 2 before any cache is opened.
TEST(Cachedrill, AWrongCommandLineIsRefusedWithStatusTwo) {
  struct Case {
    const char* arguments;
    const char* message;
  };
  for (const auto& [arguments, message] : {
           Case{"--bogus", "unknown option '--bogus'"},
           Case{"--peers 0", "--peers must be from 1 to 2147483647, not '0'"},
           Case{"--peers 99999999999", "--peers must be from 1 to 2147483647"},
           Case{"--peers lots", "--peers needs a whole number, not 'lots'"},
           Case{"--cache memcached://127.0.0.1:11211", "unknown cache URL scheme 'memcached'"},
           Case{"--cache", "--cache needs a value"},
       }) {
    const ProgramRun run = run_cachedrill(arguments);
    EXPECT_EQ(run.exit_status, 2) << arguments;
    EXPECT_EQ(run.stdout_text, "") << arguments;
    EXPECT_TRUE(run.stderr_text.starts_with(std::string("cachedrill: ") + message))
        << arguments << ": " << run.stderr_text;
    EXPECT_TRUE(run.stderr_text.ends_with("\nTry 'cachedrill --help' for more information.\n"))
        << run.stderr_text;
  }
}

// A pseudo-terminal's two ends: the test reads what the program writes to the terminal end.
class PseudoTerminal {
 public:
  PseudoTerminal() : main_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    EXPECT_GE(main_, 0);
    EXPECT_EQ(::grantpt(main_), 0);
    EXPECT_EQ(::unlockpt(main_), 0);
    // Nothing else in this test opens terminals, so the static buffer is not overwritten.
    terminal_path_ = ::ptsname(main_);  // NOLINT(concurrency-mt-unsafe)
    // Held open so that the terminal end outlives the program and its output stays readable.
    terminal_ = ::open(terminal_path_.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal_, 0);
  }
  ~PseudoTerminal() {
    ::close(terminal_);
    ::close(main_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& terminal_path() const { return terminal_path_; }

  // What has been written to the terminal end so far.
  std::string written() const {
    EXPECT_EQ(::fcntl(main_, F_SETFL, O_NONBLOCK), 0);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(main_, buffer, sizeof(buffer))) > 0;) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  int main_;
  int terminal_ = -1;
  std::string terminal_path_;
};

// On a terminal, each phase's progress is drawn as it starts and erased before its end line; the
// report on standard output is the same.
TEST(Cachedrill, ShowsProgressOnATerminalAndErasesIt) {
  const PseudoTerminal terminal;
  const ProgramRun run = run_cachedrill("--peers 1000", terminal.terminal_path());
  EXPECT_EQ(run.exit_status, 0);
  expect_report(run.stdout_text, "1000");
  const std::string progress = terminal.written();
  std::size_t at = 0;
  for (const char* phase : {"Insert", "Read", "Read pk", "Set", "Set guid", "Remove"}) {
    at = progress.find("\r" + std::string(phase) + ": 0/1000\x1b[K", at);
    ASSERT_NE(at, std::string::npos) << phase << " in " << progress;
    at = progress.find("\r\x1b[K", at + 1);
    ASSERT_NE(at, std::string::npos) << phase << " not erased in " << progress;
  }
  EXPECT_TRUE(progress.ends_with("\r\x1b[K")) << progress;
  EXPECT_EQ(progress.find('\n'), std::string::npos) << progress;
}

}  // namespace
}  // namespace cachedrill
