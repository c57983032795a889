#include "env_setting.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace peerdrill {
namespace {

using Expected = std::expected<std::string, std::string>;

// One variable a row controls: its value, or nullopt to make sure it is absent.
struct Variable {
  std::string name;
  std::optional<std::string> value;
};

struct Case {
  const char* label;
  std::vector<Variable> environment;
  std::string name;
  Expected expected;
};

void PrintTo(const Case& row, std::ostream* out) {
  *out << row.label;
}

// Applies a row's variables and puts back whatever was there before, so rows stay independent and
// the process environment is left as it was found.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<Variable>& variables) {
    for (const Variable& variable : variables) {
      const char* previous = getenv(variable.name.c_str());
      saved_.push_back(
          {variable.name, previous ? std::optional<std::string>(previous) : std::nullopt});
      assign(variable);
    }
  }
  ~ScopedEnvironment() {
    // Reverse order, so a variable listed twice ends up with its oldest value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) assign(*it);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  static void assign(const Variable& variable) {
    const int result = variable.value ? setenv(variable.name.c_str(), variable.value->c_str(), 1)
                                      : unsetenv(variable.name.c_str());
    ASSERT_EQ(result, 0) << "cannot change " << variable.name;
  }

  std::vector<Variable> saved_;
};

// Readable on failure, unlike gtest's byte dump of std::expected.
std::string describe(const Expected& result) {
  return result ? "value \"" + *result + "\"" : "error \"" + result.error() + "\"";
}

Expected value(std::string text) {
  return Expected(std::move(text));
}
Expected not_set(const std::string& alternative) {
  return Expected(std::unexpect, alternative + " is not set");
}

// Every row uses variable names of its own. The alternative spelling is written out rather than
// derived, so a wrong derivation shows up as a wrong variable or message.
const Case cases[] = {
    {"NeitherSet",
     {{"PDT_NEITHER", std::nullopt}, {"PDT-NEITHER", std::nullopt}},
     "PDT_NEITHER",
     not_set("PDT-NEITHER")},
    {"EmptyNameShadowsAlternative",
     {{"PDT_EMPTY", ""}, {"PDT-EMPTY", "from-alternative"}},
     "PDT_EMPTY",
     not_set("PDT-EMPTY")},
    {"AlternativeUsedWhenNameAbsent",
     {{"PDT_FALLBACK", std::nullopt}, {"PDT-FALLBACK", "from-alternative"}},
     "PDT_FALLBACK",
     value("from-alternative")},
    {"NameWinsOverAlternative",
     {{"PDT_BOTH", "from-name"}, {"PDT-BOTH", "from-alternative"}},
     "PDT_BOTH",
     value("from-name")},
    {"NameUsedWhenAlternativeAbsent",
     {{"PDT_NAME_ONLY", "from-name"}, {"PDT-NAME-ONLY", std::nullopt}},
     "PDT_NAME_ONLY",
     value("from-name")},
    {"LowerCaseNameIsUpperCased",
     {{"pdt_lower", std::nullopt}, {"PDT-LOWER", "from-alternative"}},
     "pdt_lower",
     value("from-alternative")},
    {"MultiByteValueIsValid",
     {{"PDT_MULTIBYTE", "caf\u00e9 \U0001F600"}, {"PDT-MULTIBYTE", "from-alternative"}},
     "PDT_MULTIBYTE",
     value("caf\u00e9 \U0001F600")},
    {"InvalidNameWithoutAlternative",
     {{"PDT_INVALID", "\xff\xfe"}, {"PDT-INVALID", std::nullopt}},
     "PDT_INVALID",
     not_set("PDT-INVALID")},
    {"InvalidNameFallsBackToAlternative",
     {{"PDT_INVALID_BYTES", "\xff\xfe"}, {"PDT-INVALID-BYTES", "from-alternative"}},
     "PDT_INVALID_BYTES",
     value("from-alternative")},
    {"TruncatedSequenceIsInvalid",
     {{"PDT_TRUNCATED", "caf\xc3"}, {"PDT-TRUNCATED", "from-alternative"}},
     "PDT_TRUNCATED",
     value("from-alternative")},
    {"EncodedSurrogateIsInvalid",
     {{"PDT_SURROGATE", "\xed\xa0\x80"}, {"PDT-SURROGATE", "from-alternative"}},
     "PDT_SURROGATE",
     value("from-alternative")},
    {"OverlongSlashIsInvalid",
     {{"PDT_OVERLONG", "\xc0\xaf"}, {"PDT-OVERLONG", "from-alternative"}},
     "PDT_OVERLONG",
     value("from-alternative")},
    {"InvalidAlternativeIsIgnored",
     {{"PDT_BAD_ALT", std::nullopt}, {"PDT-BAD-ALT", "\xff\xfe"}},
     "PDT_BAD_ALT",
     not_set("PDT-BAD-ALT")},
    {"NameEqualToAlternative", {{"KORVO-ONLY", "only"}}, "KORVO-ONLY", value("only")},
    // An upper-case, hyphenated name has no other spelling: the underscore form is not read.
    {"NameEqualToAlternativeAbsent",
     {{"KORVO-ABSENT", std::nullopt}, {"KORVO_ABSENT", "underscore"}},
     "KORVO-ABSENT",
     not_set("KORVO-ABSENT")},
    {"NameEqualToAlternativeInvalid",
     {{"KORVO-INVALID", "\xff\xfe"}},
     "KORVO-INVALID",
     not_set("KORVO-INVALID")},
    // "ß" upper-cases to two letters; a per-character mapping would leave it alone.
    {"SharpSUpperCasesToTwoLetters",
     {{"stra\u00dfe_url", std::nullopt}, {"STRASSE-URL", "from-alternative"}},
     "stra\u00dfe_url",
     value("from-alternative")},
    {"SharpSNameReadAsWritten",
     {{"ma\u00dfe_url", "from-name"}, {"MASSE-URL", "from-alternative"}},
     "ma\u00dfe_url",
     value("from-name")},
    {"SharpSInMessage",
     {{"gro\u00dfe_url", std::nullopt}, {"GROSSE-URL", std::nullopt}},
     "gro\u00dfe_url",
     not_set("GROSSE-URL")},
};

class EnvSetting : public ::testing::TestWithParam<Case> {};

TEST_P(EnvSetting, ReadsFirstUsableSpelling) {
  const Case& row = GetParam();
  const ScopedEnvironment environment(row.environment);
  EXPECT_EQ(describe(read_env_setting(row.name)), describe(row.expected));
}

INSTANTIATE_TEST_SUITE_P(Rows, EnvSetting, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                           return std::string(param_info.param.label);
                         });

}  // namespace
}  // namespace peerdrill
