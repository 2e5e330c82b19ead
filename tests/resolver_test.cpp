// The bridge server's name lookups against a stub DNS server on loopback:
// answers and failures, time limits, concurrency and its bound, shutdown
// and teardown with lookups pending, and the system's configuration (in a
// private mount namespace whose resolv.conf names the stub).
#include "server/resolver.hpp"
#include "support/process.hpp"
#include "support/stub_dns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace velmora_test;
using velmora_wsbridge::Error;
using velmora_wsbridge::Result;
using velmora_wsbridge::policy::IpAddress;
using velmora_wsbridge::server::QUERY_TIMEOUT;
using velmora_wsbridge::server::QUERY_TRIES;
using velmora_wsbridge::server::Resolver;
using velmora_wsbridge::server::ResolverOptions;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Outcome = Result<std::vector<IpAddress>>;

// How long c-ares takes to give up on one silent name server by itself.
constexpr auto CARES_GIVES_UP = QUERY_TIMEOUT * ((1 << QUERY_TRIES) - 1);

// One resolve call and what became of it.
struct Lookup {
  explicit Lookup(std::string name_, std::chrono::milliseconds limit_ = 2s)
      : name(std::move(name_)), limit(limit_) {}

  std::string name;
  std::chrono::milliseconds limit;
  std::optional<Outcome> outcome;
  Clock::time_point ended{};
  Clock::duration took{};
  std::size_t in_flight_at_end = 0;
  std::size_t waiting_at_end = 0;
};

// "ok 192.0.2.1 2001:db8::1" (sorted), or "error <message>", or "pending".
std::string describe(const std::optional<Outcome>& outcome) {
  if (!outcome) return "pending";
  if (!*outcome) return "error " + outcome->error().message();
  std::vector<std::string> texts;
  for (const IpAddress& address : **outcome) {
    texts.push_back(address.to_string());
  }
  std::sort(texts.begin(), texts.end());
  std::string out = "ok";
  for (const auto& text : texts) out += " " + text;
  return out;
}

// The same form for addresses given as text.
std::string expected_ok(const std::vector<std::string>& addresses) {
  std::vector<IpAddress> parsed;
  for (const auto& text : addresses) {
    const auto address = IpAddress::parse(text);
    EXPECT_TRUE(address) << text;
    if (address) parsed.push_back(*address);
  }
  return describe(Outcome(parsed));
}

std::vector<asio::ip::address> addresses(const std::vector<std::string>& texts) {
  std::vector<asio::ip::address> out;
  for (const auto& text : texts) out.push_back(asio::ip::make_address(text));
  return out;
}

std::shared_ptr<Resolver> make_resolver(asio::io_context& io,
                                        const StubDns& dns,
                                        std::size_t max_in_flight = 64) {
  auto created = Resolver::create(io.get_executor(),
                                  ResolverOptions{max_in_flight, {dns.endpoint()}});
  if (!created) throw std::runtime_error(created.error().render());
  return *created;
}

// Starts `lookup` on the loop; its fields fill in when it ends. `lookup`
// and `resolver` must outlive the run.
void spawn(asio::io_context& io, Resolver& resolver, Lookup& lookup) {
  const auto start = Clock::now();
  asio::co_spawn(io, resolver.resolve(lookup.name, lookup.limit),
                [&lookup, &resolver, start](std::exception_ptr e, Outcome r) {
                  if (e) r = Error("resolve threw");
                  lookup.outcome = std::move(r);
                  lookup.ended = Clock::now();
                  lookup.took = lookup.ended - start;
                  lookup.in_flight_at_end = resolver.in_flight();
                  lookup.waiting_at_end = resolver.waiting();
                });
}

void spawn_all(asio::io_context& io, Resolver& resolver,
               std::deque<Lookup>& lookups) {
  for (Lookup& lookup : lookups) spawn(io, resolver, lookup);
}

std::chrono::milliseconds ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

TEST(Resolver, AnswersWithIpv4AndIpv6Addresses) {
  struct Case {
    std::string served;  // the name in the stub's table
    std::vector<std::string> addresses;
    std::string asked;   // the name looked up
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"both.test", {"192.0.2.1", "2001:db8::1"}, "both.test",
       {"192.0.2.1", "2001:db8::1"}},
      {"four.test", {"192.0.2.2", "192.0.2.3"}, "four.test",
       {"192.0.2.2", "192.0.2.3"}},
      {"six.test", {"2001:db8::6", "2001:db8::7"}, "six.test",
       {"2001:db8::6", "2001:db8::7"}},
      // An AAAA record of an IPv4-mapped address is that IPv4 address, once.
      {"mapped.test", {"192.0.2.9", "::ffff:192.0.2.9"}, "mapped.test",
       {"192.0.2.9"}},
      {"mapped-only.test", {"::ffff:192.0.2.10"}, "mapped-only.test",
       {"192.0.2.10"}},
      {"dot.test", {"192.0.2.11"}, "dot.test.", {"192.0.2.11"}},
      {"case.test", {"192.0.2.12"}, "CaSe.TeSt", {"192.0.2.12"}},
  };
  StubDns dns;
  for (const Case& c : cases) dns.answer(c.served, addresses(c.addresses));

  asio::io_context io;
  auto resolver = make_resolver(io, dns);
  std::deque<Lookup> lookups;
  for (const Case& c : cases) lookups.push_back(Lookup{c.asked});
  spawn_all(io, *resolver, lookups);
  io.run_for(5s);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(describe(lookups[i].outcome), expected_ok(cases[i].expected))
        << cases[i].asked;
    // One A and one AAAA question each.
    EXPECT_EQ(dns.queries_for(cases[i].served), 2u) << cases[i].asked;
  }
  EXPECT_EQ(resolver->in_flight(), 0u);
  EXPECT_TRUE(io.stopped()) << "work left on the loop after every lookup ended";
}

TEST(Resolver, FailuresGiveShortReasons) {
  struct Case {
    std::string name;
    std::optional<StubDns::Kind> kind;  // nothing: not in the stub's table
    std::string expected;
    std::chrono::milliseconds limit{2000};
  };
  const std::vector<Case> cases = {
      {"nx.test", StubDns::Kind::nxdomain, "error no such host"},
      {"unknown.test", std::nullopt, "error no such host"},
      {"servfail.test", StubDns::Kind::servfail, "error server failure"},
      {"refused.test", StubDns::Kind::refused,
       "error refused by the name server"},
      // The name exists, with neither an A nor an AAAA record.
      {"empty.test", StubDns::Kind::answer, "error no address"},
      {std::string("nul\0name.test", 13), std::nullopt,
       "error misformatted domain name"},
      {"zero-limit.test", StubDns::Kind::answer, "error timed out",
       std::chrono::milliseconds(0)},
  };
  StubDns dns;
  for (const Case& c : cases) {
    if (c.kind) dns.set(c.name, StubDns::Entry{*c.kind, {}, {}});
  }

  asio::io_context io;
  auto resolver = make_resolver(io, dns);
  std::deque<Lookup> lookups;
  for (const Case& c : cases) lookups.push_back(Lookup{c.name, c.limit});
  spawn_all(io, *resolver, lookups);
  io.run_for(5s);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(describe(lookups[i].outcome), cases[i].expected)
        << cases[i].name;
    // From the answers, not from a time limit.
    EXPECT_LT(lookups[i].took, 1s) << cases[i].name;
  }
  EXPECT_EQ(dns.queries_for("zero-limit.test"), 0u);
  EXPECT_EQ(resolver->in_flight(), 0u);
}

TEST(Resolver, NoServerListeningGivesCaresText) {
  // A port that was free a moment ago: the questions meet ICMP refusals.
  asio::ip::udp::endpoint closed;
  {
    asio::io_context scratch;
    asio::ip::udp::socket socket(scratch, {asio::ip::address_v4::loopback(), 0});
    closed = socket.local_endpoint();
  }
  asio::io_context io;
  auto created = Resolver::create(io.get_executor(), ResolverOptions{64, {closed}});
  ASSERT_TRUE(created) << created.error().render();
  std::deque<Lookup> lookups = {Lookup{"nobody.test"}};
  spawn_all(io, **created, lookups);
  io.run_for(5s);
  EXPECT_EQ(describe(lookups[0].outcome), "error could not contact DNS servers");
  EXPECT_LT(lookups[0].took, 1s);
}

TEST(Resolver, SilentServerTimesOutAtTheLimitWithoutHoldingUpOthers) {
  StubDns dns;
  dns.set("silent.test", {StubDns::Kind::silent, {}, {}});
  std::deque<Lookup> lookups = {Lookup{"silent.test", 300ms}};
  for (int i = 0; i < 11; ++i) {
    const std::string name = "quick" + std::to_string(i) + ".test";
    dns.answer(name, addresses({"192.0.2." + std::to_string(i + 1)}));
    lookups.push_back(Lookup{name, 300ms});
  }

  asio::io_context io;
  auto resolver = make_resolver(io, dns);
  const auto start = Clock::now();
  spawn_all(io, *resolver, lookups);
  // The loop runs until nothing is left on it: the silent name's question
  // ends at c-ares's own time limit, and with it the last of the work.
  io.run_for(CARES_GIVES_UP + 3s);
  const auto ran = Clock::now() - start;

  const Lookup& silent = lookups.front();
  EXPECT_EQ(describe(silent.outcome), "error timed out");
  EXPECT_GE(silent.took, 300ms);
  EXPECT_LT(silent.took, 700ms);
  // The caller gave up; its question goes on and keeps its slot.
  EXPECT_EQ(silent.in_flight_at_end, 1u);
  for (std::size_t i = 1; i < lookups.size(); ++i) {
    EXPECT_EQ(describe(lookups[i].outcome),
              expected_ok({"192.0.2." + std::to_string(i)}))
        << lookups[i].name;
  }
  EXPECT_TRUE(io.stopped()) << "still running after " << ms(ran).count() << " ms";
  EXPECT_LT(ran, CARES_GIVES_UP + 1s);
  EXPECT_EQ(resolver->in_flight(), 0u);
  // c-ares asked again before giving up, as configured.
  EXPECT_EQ(dns.queries_for("silent.test"), 2u * QUERY_TRIES);
}

TEST(Resolver, ManyLookupsAtOnceAreBoundedAndAllAnswered) {
  constexpr std::size_t LOOKUPS = 500;
  constexpr std::size_t MAX_IN_FLIGHT = 64;
  StubDns dns;
  std::deque<Lookup> lookups;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < LOOKUPS; ++i) {
    const std::string name = "n" + std::to_string(i) + ".test";
    const std::string address =
        "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    dns.answer(name, addresses({address}), 50ms);
    lookups.push_back(Lookup{name, 20s});
    expected.push_back(expected_ok({address}));
  }

  asio::io_context io;
  auto resolver = make_resolver(io, dns, MAX_IN_FLIGHT);
  const auto start = Clock::now();
  spawn_all(io, *resolver, lookups);
  io.run_for(30s);
  const auto ran = Clock::now() - start;

  std::size_t answered = 0;
  for (std::size_t i = 0; i < LOOKUPS; ++i) {
    if (describe(lookups[i].outcome) == expected[i]) {
      ++answered;
    } else {
      ADD_FAILURE() << lookups[i].name << ": " << describe(lookups[i].outcome);
    }
  }
  EXPECT_EQ(answered, LOOKUPS);
  EXPECT_EQ(dns.queries(), 2 * LOOKUPS) << "a question lost or asked again";
  // Each lookup asks A and AAAA at once: the bound is on names.
  EXPECT_LE(dns.max_outstanding_names(), MAX_IN_FLIGHT);
  EXPECT_LE(dns.max_outstanding(), 2 * MAX_IN_FLIGHT);
  // And they do run side by side, not one after another.
  EXPECT_GE(dns.max_outstanding_names(), MAX_IN_FLIGHT / 4);
  EXPECT_LT(ran, 10s);
  EXPECT_TRUE(io.stopped());
}

TEST(Resolver, WaitingLookupsTimeOutAtTheirLimit) {
  StubDns dns;
  dns.set("silent.test", {StubDns::Kind::silent, {}, {}});
  dns.answer("next.test", addresses({"192.0.2.1"}));

  asio::io_context io;
  auto resolver = make_resolver(io, dns, 1);
  std::deque<Lookup> lookups = {Lookup{"silent.test", 2s},
                                Lookup{"next.test", 300ms}};
  spawn_all(io, *resolver, lookups);
  std::size_t waiting_before = 0;
  asio::steady_timer look(io, 150ms);
  look.async_wait([&](auto) { waiting_before = resolver->waiting(); });
  io.run_for(800ms);

  EXPECT_EQ(waiting_before, 1u);
  EXPECT_EQ(describe(lookups[1].outcome), "error timed out");
  EXPECT_GE(lookups[1].took, 300ms);
  EXPECT_LT(lookups[1].took, 700ms);
  EXPECT_EQ(lookups[1].waiting_at_end, 0u);
  EXPECT_EQ(dns.queries_for("next.test"), 0u) << "it did not wait for a slot";
  EXPECT_FALSE(lookups[0].outcome) << describe(lookups[0].outcome);
  resolver->shutdown();
  io.run_for(1s);
}

TEST(Resolver, WaitingLookupsStartInTheOrderTheyCame) {
  StubDns dns;
  const std::vector<std::string> names = {"first.test", "c.test", "a.test",
                                          "d.test", "b.test"};
  for (const auto& name : names) dns.answer(name, addresses({"192.0.2.1"}), 20ms);

  asio::io_context io;
  auto resolver = make_resolver(io, dns, 1);
  std::deque<Lookup> lookups;
  for (const auto& name : names) lookups.push_back(Lookup{name});
  spawn_all(io, *resolver, lookups);
  io.run_for(5s);

  for (const Lookup& lookup : lookups) {
    EXPECT_EQ(describe(lookup.outcome), expected_ok({"192.0.2.1"})) << lookup.name;
  }
  EXPECT_EQ(dns.names_in_order(), names);
  EXPECT_EQ(dns.max_outstanding_names(), 1u);
}

TEST(Resolver, ShutdownEndsWaitingAndRunningLookupsAtOnce) {
  StubDns dns;
  dns.set("silent.test", {StubDns::Kind::silent, {}, {}});
  asio::io_context io;
  auto resolver = make_resolver(io, dns, 2);
  std::deque<Lookup> lookups;
  for (int i = 0; i < 5; ++i) lookups.push_back(Lookup{"silent.test", 10s});
  spawn_all(io, *resolver, lookups);

  Clock::time_point shut{};
  std::size_t in_flight_before = 0;
  std::size_t waiting_before = 0;
  asio::steady_timer later(io, 200ms);
  later.async_wait([&](auto) {
    in_flight_before = resolver->in_flight();
    waiting_before = resolver->waiting();
    shut = Clock::now();
    resolver->shutdown();
    resolver->shutdown();  // a second time changes nothing
  });
  io.run_for(5s);
  const auto ran = Clock::now() - shut;

  EXPECT_EQ(in_flight_before, 2u);
  EXPECT_EQ(waiting_before, 3u);
  for (const Lookup& lookup : lookups) {
    EXPECT_EQ(describe(lookup.outcome), "error shutting down");
    EXPECT_LT(lookup.ended - shut, 200ms);
  }
  EXPECT_TRUE(io.stopped());
  EXPECT_LT(ran, 1s) << "the loop ran on after the shutdown";
  EXPECT_EQ(resolver->in_flight(), 0u);
  EXPECT_EQ(resolver->waiting(), 0u);

  // Later calls end at once the same way.
  io.restart();
  std::deque<Lookup> after = {Lookup{"silent.test"}};
  spawn_all(io, *resolver, after);
  io.run_for(1s);
  EXPECT_EQ(describe(after[0].outcome), "error shutting down");
  EXPECT_LT(after[0].took, 500ms);
}

TEST(Resolver, CallersThatCancelLeaveTheLineAndKeepTheirSlot) {
  StubDns dns;
  dns.set("silent.test", {StubDns::Kind::silent, {}, {}});
  dns.answer("next.test", addresses({"192.0.2.1"}));
  asio::io_context io;
  auto resolver = make_resolver(io, dns, 1);
  // Each lookup races a 100 ms timer, as a session's greeting races its
  // deadline: the first one running, the second one waiting for its slot.
  std::optional<std::size_t> winners[2];
  const std::string names[2] = {"silent.test", "next.test"};
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&resolver, name = names[i]]() -> asio::awaitable<std::size_t> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
          auto looking = resolver->resolve(name, 10s);
          auto sleeping = timer.async_wait(asio::use_awaitable);
          const auto first =
              co_await (std::move(looking) || std::move(sleeping));
          co_return first.index();
        },
        [&winner = winners[i]](std::exception_ptr e, std::size_t index) {
          if (!e) winner = index;
        });
  }
  io.run_for(300ms);

  EXPECT_EQ(winners[0], 1u);
  EXPECT_EQ(winners[1], 1u);
  // The cancelled question runs on in c-ares and keeps its slot; the
  // waiting one left the line without a question.
  EXPECT_EQ(resolver->in_flight(), 1u);
  EXPECT_EQ(resolver->waiting(), 0u);
  EXPECT_EQ(dns.queries_for("next.test"), 0u);

  resolver->shutdown();
  const auto start = Clock::now();
  io.run_for(2s);
  EXPECT_TRUE(io.stopped());
  EXPECT_LT(Clock::now() - start, 1s);
}

// Teardown with lookups pending: the resolver held only by its callers'
// coroutines, the event loop destroyed under them; or the resolver dropped
// while a question whose caller gave up still runs.
TEST(Resolver, TeardownWithLookupsPendingIsClean) {
  enum class When { before_running, while_running };
  for (const When when : {When::before_running, When::while_running}) {
    SCOPED_TRACE(when == When::before_running ? "before running" : "while running");
    StubDns dns;
    dns.set("silent.test", {StubDns::Kind::silent, {}, {}});
    std::deque<Lookup> lookups(4, Lookup{"silent.test", 10s});
    {
      auto io = std::make_unique<asio::io_context>();
      auto resolver = make_resolver(*io, dns, 2);
      spawn_all(*io, *resolver, lookups);
      if (when == When::while_running) {
        io->run_for(200ms);
        EXPECT_EQ(resolver->in_flight(), 2u);
        EXPECT_EQ(resolver->waiting(), 2u);
      }
      resolver.reset();
      io.reset();
    }
    for (const Lookup& lookup : lookups) {
      EXPECT_FALSE(lookup.outcome) << describe(lookup.outcome);
    }
    EXPECT_EQ(dns.queries(), when == When::while_running ? 4u : 0u);
  }

  StubDns dns;
  dns.set("silent.test", {StubDns::Kind::silent, {}, {}});
  asio::io_context io;
  auto resolver = make_resolver(io, dns);
  std::deque<Lookup> lookups = {Lookup{"silent.test", 100ms}};
  spawn_all(io, *resolver, lookups);
  io.run_for(300ms);
  EXPECT_EQ(describe(lookups[0].outcome), "error timed out");
  EXPECT_EQ(resolver->in_flight(), 1u);
  resolver.reset();
  const auto start = Clock::now();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
  EXPECT_LT(Clock::now() - start, 1s) << "the loop waited for c-ares";
}

TEST(PrivateResolvConf, AProgramSeesTheStubAsItsNameServer) {
  if (const auto why = PrivateResolvConf::unavailable()) GTEST_SKIP() << *why;
  std::unique_ptr<StubDns> dns;
  try {
    dns = std::make_unique<StubDns>(StubDns::Port::dns);
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  EXPECT_EQ(dns->endpoint().port(), 53);
  EXPECT_TRUE(dns->endpoint().address().is_loopback());
  const PrivateResolvConf conf(dns->endpoint().address());
  const Command command = conf.wrap("cat", {"/etc/resolv.conf"});
  Process cat(command.program, command.args);
  const ProcessResult result = cat.wait(10s);
  EXPECT_TRUE(result.exited && result.status == 0) << result.err;
  EXPECT_EQ(result.out, "nameserver " + dns->endpoint().address().to_string() + "\n");

  // Outside, nothing changed.
  std::ifstream system("/etc/resolv.conf");
  std::stringstream text;
  text << system.rdbuf();
  EXPECT_EQ(text.str().find(dns->endpoint().address().to_string()),
            std::string::npos);
}

// The variables through which ReadsTheSystemConfiguration hands its case to
// the copy of this program it runs in the namespace.
constexpr const char* INNER_NAME = "VELMORA_TEST_RESOLVER_NAME";
constexpr const char* INNER_EXPECTED = "VELMORA_TEST_RESOLVER_EXPECTED";

TEST(ResolverSystemConfiguration, ReadsTheSystemConfiguration) {
  if (const auto why = PrivateResolvConf::unavailable()) GTEST_SKIP() << *why;
  std::unique_ptr<StubDns> dns;
  try {
    dns = std::make_unique<StubDns>(StubDns::Port::dns);
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  dns->answer("system.test", addresses({"192.0.2.77", "2001:db8::77"}));
  const PrivateResolvConf conf(dns->endpoint().address());

  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(length, 0);
  self.resize(static_cast<std::size_t>(length));
  const Command command = conf.wrap(
      self, {"--gtest_filter=ResolverSystemConfiguration.InsideTheNamespace"});
  ProcessOptions options;
  options.env = {{INNER_NAME, "system.test"},
                 {INNER_EXPECTED, expected_ok({"192.0.2.77", "2001:db8::77"})}};
  Process inner(command.program, command.args, options);
  const ProcessResult result = inner.wait(30s);
  EXPECT_TRUE(result.exited && result.status == 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("SKIPPED"), std::string::npos) << result.out;
  EXPECT_EQ(dns->queries_for("system.test"), 2u);
}

// Run only by the test above, inside the namespace.
TEST(ResolverSystemConfiguration, InsideTheNamespace) {
  const char* name = std::getenv(INNER_NAME);
  const char* expected = std::getenv(INNER_EXPECTED);
  if (name == nullptr || expected == nullptr) {
    GTEST_SKIP() << "run by ReadsTheSystemConfiguration in a private mount "
                    "namespace";
  }
  // Never a question to a real name server: every one named must be on
  // loopback.
  std::ifstream conf("/etc/resolv.conf");
  std::string line;
  bool named = false;
  while (std::getline(conf, line)) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    words >> key >> value;
    if (key != "nameserver") continue;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(value, ec);
    ASSERT_TRUE(!ec && address.is_loopback()) << line;
    named = true;
  }
  ASSERT_TRUE(named) << "no name server in /etc/resolv.conf";

  asio::io_context io;
  auto created = Resolver::create(io.get_executor(), ResolverOptions{});
  ASSERT_TRUE(created) << created.error().render();
  std::deque<Lookup> lookups = {Lookup{name}};
  spawn_all(io, **created, lookups);
  io.run_for(5s);
  EXPECT_EQ(describe(lookups[0].outcome), expected);
}

}  // namespace
