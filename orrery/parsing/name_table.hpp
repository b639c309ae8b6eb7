// A hash table keyed by names, for the parser's symbol bookkeeping: every parse inserts a few
// thousand short names and throws them all away, so nothing here allocates per name once the
// table has grown to its working size.
//
// - Keys are copied into one growing byte store and addressed by offset and length.
// - Slots are an open-addressing array (linear probing, power-of-two size) of hash and item
//   number; an erased key leaves a tombstone, and growth rehashes from the live items (which
//   also drops the bytes of erased keys).
// - Values live in chunks of items that are never moved or freed before the table is
//   destroyed: a `V*` stays valid across later inserts and growth, until its key is erased or
//   the table cleared. The item of an erased key is used again by a later insert.
// - clear() keeps every allocation, so the next parse starts with the capacity of the last one.
// - Every table hashes alike (NameKey): a name looked up in several tables is hashed once.
//   A key passed in must not view the table's own key store.
//
// With `kFoldCase`, keys compare by their letters with ASCII case ignored (A-Z equal a-z, no
// other byte folds); the stored key keeps the spelling it was first inserted with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orrery {

// The value of a table used as a set.
struct NoValue {};

// out = scope + "::" + name, in the capacity `out` has (neither may view `out`). The keys of
// lookups are built this way many times a parse: no append's checks.
inline void join_scoped_name(std::string& out, std::string_view scope, std::string_view name) {
  out.resize(scope.size() + 2 + name.size());
  char* p = &out[0];
  if (!scope.empty()) std::memcpy(p, scope.data(), scope.size());
  p[scope.size()] = ':';
  p[scope.size() + 1] = ':';
  if (!name.empty()) std::memcpy(p + scope.size() + 2, name.data(), name.size());
}

namespace name_hash {

// The last 1 to 7 bytes of a key as one word, from loads that may overlap (so that no byte
// outside the key is read, and no call copies them); for a given n, different bytes give
// different words. tail_bits(n) covers the bits a key byte can reach.
inline uint64_t load_tail(const char* p, size_t n) {  // 0 < n < 8
  if (n >= 4) {
    uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    return low | (uint64_t{high} << 32);
  }
  const auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
  return byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
}
inline uint64_t tail_bits(size_t n) { return n >= 4 ? ~uint64_t{0} : 0xFFFFFFull; }

// 8 bytes at a time, each word mixed in by a multiply; the final avalanche spreads the high
// bits into the low ones that pick the slot. Always over folded bytes, so that one hash
// serves the tables that ignore case and those that do not: folding ORs 0x20 into every
// byte, which maps each upper-case letter onto its lower-case one (and a few other bytes onto
// each other, which costs a key comparison at most).
inline uint32_t bytes(std::string_view key) {
  constexpr uint64_t kFoldBits = 0x2020202020202020ull;
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    w |= kFoldBits;
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  if (n != 0) {
    uint64_t w = load_tail(p, n);
    w |= kFoldBits & tail_bits(n);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

// The hash of scope + "::" + name, from the hashes of the two parts' bytes: a name looked up
// in scope after scope is hashed once, and no key is joined to be looked up.
inline uint32_t scoped(uint32_t scope_bytes, uint32_t name_bytes) {
  uint64_t h = (uint64_t{scope_bytes} << 32) | name_bytes;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return static_cast<uint32_t>(h);
}

// Every key's hash: a key with "::" is hashed as its parts around the last one, as scoped()
// does; any other key by its bytes.
inline uint32_t hash(std::string_view key) {
  for (size_t i = key.size(); i >= 2; --i) {
    if (key[i - 1] == ':' && key[i - 2] == ':') {
      return scoped(bytes(key.substr(0, i - 2)), bytes(key.substr(i)));
    }
  }
  return bytes(key);
}

inline char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// Names are short: whole words, no call.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  if (n >= 4) {  // the first four and the last four, which may overlap
    uint32_t x, y, u, v;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

template <bool kFold>
inline bool equal(const char* a, const char* b, size_t n) {
  if (same_bytes(a, b, n)) return true;
  if (!kFold) return false;
  for (size_t i = 0; i < n; ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace name_hash

// A key with its hash, which every table shares: a name looked up in several tables is
// hashed once.
struct NameKey {
  NameKey(std::string_view key) : text(key), hash(name_hash::hash(key)) {}  // NOLINT: implicit
  NameKey(const std::string& key) : NameKey(std::string_view(key)) {}       // NOLINT
  NameKey(const char* key) : NameKey(std::string_view(key)) {}              // NOLINT
  NameKey(std::string_view key, uint32_t known_hash) : text(key), hash(known_hash) {}
  std::string_view text;
  uint32_t hash;
};

// scope + "::" + name as a key of finds, left in its two parts; `scope_bytes` and `name_bytes`
// are name_hash::bytes() of the parts.
struct ScopedKey {
  ScopedKey(std::string_view scope_part, std::string_view name_part, uint32_t scope_bytes,
            uint32_t name_bytes)
      : scope(scope_part), name(name_part), hash(name_hash::scoped(scope_bytes, name_bytes)) {}
  std::string_view scope;
  std::string_view name;
  uint32_t hash;
};

template <typename V, bool kFoldCase = false>
class NameTable {
 public:
  // A key as stored (its first spelling) with its value; `value` is null when nothing was
  // found. The key's view is good until the next insert.
  struct Entry {
    std::string_view key;
    V* value = nullptr;
    explicit operator bool() const { return value != nullptr; }
  };

  NameTable() = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;
  ~NameTable() {
    destroy_values();
    for (Item* chunk : chunks_) ::operator delete(chunk);
  }

  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  V* find(const NameKey& key) { return entry_for(key).value; }
  V* find(const ScopedKey& key) { return entry_for(key).value; }

  // The key (its first spelling) of a value of this table; good until the next insert.
  std::string_view key_of(const V* value) const {
    const unsigned char* storage = reinterpret_cast<const unsigned char*>(value);
    return key_of(*reinterpret_cast<const Item*>(storage - offsetof(Item, storage)));
  }

  Entry find_entry(const NameKey& key) { return entry_for(key); }

  // Inserts `key` with a value made of `args` unless it is there; returns the value of the key
  // and whether it was inserted.
  template <typename... Args>
  std::pair<V*, bool> insert(const NameKey& key, Args&&... args) {
    return insert_key(key, std::forward<Args>(args)...);
  }
  // The same for scope + "::" + name, stored without joining the parts first.
  template <typename... Args>
  std::pair<V*, bool> insert(const ScopedKey& key, Args&&... args) {
    return insert_key(key, std::forward<Args>(args)...);
  }

  // Removes `key`; false when it was not there. Its value is destroyed.
  bool erase(const NameKey& key) {
    if (live_ == 0) return false;
    size_t at = find_slot(key);
    if (at == kNone) return false;
    uint32_t number = slots_[at].item - 1;
    Item& item = item_at(number);
    item.value()->~V();
    item.order = kErased;
    garbage_ += item.length;
    free_items_.push_back(number);
    slots_[at].item = kTombstone;
    --live_;
    ++tombstones_;
    return true;
  }

  // The live key inserted first (of those still there), or an empty entry.
  Entry oldest() {
    return oldest_where([](const V&) { return true; });
  }
  // The same among the keys whose value satisfies `wanted`.
  template <typename Predicate>
  Entry oldest_where(Predicate wanted) {
    Item* best = nullptr;
    for (uint32_t i = 0; i < items_used_; ++i) {
      Item& item = item_at(i);
      if (item.live() && (best == nullptr || item.order < best->order) && wanted(*item.value())) {
        best = &item;
      }
    }
    if (best == nullptr) return {};
    return {key_of(*best), best->value()};
  }

  // Empties the table and keeps its memory for the next use.
  void clear() {
    if (items_used_ == 0) return;
    destroy_values();
    items_used_ = 0;
    free_items_.clear();
    keys_.clear();
    std::fill(slots_.begin(), slots_.end(), Slot{});
    live_ = 0;
    tombstones_ = 0;
    garbage_ = 0;
    next_order_ = 0;
  }

 private:
  static constexpr uint32_t kChunkShift = 6;
  static constexpr uint32_t kChunkItems = 1u << kChunkShift;
  static constexpr uint32_t kTombstone = 0xFFFFFFFFu;
  static constexpr size_t kNone = ~size_t{0};
  static constexpr size_t kGarbageSlack = 4096;  // bytes of erased keys worth no rebuild

  struct Slot {
    uint32_t hash = 0;
    uint32_t item = 0;  // item number + 1; 0 for an empty slot, kTombstone for an erased key
  };
  static constexpr uint32_t kErased = 0xFFFFFFFFu;
  struct Item {
    uint32_t offset;  // of the key in keys_
    uint32_t length;
    uint32_t order;  // of insertion, for oldest(); kErased once erased
    alignas(V) unsigned char storage[sizeof(V)];
    bool live() const { return order != kErased; }
    V* value() { return std::launder(reinterpret_cast<V*>(storage)); }
  };
  // Whatever V is, so that key_of() finds the item of a value.
  static_assert(std::is_standard_layout<Item>::value, "items are standard-layout");

  Item& item_at(uint32_t number) {
    return chunks_[number >> kChunkShift][number & (kChunkItems - 1)];
  }
  std::string_view key_of(const Item& item) const {
    return {keys_.data() + item.offset, item.length};
  }

  bool matches(const Item& item, const NameKey& key) const {
    const size_t n = key.text.size();
    return item.length == n &&
           name_hash::equal<kFoldCase>(keys_.data() + item.offset, key.text.data(), n);
  }
  bool matches(const Item& item, const ScopedKey& key) const {
    const size_t scope = key.scope.size();
    const size_t name = key.name.size();
    if (item.length != scope + 2 + name) return false;
    const char* stored = keys_.data() + item.offset;
    return stored[scope] == ':' && stored[scope + 1] == ':' &&
           name_hash::equal<kFoldCase>(stored, key.scope.data(), scope) &&
           name_hash::equal<kFoldCase>(stored + scope + 2, key.name.data(), name);
  }

  template <typename Key, typename... Args>
  std::pair<V*, bool> insert_key(const Key& key, Args&&... args) {
    if (live_ != 0) {
      size_t at = find_slot(key);
      if (at != kNone) return {item_at(slots_[at].item - 1).value(), false};
    }
    if ((live_ + tombstones_ + 1) * 4 > slots_.size() * 3 ||
        (garbage_ > kGarbageSlack && garbage_ * 2 > keys_.size())) {
      rehash(live_ + 1);
    }
    uint32_t number = take_item();
    Item& item = item_at(number);
    ::new (static_cast<void*>(item.storage)) V(std::forward<Args>(args)...);
    item.offset = static_cast<uint32_t>(keys_.size());
    store_key(key);
    item.length = static_cast<uint32_t>(keys_.size() - item.offset);
    item.order = next_order_++;
    place(key.hash, number);
    ++live_;
    return {item.value(), true};
  }
  void store_key(const NameKey& key) { keys_.append(key.text.data(), key.text.size()); }
  void store_key(const ScopedKey& key) {
    const size_t at = keys_.size();
    keys_.resize(at + key.scope.size() + 2 + key.name.size());
    char* p = &keys_[at];
    if (!key.scope.empty()) std::memcpy(p, key.scope.data(), key.scope.size());
    p[key.scope.size()] = ':';
    p[key.scope.size() + 1] = ':';
    if (!key.name.empty()) std::memcpy(p + key.scope.size() + 2, key.name.data(), key.name.size());
  }

  template <typename Key>
  Entry entry_for(const Key& key) {
    if (live_ == 0) return {};
    size_t at = find_slot(key);
    if (at == kNone) return {};
    Item& item = item_at(slots_[at].item - 1);
    return {key_of(item), item.value()};
  }

  template <typename Key>
  size_t find_slot(const Key& key) {
    size_t mask = slots_.size() - 1;
    for (size_t at = key.hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.item == 0) return kNone;
      if (slot.item != kTombstone && slot.hash == key.hash &&
          matches(item_at(slot.item - 1), key)) {
        return at;
      }
    }
  }

  void place(uint32_t hash, uint32_t number) {
    size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    while (slots_[at].item != 0 && slots_[at].item != kTombstone) at = (at + 1) & mask;
    if (slots_[at].item == kTombstone) --tombstones_;
    slots_[at] = {hash, number + 1};
  }

  uint32_t take_item() {
    if (!free_items_.empty()) {
      uint32_t number = free_items_.back();
      free_items_.pop_back();
      return number;
    }
    if (items_used_ == chunks_.size() * kChunkItems) {
      chunks_.push_back(static_cast<Item*>(::operator new(sizeof(Item) * kChunkItems)));
    }
    ::new (static_cast<void*>(&item_at(items_used_))) Item;
    return items_used_++;
  }

  // Rebuilds the slots for `wanted` live keys at most half full and, once keys were erased,
  // the key store without their bytes.
  void rehash(size_t wanted) {
    size_t capacity = slots_.empty() ? 16 : slots_.size();
    while (wanted * 2 > capacity) capacity *= 2;
    slots_.assign(capacity, Slot{});
    tombstones_ = 0;
    bool compact = garbage_ != 0;
    if (compact) spare_keys_.clear();
    for (uint32_t i = 0; i < items_used_; ++i) {
      Item& item = item_at(i);
      if (!item.live()) continue;
      std::string_view key = key_of(item);
      place(name_hash::hash(key), i);
      if (compact) {
        item.offset = static_cast<uint32_t>(spare_keys_.size());
        spare_keys_.append(key.data(), key.size());
      }
    }
    if (compact) {
      keys_.swap(spare_keys_);
      garbage_ = 0;
    }
  }

  void destroy_values() {
    if (std::is_trivially_destructible<V>::value) return;
    for (uint32_t i = 0; i < items_used_; ++i) {
      Item& item = item_at(i);
      if (item.live()) item.value()->~V();
    }
  }

  std::vector<Slot> slots_;
  std::vector<Item*> chunks_;  // kChunkItems items each, never moved
  std::vector<uint32_t> free_items_;
  std::string keys_;
  std::string spare_keys_;  // the key store being rebuilt by rehash()
  uint32_t items_used_ = 0;
  uint32_t next_order_ = 0;
  size_t live_ = 0;
  size_t tombstones_ = 0;
  size_t garbage_ = 0;  // bytes of erased keys still in keys_
};

}  // namespace orrery
