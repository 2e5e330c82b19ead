// The shared command-line parser, for what the programs' own tables leave
// untried: repeated values, a required repeatable option, a caller's check
// and a flag. The shared layout and errors are covered by the programs'
// tests.
#include "cli/parser.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace velmora_wsbridge::cli {
namespace {

std::optional<std::string> even(std::string_view value) {
  if (value.empty() || (value.back() - '0') % 2 != 0) {
    return std::string(value) + " is odd";
  }
  return std::nullopt;
}

enum : std::size_t { rule, tag, number, dry_run };

constexpr std::array<Option, 4> OPTIONS = {{
    {.name = "rule",
     .value_name = "RULE",
     .help = "A rule",
     .required = true,
     .repeatable = true},
    {.name = "tag",
     .value_name = "TAG",
     .help = "A tag",
     .default_value = "none",
     .repeatable = true},
    {.name = "number",
     .value_name = "N",
     .help = "An even number",
     .kind = Kind::checked,
     .check = even},
    {.name = "dry-run", .help = "Only check", .kind = Kind::flag},
}};

constexpr Command COMMAND = {
    .name = "prog", .version = "1.2.3", .about = "About.", .options = OPTIONS};

// The values found, one option after the other: "rule=[a,b] ...", with "*"
// after an option given on the command line; or the exit's status and text.
std::string outcome(std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  auto parsed = parse(COMMAND, args);
  if (const auto* exit = std::get_if<Exit>(&parsed)) {
    return std::to_string(exit->status) + " " + exit->out + exit->err;
  }
  const auto& found = std::get<Matches>(parsed);
  std::string out;
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::string(OPTIONS[i].name) + (found.given(i) ? "*" : "") + "=[";
    for (const std::string& value : found.values(i)) {
      if (out.back() != '[') out += ',';
      out += value;
    }
    out += ']';
  }
  return out;
}

const std::string USAGE = "\n\nUsage: prog [OPTIONS] --rule <RULE>";
const std::string MORE = "\n\nFor more information, try '--help'.\n";

TEST(CliParser, TableFeaturesBeyondThePrograms) {
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      // Repeated values are kept in command-line order; a default stands
      // only for an option not given.
      {{"--rule", "b", "--rule=a", "--rule", "b"},
       "rule*=[b,a,b] tag=[none] number=[] dry-run=[]"},
      {{"--tag=x", "--rule=r", "--tag", "", "--number=14", "--dry-run"},
       "rule*=[r] tag*=[x,] number*=[14] dry-run*=[]"},
      // A required repeatable option is missing like any required one.
      {{"--tag", "x"},
       "2 error: the following required arguments were not provided:\n"
       "  --rule <RULE>\n\nUsage: prog --rule <RULE>" +
           MORE},
      {{"--rule=r", "--number", "7"},
       "2 error: invalid value '7' for '--number <N>': 7 is odd" + MORE},
      {{"--rule=r", "--dry-run=yes"},
       "2 error: unexpected value 'yes' for '--dry-run' found; no more were "
       "expected" +
           USAGE + MORE},
      {{"--dry-run", "--dry-run"},
       "2 error: the argument '--dry-run' cannot be used multiple times" +
           USAGE + MORE},
      // A flag takes no value: the next word is an argument of its own.
      {{"--rule=r", "--dry-run", "x"},
       "2 error: unexpected argument 'x' found" + USAGE + MORE},
      {{"--dry-rum"},
       "2 error: unexpected argument '--dry-rum' found\n\n  tip: a similar "
       "argument exists: '--dry-run'" +
           USAGE + MORE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.args), c.expected) << testing::PrintToString(c.args);
  }
}

TEST(CliParser, AProgramsLaterCheckGivesTheParsersInvalidValueError) {
  auto parsed = parse(
      COMMAND, std::vector<std::string>{"prog", "--rule=r", "--number", "7"});
  ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
  EXPECT_EQ(invalid_value("7", OPTIONS[number], "7 is odd"),
            std::get<Exit>(parsed));
  EXPECT_EQ(invalid_value("r", OPTIONS[rule], "needs --dry-run"),
            (Exit{2, "",
                  "error: invalid value 'r' for '--rule <RULE>': needs "
                  "--dry-run" +
                      MORE}));
}

TEST(CliParser, HelpShowsFlagsWithoutValue) {
  EXPECT_EQ(outcome({"-h"}),
            "0 About.\n"
            "\n"
            "Usage: prog [OPTIONS] --rule <RULE>\n"
            "\n"
            "Options:\n"
            "      --rule <RULE>\n"
            "          A rule\n"
            "      --tag <TAG>\n"
            "          A tag [default: none]\n"
            "      --number <N>\n"
            "          An even number\n"
            "      --dry-run\n"
            "          Only check\n"
            "  -h, --help\n"
            "          Print help\n"
            "  -V, --version\n"
            "          Print version\n");
}

}  // namespace
}  // namespace velmora_wsbridge::cli
