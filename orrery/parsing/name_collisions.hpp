// IDL names that differ only in case collide. This is the set that tells, without Lua: every
// absolute name declared or introduced by use, kept once in the spelling first met, found by
// its letters whatever their case.
#pragma once

#include <string>
#include <string_view>

#include "name_table.hpp"

namespace orrery {

class NameCollisions {
 public:
  void clear() { names_.clear(); }

  // Records a declaration's absolute name; false when a name of the same letters is there.
  bool declare(const NameKey& absolute_name);
  // Whether a name of the same letters as `absolute_name` is there.
  bool taken(const NameKey& absolute_name);
  // Records `id` (a leading "::" dropped) as a name of the scope `scope`, whose bytes hash to
  // `scope_bytes` (name_hash::bytes). False only for a use (`use`) of a name that is there in
  // another spelling.
  bool record(std::string_view scope, uint32_t scope_bytes, std::string_view id, bool use);

 private:
  NameTable<NoValue, true> names_;  // case ignored; the key keeps its first spelling
  std::string spelled_;             // scratch
};

}  // namespace orrery
