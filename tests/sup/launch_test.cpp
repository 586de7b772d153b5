/*
 * Table test of launchArgs: the expected output drops --name and its value or --name=, expands
 * {host} and {i}, and ends with --name and the given name.
 */
#include "sup/launch.h"

#include <gtest/gtest.h>

namespace drovik::sup {
namespace {

using Args = std::vector<std::string>;

TEST(LaunchArgs, RemovesNameAndReplacesPlaceholders) {
  struct Case {
    std::optional<Args> in;
    Args want;
  } cases[] = {
      {Args{"--name", "old", "--port={i}", "--name=x", "-v", "{host}"},
       {"--port=3", "-v", "H", "--name", "W"}},
      {Args{"a", "--name"}, {"a", "--name", "W"}},
      {Args{"--names", "--NAME", "x{i}{i}", "{host}{i}"},
       {"--names", "--NAME", "x33", "H3", "--name", "W"}},
      {std::nullopt, {"--name", "W"}},
      {Args{}, {"--name", "W"}},
  };
  // Case three shows that only the exact flag is stripped and that every {i} is replaced, so
  // x{i}{i} becomes x33.
  for (const auto& c : cases) EXPECT_EQ(launchArgs(c.in, "W", "H", 3), c.want);
  // A host name holding {i} is inserted unchanged.
  EXPECT_EQ(launchArgs(Args{"{host}"}, "W", "h{i}", 3), (Args{"h{i}", "--name", "W"}));
}

}  // namespace
}  // namespace drovik::sup
