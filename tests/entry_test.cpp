// The real binary: which stream each ending writes to, its exact text, and
// the exit status (0 help/version, 1 error report, 2 usage error, 101 no
// runtime).
#include "bin/entry.hpp"
#include "shim/cli.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using velmora_test::ProcessOptions;
using velmora_test::ProcessResult;
using velmora_test::run_binary;

const std::vector<std::string> REQUIRED = {"--bridge", "ws://127.0.0.1:9/",
                                           "--upstream-host", "ace.example"};

std::vector<std::string> with_required(std::vector<std::string> extra) {
  std::vector<std::string> args = REQUIRED;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// What the parser gives for these arguments when invoked under the binary's
// own path; its texts are checked byte for byte in the parser's tests.
velmora_wsbridge::shim::CliExit parsed_exit(std::vector<std::string> args) {
  args.insert(args.begin(), velmora_test::BINARY);
  return std::get<velmora_wsbridge::shim::CliExit>(
      velmora_wsbridge::shim::parse_cli(args));
}

TEST(Entry, HelpAndVersionGoToStandardOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"--version"}, {"-V"}, {"--listen-host", "x", "-h"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ProcessResult r = run_binary(args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, parsed_exit(args).out);
    EXPECT_EQ(r.err, "");
  }
  // The usage line names the binary as invoked.
  EXPECT_NE(
      run_binary({"--help"})
          .out.find("\n\nUsage: velmora-wsbridge [OPTIONS] --bridge <BRIDGE> "
                    "--upstream-host <UPSTREAM_HOST>\n\n"),
      std::string::npos);
  EXPECT_EQ(run_binary({"--version"}).out, "velmora-wsbridge 0.1.0\n");
}

TEST(Entry, UsageErrorsGoToStandardErrorWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--bridge", "a", "--bridge", "b"},
      with_required({"now"}),
      with_required({"--listen-login-port", "65536"}),
      with_required({"--bridg"}),
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ProcessResult r = run_binary(args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, parsed_exit(args).err);
  }
  EXPECT_EQ(run_binary({}).err,
            "error: the following required arguments were not provided:\n"
            "  --bridge <BRIDGE>\n"
            "  --upstream-host <UPSTREAM_HOST>\n"
            "\n"
            "Usage: velmora-wsbridge --bridge <BRIDGE> --upstream-host "
            "<UPSTREAM_HOST>\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(Entry, ConfigurationErrorsGiveTheReportWithStatus1) {
  const struct {
    std::vector<std::string> args;
    std::string report;
  } cases[] = {
      {{"--bridge", "ws://127.0.0.1:9/", "--upstream-host", ""},
       "Error: --upstream-host is required\n"},
      {with_required({"--listen-host", "localhost"}),
       "Error: invalid --listen-host (expected IP literal): localhost\n"
       "\n"
       "Caused by:\n"
       "    invalid IP address syntax\n"},
      {with_required({"--listen-login-port", "65535"}),
       "Error: listen-login-port + 1 overflows u16\n"},
      {with_required({"--listen-world-port=9000"}),
       "Error: listen-login-port and listen-world-port must differ (got 9000 "
       "and 9000)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult r = run_binary(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.report);
  }
}

// With too few descriptors the runtime cannot bring up its event queue. The
// dynamic loader needs one free descriptor of its own to load the shared
// libraries, so the lowest limit at which the program starts at all leaves
// the runtime short.
TEST(Entry, RuntimeThatCannotBeCreatedEndsWithStatus101) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own runtime needs descriptors that the limit takes away.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  for (unsigned long limit = 3; limit <= 32; ++limit) {
    ProcessOptions options;
    options.open_files_limit = limit;
    const ProcessResult r = run_binary({"--help"}, options);
    ASSERT_TRUE(r.exited) << "limit " << limit;
    if (r.status == 127 && r.err.find("error while loading shared libraries") !=
                               std::string::npos) {
      continue;
    }
    SCOPED_TRACE("open-file limit " + std::to_string(limit));
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("Failed building the Runtime"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    return;
  }
  FAIL() << "the binary did not start under any open-file limit up to 32";
}

}  // namespace

namespace {

// A failure that ends a program's main work is reported like any other:
// the context over the exception's text.
TEST(Entry, AnExceptionBecomesAnErrorReport) {
  using velmora_wsbridge::failure_chain;
  EXPECT_EQ(failure_chain(std::make_exception_ptr(std::runtime_error("boom")),
                          "server failed")
                .report(),
            "Error: server failed\n\nCaused by:\n    boom\n");
  EXPECT_EQ(failure_chain(std::make_exception_ptr(42), "server failed").report(),
            "Error: server failed\n");
}

}  // namespace
