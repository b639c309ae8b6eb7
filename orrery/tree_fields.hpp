// The field names of the declaration tree's nodes, in one place: the grammar and the checks
// read and write nodes only through these.
#pragma once

namespace orrery {
namespace field {
// Entries are sorted by constant name. Each including source file gets its own pointers, so
// compare field names by their characters, not by address.
constexpr const char* kAbsoluteName = "absolute_name";
constexpr const char* kAbstract = "abstract";
constexpr const char* kAbstractBaseValues = "abstract_base_values";
constexpr const char* kAccess = "access";
constexpr const char* kBaseValue = "base_value";
constexpr const char* kComponent = "component";
constexpr const char* kComponentBase = "component_base";
constexpr const char* kContexts = "contexts";
constexpr const char* kCustom = "custom";
constexpr const char* kDeclarations = "declarations";
constexpr const char* kDefault = "default";
constexpr const char* kDefinitions = "definitions";
constexpr const char* kDigits = "digits";
// The key has no underscore, unlike "event_type" or "base_value"; spellings follow no single rule,
// so a key cannot be derived from its constant.
constexpr const char* kElementType = "elementtype";
// The key is shortened here and in the next entry, while kEventType keeps the full word.
constexpr const char* kEventSink = "evtsink";
constexpr const char* kEventSource = "evtsrc";
constexpr const char* kEventType = "event_type";
constexpr const char* kException = "exception";
// Differs from kException by one letter, and both are valid keys, so the compiler cannot catch a
// mix-up.
constexpr const char* kExceptions = "exceptions";
constexpr const char* kHeader = "header";
constexpr const char* kHomeBase = "home_base";
constexpr const char* kInterfaceType = "interface_type";
constexpr const char* kLabel = "label";
constexpr const char* kLength = "length";
constexpr const char* kManages = "manages";
// One word in lower case, and a separate key from "length".
constexpr const char* kMaxLength = "maxlength";
constexpr const char* kMembers = "members";
constexpr const char* kMode = "mode";
constexpr const char* kMultiple = "multiple";
constexpr const char* kName = "name";
// The leading underscore keeps this key apart from kType's "type"; the two can sit on one node
// without clashing.
constexpr const char* kNodeType = "_type";
constexpr const char* kOneway = "oneway";
constexpr const char* kOriginalType = "original_type";
constexpr const char* kParameters = "parameters";
constexpr const char* kPrimaryKey = "primarykey";
constexpr const char* kRaises = "raises";
constexpr const char* kReadonly = "readonly";
// Capitals count: "repID" and "repId" would be two different keys.
constexpr const char* kRepId = "repID";
constexpr const char* kResult = "result";
constexpr const char* kScale = "scale";
constexpr const char* kSupports = "supports";
constexpr const char* kSwitch = "switch";
constexpr const char* kTruncatable = "truncatable";
constexpr const char* kType = "type";
constexpr const char* kValue = "value";
}  // namespace field
}  // namespace orrery
