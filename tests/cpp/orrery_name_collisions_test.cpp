// Names of the same letters in another case collide; a use in the spelling declared does not.
#include <gtest/gtest.h>

#include "name_collisions.hpp"

namespace {

TEST(NameCollisions, CaseDecidesOnlyForUses) {
  orrery::NameCollisions names;
  const uint32_t m = orrery::name_hash::bytes("::M");
  EXPECT_TRUE(names.declare("::M::Thing"));
  EXPECT_FALSE(names.declare("::m::THING"));
  EXPECT_TRUE(names.taken("::M::thing"));
  EXPECT_FALSE(names.taken("::M::Things"));
  EXPECT_TRUE(names.record("::M", m, "Thing", true));    // used as declared
  EXPECT_FALSE(names.record("::M", m, "thing", true));   // used in another spelling
  EXPECT_TRUE(names.record("::M", m, "thing", false));   // a declaration's own check is apart
  EXPECT_TRUE(names.record("::M", m, "::Other", true));  // "::" written first is dropped
  EXPECT_FALSE(names.record("::M", m, "OTHER", true));
  // A qualified name used is found as declared, whichever way its key was hashed.
  EXPECT_TRUE(names.declare("::M::N::Inner"));
  EXPECT_FALSE(names.record("::M", m, "N::inner", true));
  EXPECT_TRUE(names.record("::M", m, "N::Inner", true));
  names.clear();
  EXPECT_FALSE(names.taken("::M::Thing"));
}

}  // namespace
