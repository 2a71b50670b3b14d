// Reading a relay's status lines in tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/Process.h"

namespace relay_testing {

// Every complete line of `text`, parsed as JSON.
inline std::vector<nlohmann::json> statusLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  return lines;
}

// Every line of the child's standard output, parsed as JSON.
inline std::vector<nlohmann::json> statusLines(testing_support::Child& child) {
  std::vector<nlohmann::json> lines;
  for (const auto& text : child.outputLines()) lines.push_back(nlohmann::json::parse(text));
  return lines;
}

// Exactly these (state, message) lines; an empty message is not compared.
inline void expectParsedLines(const std::vector<nlohmann::json>& lines, const std::string& output,
                              const std::vector<std::pair<std::string, std::string>>& expected) {
  ASSERT_EQ(lines.size(), expected.size()) << output;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i]["state"], expected[i].first) << "line " << i;
    if (!expected[i].second.empty()) {
      EXPECT_EQ(lines[i]["message"], expected[i].second) << "line " << i;
    }
    EXPECT_EQ(lines[i]["deviceName"], "Orvanta Camera");
    EXPECT_EQ(lines[i].size(), 3u);
  }
}

inline void expectLines(testing_support::Child& child,
                        const std::vector<std::pair<std::string, std::string>>& expected) {
  expectParsedLines(statusLines(child), child.output(), expected);
}

// The same for standard output captured in process; it ends with a whole line.
inline void expectLines(const std::string& output, const std::vector<std::pair<std::string, std::string>>& expected) {
  EXPECT_TRUE(output.empty() || output.back() == '\n') << output;
  expectParsedLines(statusLines(output), output, expected);
}

}  // namespace relay_testing
