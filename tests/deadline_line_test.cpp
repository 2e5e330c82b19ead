// The line of deadlines the bridge's event loops keep instead of a timer per
// session: hooks come due in order, leave and rejoin, and a line left empty
// keeps no event loop running.
#include "net/deadline_line.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using velmora_wsbridge::net::DeadlineLine;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct Waiter {
  int id = 0;
  DeadlineLine::Hook hook{.owner = this};
  int rejoins = 0;  // times it joins again when due
};

std::vector<int>* due_order = nullptr;
DeadlineLine* rejoin_line = nullptr;

void record(DeadlineLine::Hook& hook) {
  auto& waiter = *static_cast<Waiter*>(hook.owner);
  due_order->push_back(waiter.id);
  if (waiter.rejoins > 0) {
    --waiter.rejoins;
    rejoin_line->join(waiter.hook, clock_type::now() + 40ms);
  }
}

TEST(DeadlineLine, HooksComeDueInOrderLeaveAndRejoin) {
  boost::asio::io_context io;
  std::vector<int> order;
  due_order = &order;
  DeadlineLine line(io.get_executor(), &record);
  rejoin_line = &line;
  Waiter a{.id = 1}, b{.id = 2}, c{.id = 3}, d{.id = 4};
  const auto now = clock_type::now();
  line.join(a.hook, now + 10ms);
  line.join(b.hook, now + 20ms);
  line.join(c.hook, now + 30ms);
  line.join(d.hook, now + 40ms);
  DeadlineLine::leave(a.hook);  // the front leaves: one early, empty wake-up
  DeadlineLine::leave(c.hook);
  line.join(c.hook, now + 50ms);  // rejoins at the back
  b.rejoins = 1;  // due again 40 ms after its first time: after the others
  io.run();  // returns once the line is empty: nothing else keeps it
  EXPECT_EQ(order, (std::vector<int>{2, 4, 3, 2}));
  EXPECT_TRUE(line.empty());
  EXPECT_GE(clock_type::now() - now, 60ms);
  EXPECT_EQ(a.hook.line, nullptr);
}

TEST(DeadlineLine, ALineLeftEmptyLetsItsLoopEnd) {
  boost::asio::io_context io;
  std::vector<int> order;
  due_order = &order;
  DeadlineLine line(io.get_executor(), &record);
  Waiter a{.id = 1};
  line.join(a.hook, clock_type::now() + 1h);
  DeadlineLine::leave(a.hook);
  // Were the line still waiting for the hour, this would take 5 s.
  const auto started = clock_type::now();
  io.run_for(5s);
  EXPECT_LT(clock_type::now() - started, 2s);
  EXPECT_TRUE(order.empty());
}

TEST(DeadlineLine, ALineDestroyedWithWaitersTouchesNothingAfter) {
  boost::asio::io_context io;
  std::vector<int> order;
  due_order = &order;
  Waiter a{.id = 1};
  {
    DeadlineLine line(io.get_executor(), &record);
    line.join(a.hook, clock_type::now() + 1h);
  }
  EXPECT_EQ(a.hook.line, nullptr);
  io.run();  // the cancelled wait's handler runs against a line now gone
  EXPECT_TRUE(order.empty());
}

}  // namespace
