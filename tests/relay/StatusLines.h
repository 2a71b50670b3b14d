// Reading a relay's status lines in tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/Process.h"

namespace relay_testing {

// Every line of the child's standard output, parsed as JSON.
inline std::vector<nlohmann::json> statusLines(testing_support::Child& child) {
  std::vector<nlohmann::json> lines;
  for (const auto& text : child.outputLines()) lines.push_back(nlohmann::json::parse(text));
  return lines;
}

// Exactly these (state, message) lines; an empty message is not compared.
inline void expectLines(testing_support::Child& child,
                        const std::vector<std::pair<std::string, std::string>>& expected) {
  auto lines = statusLines(child);
  ASSERT_EQ(lines.size(), expected.size()) << child.output();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i]["state"], expected[i].first) << "line " << i;
    if (!expected[i].second.empty()) {
      EXPECT_EQ(lines[i]["message"], expected[i].second) << "line " << i;
    }
    EXPECT_EQ(lines[i]["deviceName"], "Orvanta Camera");
    EXPECT_EQ(lines[i].size(), 3u);
  }
}

}  // namespace relay_testing
