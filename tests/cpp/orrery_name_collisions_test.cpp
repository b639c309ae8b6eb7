// Names of the same letters in another case collide; a use in the spelling declared does not.
#include <gtest/gtest.h>

#include "name_collisions.hpp"

namespace {

TEST(NameCollisions, CaseDecidesOnlyForUses) {
  orrery::NameCollisions names;
  EXPECT_TRUE(names.declare("::M::Thing"));
  EXPECT_FALSE(names.declare("::m::THING"));
  EXPECT_TRUE(names.taken("::M::thing"));
  EXPECT_FALSE(names.taken("::M::Things"));
  EXPECT_TRUE(names.record("::M", "Thing", true));    // used as declared
  EXPECT_FALSE(names.record("::M", "thing", true));   // used in another spelling
  EXPECT_TRUE(names.record("::M", "thing", false));   // a declaration's own check is apart
  EXPECT_TRUE(names.record("::M", "::Other", true));  // "::" written first is dropped
  EXPECT_FALSE(names.record("::M", "OTHER", true));
  names.clear();
  EXPECT_FALSE(names.taken("::M::Thing"));
}

}  // namespace
