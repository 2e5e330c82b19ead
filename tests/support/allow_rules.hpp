// Allow rules from their command-line texts, for the policy's tests: read as
// the bridge reads them with --open-relay, so that a table can hold every
// kind of rule. A text that does not read fails the test.
#pragma once

#include "policy/allow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora_test {

inline std::vector<velmora_wsbridge::policy::AllowRule> rules(
    const std::vector<std::string>& texts) {
  std::vector<velmora_wsbridge::policy::AllowRule> out;
  for (const auto& text : texts) {
    auto rule = velmora_wsbridge::policy::parse_allow_rule(text,
                                                           /*open_relay=*/true);
    EXPECT_TRUE(rule) << text;
    if (rule) out.push_back(*rule);
  }
  return out;
}

}  // namespace velmora_test
