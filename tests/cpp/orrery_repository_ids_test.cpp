// The bookkeeping of repository ids apart from the parser: where a prefix ends, what an
// included file starts from, and how a typeprefix enters a module's own id.
#include <gtest/gtest.h>

#include <string>

#include "repository_ids.hpp"

namespace {

TEST(RepositoryIds, PrefixesLastAsLongAsTheirScopeOrFile) {
  orrery::RepositoryIds ids;
  ids.reset();
  ids.set_prefix("omg.org", "");
  ids.enter_module("M");  // module M {
  const std::string m = "::M";
  ids.set_prefix("inner.org", m);  // a #pragma prefix inside M replaces the root for M's rest
  ids.enter_named_scope("I");      // interface I {
  EXPECT_EQ("IDL:inner.org/I/op:1.0", ids.id_here("op"));
  ids.leave_scope(m + "::I", "I", false, true);
  ids.file_begins(m);  // an included file starts from nothing
  EXPECT_EQ("IDL:T:1.0", ids.id_here("T"));
  ids.enter_module("N");
  ids.leave_scope(m + "::N", "N", true, false);
  ids.file_resumes();
  EXPECT_EQ("IDL:inner.org/T:1.0", ids.id_here("T"));
  ids.leave_scope(m, "M", true, false);  // the prefix set in M ends with M
  EXPECT_EQ("IDL:omg.org/T:1.0", ids.id_here("T"));
}

TEST(RepositoryIds, TypePrefixEntersTheModulesOwnId) {
  orrery::RepositoryIds ids;
  ids.reset();
  ids.set_type_prefix("::M", "acme.com");
  EXPECT_FALSE(ids.apply_type_prefix("::N", "N", true));
  ids.enter_module("M");
  EXPECT_TRUE(ids.apply_type_prefix("::M", "M", true));
  EXPECT_EQ("IDL:acme.com/M:1.0", ids.id_here(""));
  EXPECT_EQ("IDL:acme.com/M/S:1.0", ids.id_here("S"));
  EXPECT_EQ("IDL:a/b/c:1.0", ids.id_text("::a::b::c"));
}

}  // namespace
