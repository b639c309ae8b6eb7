// The field names of the declaration tree's nodes, in one place: the grammar and the checks
// read and write nodes only through these.
//
// While a parse runs, every field name sits interned in a stack slot of its own (the parser puts
// them there as it starts, from kFieldKeySlot on), so that the parser's reads and writes of
// fields push the name's string instead of hashing its text again at every node. Elsewhere a
// name converts to its text for the usual lua_getfield and lua_setfield.
#pragma once

#include "lua_compat.hpp"

#define ORRERY_TREE_FIELDS(X)                         \
  X(kAbsoluteName, "absolute_name")                   \
  X(kAbstract, "abstract")                            \
  X(kAbstractBaseValues, "abstract_base_values")      \
  X(kAccess, "access")                                \
  X(kAnnotations, "annotations")                      \
  X(kBase, "base")                                    \
  X(kBitBound, "bit_bound")                           \
  X(kBits, "bits")                                    \
  X(kEnumeratorAnnotations, "enumerator_annotations") \
  X(kKeyType, "keytype")                              \
  X(kKeylist, "keylist")                              \
  X(kKinds, "kinds")                                  \
  X(kPosition, "position")                            \
  X(kText, "text")                                    \
  X(kBaseValue, "base_value")                         \
  X(kComponent, "component")                          \
  X(kComponentBase, "component_base")                 \
  X(kContexts, "contexts")                            \
  X(kCustom, "custom")                                \
  X(kDeclarations, "declarations")                    \
  X(kDefault, "default")                              \
  X(kDefinitions, "definitions")                      \
  X(kDigits, "digits")                                \
  X(kElementType, "elementtype")                      \
  X(kEventSink, "evtsink")                            \
  X(kEventSource, "evtsrc")                           \
  X(kEventType, "event_type")                         \
  X(kException, "exception")                          \
  X(kExceptions, "exceptions")                        \
  X(kHeader, "header")                                \
  X(kHomeBase, "home_base")                           \
  X(kInterfaceType, "interface_type")                 \
  X(kLabel, "label")                                  \
  X(kLength, "length")                                \
  X(kManages, "manages")                              \
  X(kMaxLength, "maxlength")                          \
  X(kMembers, "members")                              \
  X(kMode, "mode")                                    \
  X(kMultiple, "multiple")                            \
  X(kName, "name")                                    \
  X(kNodeType, "_type")                               \
  X(kOneway, "oneway")                                \
  X(kOriginalType, "original_type")                   \
  X(kParameters, "parameters")                        \
  X(kPrimaryKey, "primarykey")                        \
  X(kRaises, "raises")                                \
  X(kReadonly, "readonly")                            \
  X(kRepId, "repID")                                  \
  X(kResult, "result")                                \
  X(kScale, "scale")                                  \
  X(kScopedName, "scoped_name")                       \
  X(kSupports, "supports")                            \
  X(kSwitch, "switch")                                \
  X(kTruncatable, "truncatable")                      \
  X(kType, "type")                                    \
  X(kValue, "value")

namespace orrery {
namespace field {

struct Name {
  const char* text;
  int index;  // its place in ORRERY_TREE_FIELDS
  constexpr operator const char*() const { return text; }
};

enum Index : int {
#define ORRERY_FIELD_INDEX(id, text) id##Index,
  ORRERY_TREE_FIELDS(ORRERY_FIELD_INDEX)
#undef ORRERY_FIELD_INDEX
      kCount
};

#define ORRERY_FIELD_NAME(id, text) constexpr Name id{text, id##Index};
ORRERY_TREE_FIELDS(ORRERY_FIELD_NAME)
#undef ORRERY_FIELD_NAME

constexpr const char* kTexts[kCount] = {
#define ORRERY_FIELD_TEXT(id, text) text,
    ORRERY_TREE_FIELDS(ORRERY_FIELD_TEXT)
#undef ORRERY_FIELD_TEXT
};

}  // namespace field

// The first of the stack slots that hold the interned field names during a parse.
constexpr int kFieldKeySlot = 6;

// Pushes the interned name of the field; only while a parse runs, in the parser's own frame.
inline void push_key(lua_State* L, field::Name name) {
  lua_pushvalue(L, kFieldKeySlot + name.index);
}

}  // namespace orrery
