#pragma once
// Runs the cachedrill binary for end-to-end tests, and checks its report.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace cachedrill {

struct ProgramRun {
  int exit_status = -1;
  std::string stdout_text;
  std::string stderr_text;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `cachedrill <arguments>` through the shell with standard output going to a file, and
// standard error to `stderr_target` when given (a terminal), to a file otherwise.
inline ProgramRun run_cachedrill(const std::string& arguments,
                                 const std::string& stderr_target = "") {
  const auto dir =
      std::filesystem::temp_directory_path() / ("cachedrill_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "stdout";
  const auto err = dir / "stderr";
  const auto status_file = dir / "status";
  const std::string command =
      std::string(CACHEDRILL_BINARY) + " " + arguments + " >" + out.string() + " 2>" +
      (stderr_target.empty() ? err.string() : stderr_target) + "; echo $? >" + status_file.string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  ProgramRun run;
  run.exit_status = std::stoi(read_file(status_file));
  run.stdout_text = read_file(out);
  if (stderr_target.empty()) run.stderr_text = read_file(err);
  std::filesystem::remove_all(dir);
  return run;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Standard output holds the 13 lines of the report with `peers` in them, and nothing else.
inline void expect_report(const std::string& stdout_text, const std::string& peers,
                          const std::string& label = "hashmap") {
  const std::vector<std::string> expected = {
      "Start benchmark type: " + label,
      "Insert " + peers + " peers into cache",
      "Insert " + peers + " peers into cache elapsed (0|[1-9][0-9]*)ms",
      "Read " + peers + " peers from cache",
      "Read " + peers + " peers from cache elapsed (0|[1-9][0-9]*)ms",
      "Read " + peers + " peers' pk field from cache",
      "Read " + peers + " peers' pk field from cache elapsed (0|[1-9][0-9]*)ms",
      "Set " + peers + " peers into cache",
      "Set " + peers + " peers into cache elapsed (0|[1-9][0-9]*)ms",
      "Set " + peers + " peers' guid field into cache",
      "Set " + peers + " peers' guid field into cache elapsed (0|[1-9][0-9]*)ms",
      "Remove " + peers + " peers",
      "Remove " + peers + " peers elapsed (0|[1-9][0-9]*)ms",
  };
  const std::vector<std::string> lines = lines_of(stdout_text);
  ASSERT_EQ(lines.size(), expected.size()) << stdout_text;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i])))
        << "line " << i + 1 << ": " << lines[i];
  }
  EXPECT_TRUE(stdout_text.ends_with("ms\n"));
}

}  // namespace cachedrill
