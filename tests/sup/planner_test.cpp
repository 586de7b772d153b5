#include "sup/planner.h"

#include <gtest/gtest.h>

namespace drovik::sup {
namespace {

using Args = std::vector<std::string>;

TEST(Signature, ChangesWithProgramTaskTypeAndMethod) {
  meta::Meta m;
  m.Key = "k";
  m.Exec = "x";
  m.Env = {{{"A", "1"}}};
  const std::string base = programSignature(m, "t", "m");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(programSignature(m, "t", "m"), base);
  EXPECT_NE(programSignature(m, "t2", "m"), base);
  EXPECT_NE(programSignature(m, "t", "m2"), base);
  meta::Meta other = m;
  (*other.Env)["A"] = "2";
  EXPECT_NE(programSignature(other, "t", "m"), base);
  other = m;
  other.Args = Args{};
  EXPECT_NE(programSignature(other, "t", "m"), base);  // [] is not null
}


}  // namespace
}  // namespace drovik::sup
