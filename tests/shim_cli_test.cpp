// The command line: parses into `Cli`, help and version text, and every
// usage error with its exact text, stream and status.
#include "shim/cli.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace velmora_wsbridge::shim {

// Readable failure output.
void PrintTo(const CliExit& e, std::ostream* os) {
  *os << "CliExit{status=" << e.status << ", out=\"" << e.out << "\", err=\""
      << e.err << "\"}";
}

// googletest finds this through argument-dependent lookup, so it has to stand in the namespace of
// `Cli`, outside the unnamed one below. When the parser's `std::variant<Cli, CliExit>` is printed,
// the held value goes through here or through the overload above.
void PrintTo(const Cli& c, std::ostream* os) {
  // An option that was not given prints as "none", which keeps it apart from a port given as 0:
  // the two are different results in the tests below.
  const auto port = [](const std::optional<std::uint16_t>& p) {
    return p ? std::to_string(*p) : std::string("none");
  };
  *os << "Cli{bridge=\"" << c.bridge << "\", upstream_host=\""
      << c.upstream_host << "\", listen_host=\"" << c.listen_host
      << "\", listen_login_port=" << c.listen_login_port
      << ", listen_world_port=" << port(c.listen_world_port)
      << ", ace_login_port=" << port(c.ace_login_port)
      << ", ace_world_port=" << port(c.ace_world_port) << "}";
}

namespace {

using Args = std::vector<std::string>;

// Runs `parse_cli` the way `main` would see the arguments: the program name goes in front as
// argv[0], so the cases list only what follows it. Tests of the name itself pass their own
// `program`; the rest get the default, which is also the name the expected texts spell out.
std::variant<Cli, CliExit> parse(Args args,
                                 std::string program = "velmora-wsbridge") {
  // `args` is a copy, so the insert leaves the case's own list as written, and the list can still
  // be printed when a comparison fails.
  args.insert(args.begin(), std::move(program));
  return parse_cli(args);
}

// Ends without a newline, because `MORE` brings the blank line that follows it. The usage line
// after missing required options is a different one, without "[OPTIONS]"; `UsageErrors` builds
// that itself.
const std::string FULL_USAGE =
    "Usage: velmora-wsbridge [OPTIONS] --bridge <BRIDGE> --upstream-host "
    "<UPSTREAM_HOST>";
// Closes the text of each usage error, with or without a usage line. It starts with the blank line
// that sets it off from whatever stands before it, and ends with the only trailing newline.
const std::string MORE = "\n\nFor more information, try '--help'.\n";

// The text of a usage error with the full usage line, and without one.
std::string with_usage(const std::string& message) {
  // Expected where the argument itself is out of place: unknown, repeated, or not valid UTF-8. For
  // 'now' this gives the message, a blank line, the usage line, a blank line and the hint.
  return "error: " + message + "\n\n" + FULL_USAGE + MORE;
}
// Expected where the option is known but its value is missing or is not a port number. The usage
// line is left out and the hint follows the message directly.
std::string without_usage(const std::string& message) {
  return "error: " + message + MORE;
}

// The whole help text, compared byte for byte, so a change to an option's description or default
// in the parser needs the same change here. The strings are joined by the compiler: a line ends
// only where "\n" is written, and a description stays one long line however it is split here.
const std::string HELP =
    "UDP↔WS shim in front of an unmodified velmora-cli. Forwards the cli's UDP "
    "traffic over WebSocket to a remote velmora-wsbridge.\n"
    "\n"
    "Usage: velmora-wsbridge [OPTIONS] --bridge <BRIDGE> --upstream-host "
    "<UPSTREAM_HOST>\n"
    "\n"
    "Options:\n"
    "      --bridge <BRIDGE>\n"
    "          WebSocket URL of the upstream `velmora-wsbridge`. Example: "
    "`ws://127.0.0.1:8080/`\n"
    "      --upstream-host <UPSTREAM_HOST>\n"
    "          ACE host to ask the bridge to relay to. Sent in the "
    "per-connection JSON handshake (see `src/handshake/hello.hpp`). Hostname "
    "or IP literal\n"
    "      --listen-host <LISTEN_HOST>\n"
    "          Local IP address to listen on. Point `velmora-cli`'s `--host` "
    "at this address so it dials the shim instead of ACE directly [default: "
    "127.0.0.1]\n"
    "      --listen-login-port <LISTEN_LOGIN_PORT>\n"
    "          Local UDP port that stands in for ACE's login port — i.e. the "
    "port `velmora-cli` will dial. The shim binds one socket here and a second "
    "on `listen-login-port + 1` to match the `login_port` / `login_port + 1` "
    "convention the velmora session enforces in `src/shim/config.cpp` "
    "[default: 9000]\n"
    "      --listen-world-port <LISTEN_WORLD_PORT>\n"
    "          Override the local world UDP port. Defaults to "
    "`listen-login-port + 1`\n"
    "      --ace-login-port <ACE_LOGIN_PORT>\n"
    "          The ACE login port the *bridge* expects to see on the wire — "
    "i.e. what gets stamped into outgoing WS frames and what the bridge will "
    "send back in inbound WS frames. Almost always equal to "
    "`--listen-login-port`; override only if ACE is on non-standard UDP ports "
    "while `velmora-cli` is dialing the conventional ones (or vice versa). "
    "Defaults to `--listen-login-port`\n"
    "      --ace-world-port <ACE_WORLD_PORT>\n"
    "          Override the ACE world port the bridge expects on the wire. "
    "Defaults to `ace-login-port + 1`\n"
    "  -h, --help\n"
    "          Print help\n"
    "  -V, --version\n"
    "          Print version\n";

// Status 0 with the text on the output side and nothing on the error side. It holds no program
// name from argv[0], so the same constant serves for each way of invoking the command.
const CliExit VERSION{0, "velmora-wsbridge 0.1.0\n", ""};

// A `Cli` with just the two required options set. The other fields keep the defaults of `Cli`, so
// a case built from this also checks that options which were not typed leave their defaults alone.
Cli required(std::string bridge, std::string upstream_host) {
  Cli cli;
  cli.bridge = std::move(bridge);
  cli.upstream_host = std::move(upstream_host);
  return cli;
}

// Each accepted command line is compared with a complete `Cli`, so a value that lands in the wrong
// field fails as surely as one that is lost. The same options are given as separate arguments and
// joined with "=", and in reverse order, and must come out equal.
TEST(ParseCli, ValidCommandLines) {
  Cli all = required("ws://b:1/x", "ace.example");
  all.listen_host = "::1";
  all.listen_login_port = 7000;
  all.listen_world_port = 7100;
  // 0 and 65535 are the two ends of the accepted range. The 0 must arrive as a port that was
  // given, not as an empty optional, since an absent port is derived later on.
  all.ace_login_port = 0;
  all.ace_world_port = 65535;

  // Expected from "+9000" and "0009": the sign and the zeros vanish in the number, and the zeros
  // do not make it octal.
  Cli plus = required("b", "h");
  plus.listen_login_port = 9000;
  plus.ace_login_port = 9;

  // The blanks around the address are kept, and the parser accepts them: whether the listen host
  // is an IP literal is checked only when the configuration is built from the `Cli`.
  Cli odd_texts = required("ws://h/?a=b", "-odd-name");
  odd_texts.listen_host = " 127.0.0.1 ";

  // An empty upstream host counts as given here, so there is no missing-option error.
  // `Config::from_cli` is what refuses it.
  Cli dash = required("-", "");
  dash.listen_login_port = 65535;

  const struct {
    Args args;
    Cli expected;
  } cases[] = {
      {{"--bridge", "b", "--upstream-host", "h"}, required("b", "h")},
      {{"--upstream-host=h", "--bridge=b"}, required("b", "h")},
      {{"--bridge", "ws://b:1/x", "--upstream-host", "ace.example",
        "--listen-host", "::1", "--listen-login-port", "7000",
        "--listen-world-port", "7100", "--ace-login-port", "0",
        "--ace-world-port", "65535"},
       all},
      {{"--ace-world-port=65535", "--ace-login-port=0",
        "--listen-world-port=7100", "--listen-login-port=7000",
        "--listen-host=::1", "--upstream-host=ace.example",
        "--bridge=ws://b:1/x"},
       all},
      // A leading "+" and leading zeros are part of decimal notation.
      {{"--bridge=b", "--upstream-host=h", "--listen-login-port=+9000",
        "--ace-login-port", "0009"},
       plus},
      // Texts stay as typed: an "=" inside the value, a value led by "-"
      // joined with "=", blanks, and the empty text.
      {{"--bridge=ws://h/?a=b", "--upstream-host=-odd-name", "--listen-host",
        " 127.0.0.1 "},
       odd_texts},
      // "-" alone is a value; the empty argument is one too.
      {{"--bridge", "-", "--upstream-host", "", "--listen-login-port", "65535"},
       dash},
      {{"--bridge=", "--upstream-host=ACE Hôst"}, required("", "ACE Hôst")},
  };
  for (const auto& c : cases) {
    // The parentheses around the variant are needed: the preprocessor would otherwise take the
    // comma in its template arguments as the end of a macro argument. Equality covers the
    // alternative as well as the value, so a `CliExit` in place of a `Cli` fails and is printed
    // with its message.
    EXPECT_EQ(parse(c.args), (std::variant<Cli, CliExit>(c.expected)))
        << testing::PrintToString(c.args);
  }
}

// Command lines that must be refused. A case gives just the error text; the status 2 and the empty
// output side are the same for all and are added in the loop. Where several things are wrong, the
// expected text also pins down which one is reported.
TEST(ParseCli, UsageErrors) {
  // Followed by one indented line for each required option that is absent, `--bridge` first. With
  // no arguments both are listed; with only `--upstream-host=h` just `--bridge` is.
  const std::string missing =
      "error: the following required arguments were "
      "not provided:";
  const std::string short_usage =
      "\n\nUsage: velmora-wsbridge --bridge <BRIDGE> --upstream-host "
      "<UPSTREAM_HOST>" +
      MORE;
  // The middle part of the messages about a bad port: the value as typed comes before it and the
  // reason after it. The two can differ, as '+0065536' is quoted as typed while the reason gives
  // the parsed number, 65536.
  const std::string port = "'--listen-login-port <LISTEN_LOGIN_PORT>': ";
  // The port cases show two stages: the text is read as a signed 64-bit number, then held against
  // 0..=65535. So 9223372036854775807 is "not in" the range, while one more no longer fits and is
  // "too large". A "-5" in an argument of its own is taken as a missing value, but "=-1" reaches
  // the range check.
  const struct {
    Args args;
    std::string err;
  } cases[] = {
      {{},
       missing + "\n  --bridge <BRIDGE>\n  --upstream-host <UPSTREAM_HOST>" +
           short_usage},
      {{"--bridge", "b", "--listen-host", "::1"},
       missing + "\n  --upstream-host <UPSTREAM_HOST>" + short_usage},
      {{"--upstream-host=h"}, missing + "\n  --bridge <BRIDGE>" + short_usage},
      {{"--bridge", "b", "--upstream-host", "h", "now"},
       with_usage("unexpected argument 'now' found")},
      {{"--zzz", "1"}, with_usage("unexpected argument '--zzz' found")},
      {{"-x"}, with_usage("unexpected argument '-x' found")},
      {{"-hV"}, with_usage("unexpected argument '-hV' found")},
      {{"--"}, with_usage("unexpected argument '--' found")},
      {{"--=x"}, with_usage("unexpected argument '--=x' found")},
      {{"--upstream-host", "h", "--bridge"},
       without_usage("a value is required for '--bridge <BRIDGE>' but none "
                     "was supplied")},
      {{"--bridge", "--upstream-host", "h"},
       without_usage("a value is required for '--bridge <BRIDGE>' but none "
                     "was supplied")},
      {{"--listen-login-port", "-5"},
       without_usage("a value is required for '--listen-login-port "
                     "<LISTEN_LOGIN_PORT>' but none was supplied")},
      {{"--bridge", "a", "--bridge", "b"},
       with_usage("the argument '--bridge <BRIDGE>' cannot be used multiple "
                  "times")},
      {{"--ace-world-port=1", "--ace-world-port", "1"},
       with_usage("the argument '--ace-world-port <ACE_WORLD_PORT>' cannot be "
                  "used multiple times")},
      // A repeated option is refused before its (missing) value is looked at.
      {{"--bridge=a", "--bridge"},
       with_usage("the argument '--bridge <BRIDGE>' cannot be used multiple "
                  "times")},
      {{"--listen-login-port", "65536"},
       without_usage("invalid value '65536' for " + port +
                     "65536 is not in 0..=65535")},
      {{"--listen-login-port=-1"},
       without_usage("invalid value '-1' for " + port +
                     "-1 is not in 0..=65535")},
      {{"--listen-login-port=+0065536"},
       without_usage("invalid value '+0065536' for " + port +
                     "65536 is not in 0..=65535")},
      {{"--listen-login-port", "9223372036854775807"},
       without_usage("invalid value '9223372036854775807' for " + port +
                     "9223372036854775807 is not in 0..=65535")},
      {{"--listen-login-port=-9223372036854775808"},
       without_usage("invalid value '-9223372036854775808' for " + port +
                     "-9223372036854775808 is not in 0..=65535")},
      {{"--listen-login-port", "9223372036854775808"},
       without_usage("invalid value '9223372036854775808' for " + port +
                     "number too large to fit in target type")},
      {{"--listen-login-port=-9223372036854775809"},
       without_usage("invalid value '-9223372036854775809' for " + port +
                     "number too small to fit in target type")},
      // Digits are read in order: an overflow before a bad digit is reported
      // as the overflow.
      {{"--listen-login-port", "99999999999999999999x"},
       without_usage("invalid value '99999999999999999999x' for " + port +
                     "number too large to fit in target type")},
      {{"--listen-login-port="},
       without_usage("invalid value '' for " + port +
                     "cannot parse integer from empty string")},
      {{"--listen-login-port", ""},
       without_usage("invalid value '' for " + port +
                     "cannot parse integer from empty string")},
      {{"--listen-login-port", " 9000"},
       without_usage("invalid value ' 9000' for " + port +
                     "invalid digit found in string")},
      {{"--listen-login-port", "9000 "},
       without_usage("invalid value '9000 ' for " + port +
                     "invalid digit found in string")},
      {{"--listen-login-port=+"},
       without_usage("invalid value '+' for " + port +
                     "invalid digit found in string")},
      {{"--listen-login-port=+-1"},
       without_usage("invalid value '+-1' for " + port +
                     "invalid digit found in string")},
      {{"--listen-login-port", "0x10"},
       without_usage("invalid value '0x10' for " + port +
                     "invalid digit found in string")},
      {{"--ace-world-port", "9k"},
       without_usage("invalid value '9k' for '--ace-world-port "
                     "<ACE_WORLD_PORT>': invalid digit found in string")},
      // Invalid UTF-8 as a value, joined to an option, and on its own.
      {{"--bridge", "ws://\xff/"},
       with_usage("invalid UTF-8 was detected in one or more arguments")},
      {{"--upstream-host=\xc3\x28"},
       with_usage("invalid UTF-8 was detected in one or more arguments")},
      {{"\xed\xa0\x80"},  // an encoded surrogate
       with_usage("invalid UTF-8 was detected in one or more arguments")},
      {{"--bridge", "b", "--upstream-host", "h", "\xc0\xaf"},  // overlong
       with_usage("invalid UTF-8 was detected in one or more arguments")},
  };
  for (const auto& c : cases) {
    // Comparing the whole `CliExit` also proves that nothing is written to the output side when a
    // command line is refused.
    EXPECT_EQ(parse(c.args),
              (std::variant<Cli, CliExit>(CliExit{2, "", c.err})))
        << testing::PrintToString(c.args);
  }
}

// The long and the short form must give identical results, with the text in `out`, status 0 and an
// empty `err`, and without any of the required options present.
TEST(ParseCli, HelpAndVersion) {
  const CliExit help{0, HELP, ""};
  EXPECT_EQ(parse({"--help"}), (std::variant<Cli, CliExit>(help)));
  EXPECT_EQ(parse({"-h"}), (std::variant<Cli, CliExit>(help)));
  EXPECT_EQ(parse({"--version"}), (std::variant<Cli, CliExit>(VERSION)));
  EXPECT_EQ(parse({"-V"}), (std::variant<Cli, CliExit>(VERSION)));
}

TEST(ParseCli, ProgramNameIsTheLastPathComponent) {
  // A trailing slash is skipped, so "./tools/shim/" gives "shim"; a name with nothing left, "" or
  // "/", falls back to the default. A byte that is not valid UTF-8 becomes U+FFFD here, whereas in
  // a later argument it is a usage error.
  const struct {
    std::string argv0;
    std::string name;
  } cases[] = {
      {"velmora-wsbridge", "velmora-wsbridge"},
      {"/usr/local/bin/shim", "shim"},
      {"./tools/shim/", "shim"},
      {"", "velmora-wsbridge"},
      {"/", "velmora-wsbridge"},
      {"bin/sh\xffim", "sh\uFFFDim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    const std::string usage = "Usage: " + c.name +
                              " [OPTIONS] --bridge <BRIDGE> --upstream-host "
                              "<UPSTREAM_HOST>";
    // `std::get` throws if the parser returned a `Cli`, which googletest reports as a failure of
    // this test.
    const auto help = std::get<CliExit>(parse({"-h"}, c.argv0));
    // The blank lines on both sides are part of the search, so the usage line has to match from
    // its first to its last character, not just contain the name.
    EXPECT_NE(help.out.find("\n\n" + usage + "\n\nOptions:\n"),
              std::string::npos)
        << help.out;
    // The same name must show up in the usage line of an error, and below in the shorter one for
    // missing options.
    EXPECT_EQ(parse({"x"}, c.argv0),
              (std::variant<Cli, CliExit>(CliExit{
                  2, "",
                  "error: unexpected argument 'x' found\n\n" + usage + MORE})));
    EXPECT_EQ(std::get<CliExit>(parse({}, c.argv0)).err,
              "error: the following required arguments were not provided:\n"
              "  --bridge <BRIDGE>\n  --upstream-host <UPSTREAM_HOST>\n\n"
              "Usage: " +
                  c.name +
                  " --bridge <BRIDGE> --upstream-host <UPSTREAM_HOST>" + MORE);
    // The version line names the command, whatever it was invoked as.
    EXPECT_EQ(parse({"-V"}, c.argv0), (std::variant<Cli, CliExit>(VERSION)));
  }
  // No argv[0] at all.
  EXPECT_EQ(std::get<CliExit>(parse_cli({})).err,
            std::get<CliExit>(parse({})).err);
}

// Arguments are walked from left to right and the first that ends the parse decides, so what
// stands after it is never judged: "--help" before "--zzz" gives the help, the other way round the
// error. Even invalid UTF-8 goes unnoticed behind "--help".
TEST(ParseCli, FirstOfHelpVersionAndErrorsWins) {
  const CliExit help{0, HELP, ""};
  // Used for two cases; in the second `--bridge` is missing too, but the unknown argument is met
  // during the walk and so is reported instead.
  const CliExit unexpected{2, "",
                           with_usage("unexpected argument '--zzz' found")};
  const struct {
    Args args;
    CliExit expected;
  } cases[] = {
      // Help needs none of the required options.
      {{"--listen-host", "x", "--help"}, help},
      {{"--help", "--zzz"}, help},
      {{"--zzz", "--help"}, unexpected},
      {{"-V", "-h"}, VERSION},
      {{"-h", "-V"}, help},
      {{"--version", "--bridge"}, VERSION},
      {{"--help", "\xff"}, help},
      {{"\xff", "--help"},
       {2, "",
        with_usage("invalid UTF-8 was detected in one or more arguments")}},
      {{"--listen-login-port", "x", "--version"},
       {2, "",
        without_usage("invalid value 'x' for '--listen-login-port "
                      "<LISTEN_LOGIN_PORT>': invalid digit found in string")}},
      {{"--bridge", "a", "--bridge", "b", "-h"},
       {2, "",
        with_usage("the argument '--bridge <BRIDGE>' cannot be used multiple "
                   "times")}},
      // "--help" right after an option is not its value: the option's value
      // is missing, and that comes first.
      {{"--bridge", "--help"},
       {2, "",
        without_usage("a value is required for '--bridge <BRIDGE>' but none "
                      "was supplied")}},
      // The missing-options check runs only after the whole walk.
      {{"--upstream-host", "h", "--zzz"}, unexpected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.args), (std::variant<Cli, CliExit>(c.expected)))
        << testing::PrintToString(c.args);
  }
}

// Misspelled options and the tip they must bring, if any. An "=value" part does not prevent the
// tip, and "--help=yes" gets one although the name is right, since that option takes no value.
TEST(ParseCli, TipNamesASimilarArgument) {
  const struct {
    std::string typed;
    std::string tip;  // empty: no tip
  } cases[] = {
      {"--bridg", "--bridge"},
      {"--brigde", "--bridge"},
      {"--bridge-url=ws://h/", "--bridge"},
      {"--upstream", "--upstream-host"},
      {"--upstreamhost", "--upstream-host"},
      {"--listen-hots", "--listen-host"},
      {"--listen-login", "--listen-login-port"},
      {"--listen-wrold-port", "--listen-world-port"},
      {"--ace-login", "--ace-login-port"},
      {"--ace-world-prot", "--ace-world-port"},
      {"--verison", "--version"},
      {"--hlep", "--help"},
      {"--help=yes", "--help"},
      {"--port", ""},
      {"--zzz", ""},
      {"--x", ""},
      // Only long options get a tip.
      {"bridge", ""},
      {"-bridge", ""},
  };
  for (const auto& c : cases) {
    // The tip stands between the message and the usage line, set off by a blank line and indented.
    // The message quotes the argument as typed, with its "=value" part.
    const std::string message =
        "unexpected argument '" + c.typed + "' found" +
        (c.tip.empty()
             ? ""
             : "\n\n  tip: a similar argument exists: '" + c.tip + "'");
    // `--bridge` is already given, and is still the tip for "--bridg". `--upstream-host` is
    // missing, but the unknown argument is reported before that is checked.
    EXPECT_EQ(parse({"--bridge=b", c.typed}),
              (std::variant<Cli, CliExit>(CliExit{2, "", with_usage(message)})))
        << c.typed;
  }
}

}  // namespace
}  // namespace velmora_wsbridge::shim
