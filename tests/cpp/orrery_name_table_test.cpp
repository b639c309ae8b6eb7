// The parser's name table: values stay where they are while the table grows, erased keys can
// come back, clear() keeps the table usable, and the case-folding variant finds a name by its
// letters and tells the spelling it was first given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "name_table.hpp"

namespace {

using orrery::NameTable;

std::string name_of(int i) { return "::M" + std::to_string(i % 7) + "::N" + std::to_string(i); }

TEST(NameTable, InsertFindEraseAndInsertAgain) {
  NameTable<int> table;
  EXPECT_EQ(table.find("a"), nullptr);  // empty: nothing allocated yet
  EXPECT_FALSE(table.erase("a"));
  auto first = table.insert("::A::b", 1);
  EXPECT_TRUE(first.second);
  auto again = table.insert("::A::b", 2);  // there already: the value stays
  EXPECT_FALSE(again.second);
  EXPECT_EQ(again.first, first.first);
  EXPECT_EQ(*table.find("::A::b"), 1);
  EXPECT_EQ(table.find("::A::B"), nullptr);  // case matters by default
  EXPECT_EQ(table.find("::A::"), nullptr);
  EXPECT_TRUE(table.insert("", 0).second);  // the empty name is a key like any other
  EXPECT_EQ(*table.find(""), 0);
  EXPECT_EQ(table.size(), 2u);

  EXPECT_TRUE(table.erase("::A::b"));
  EXPECT_FALSE(table.erase("::A::b"));
  EXPECT_EQ(table.find("::A::b"), nullptr);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.insert("::A::b", 3).second);
  EXPECT_EQ(*table.find("::A::b"), 3);
  EXPECT_EQ(table.find_entry("::A::b").key, "::A::b");
}

TEST(NameTable, GrowthKeepsEveryValueWhereItWas) {
  NameTable<std::string> table;  // a value with a destructor, too
  std::vector<std::string*> values;
  for (int i = 0; i < 5000; ++i) {
    auto added = table.insert(name_of(i), name_of(i));
    ASSERT_TRUE(added.second);
    values.push_back(added.first);
  }
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(table.find(name_of(i)), values[i]) << i;
    ASSERT_EQ(*values[i], name_of(i));
  }
  // Erasing some leaves the others in place.
  for (int i = 0; i < 5000; i += 2) ASSERT_TRUE(table.erase(name_of(i)));
  for (int i = 1; i < 5000; i += 2) ASSERT_EQ(table.find(name_of(i)), values[i]);
}

TEST(NameTable, ClearEmptiesAndTheTableServesAgain) {
  NameTable<int> table;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(table.insert(name_of(i), i + round).second);
    EXPECT_EQ(table.size(), 300u);
    EXPECT_EQ(*table.find(name_of(299)), 299 + round);
    EXPECT_EQ(table.oldest().key, name_of(0));
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find(name_of(0)), nullptr);
    EXPECT_FALSE(table.oldest());
  }
}

TEST(NameTable, OldestIsTheEarliestInsertedStillThere) {
  NameTable<int> table;
  table.insert("first", 1);
  table.insert("second", 2);
  table.insert("third", 3);
  table.erase("first");
  table.insert("fourth", 4);  // takes the erased key's item, but is younger
  auto oldest = table.oldest();
  EXPECT_EQ(oldest.key, "second");
  EXPECT_EQ(*oldest.value, 2);
  table.erase("second");
  table.erase("third");
  EXPECT_EQ(table.oldest().key, "fourth");
}

TEST(NameTable, OldestWhereSkipsTheValuesNotWanted) {
  NameTable<int> table;
  table.insert("odd", 1);
  table.insert("even", 2);
  table.insert("later even", 4);
  const auto even = [](int value) { return value % 2 == 0; };
  EXPECT_EQ(table.oldest_where(even).key, "even");
  table.erase("even");
  EXPECT_EQ(table.oldest_where(even).key, "later even");
  table.erase("later even");
  EXPECT_FALSE(table.oldest_where(even));
  EXPECT_EQ(table.oldest().key, "odd");
}

TEST(NameTable, FoldedKeysMatchByLettersAndKeepTheirFirstSpelling) {
  NameTable<int, true> table;
  EXPECT_TRUE(table.insert("::Mod::Foo", 1).second);
  auto found = table.find_entry("::MOD::FOO");
  ASSERT_TRUE(found);
  EXPECT_EQ(found.key, "::Mod::Foo");
  EXPECT_EQ(*found.value, 1);
  auto again = table.insert("::mod::foo", 2);
  EXPECT_FALSE(again.second);
  EXPECT_EQ(table.key_of(again.first), "::Mod::Foo");
  // Only A-Z and a-z fold: bytes that OR-ing 0x20 would equate differ.
  struct Case {
    const char* stored;
    const char* other;
  };
  for (const Case& c : {Case{"a@b", "a`b"}, Case{"x[y", "x{y"}, Case{"p_q", "p\x7fq"},
                        Case{"n\x0d", "n-"}, Case{"\xc3\x89t\xc3\xa9", "\xe3\xa9t\xe3\xa9"}}) {
    ASSERT_TRUE(table.insert(c.stored, 0).second) << c.stored;
    EXPECT_EQ(table.find(c.other), nullptr) << c.stored;
  }
  EXPECT_TRUE(table.erase("::MoD::fOo"));
  EXPECT_EQ(table.find("::Mod::Foo"), nullptr);
}

TEST(NameTable, ManyInsertEraseCyclesKeepLookupsRight) {
  NameTable<int, true> table;
  table.insert("::kept", -1);
  int* kept = table.find("::KEPT");
  for (int i = 0; i < 100000; ++i) {
    std::string name = name_of(i);
    ASSERT_TRUE(table.insert(name, i).second) << i;
    if (i % 3 != 0) {  // tombstones, free items, bytes of erased keys
      ASSERT_TRUE(table.erase(name)) << i;
    }
    ASSERT_EQ(table.find(name_of(i / 2)) != nullptr, (i / 2) % 3 == 0) << i;
  }
  EXPECT_EQ(table.size(), 1u + (100000 + 2) / 3);
  EXPECT_EQ(table.find("::kept"), kept);
  EXPECT_EQ(*kept, -1);
  EXPECT_EQ(*table.find(name_of(99999)), 99999);
  // One key again and again: its bytes are dropped from time to time, its lookups stay right.
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(table.insert("::Again::And::Again", i).second);
    ASSERT_TRUE(table.erase("::AGAIN::and::again"));
  }
  EXPECT_EQ(table.find_entry("::kept").key, "::kept");
  EXPECT_EQ(*table.find(name_of(3)), 3);
}

TEST(NameTable, LongKeysAndKeysOfColonsAreWholeKeys) {
  NameTable<int> table;
  std::string long_key(1000, 'x');
  std::string longer = long_key + "y";
  table.insert(long_key, 1);
  table.insert(longer, 2);
  std::string differs_early = long_key;
  differs_early[3] = 'z';
  EXPECT_EQ(*table.find(long_key), 1);
  EXPECT_EQ(*table.find(longer), 2);
  EXPECT_EQ(table.find(differs_early), nullptr);
  // Every length across the 8-byte steps of the hash, made of colons and letters.
  std::string key;
  for (int i = 0; i < 40; ++i) {
    key.push_back(i % 3 == 2 ? 'a' : ':');
    ASSERT_TRUE(table.insert(key, i).second) << key;
  }
  key.clear();
  for (int i = 0; i < 40; ++i) {
    key.push_back(i % 3 == 2 ? 'a' : ':');
    ASSERT_EQ(*table.find(key), i) << key;
  }
  EXPECT_EQ(table.find("::a::b"), nullptr);
  EXPECT_EQ(*table.find("::a::a::a"), 8);
}

}  // namespace

// A key looked up in its two parts finds what was inserted whole, in both kinds of table, and
// only a key of the same parts.
TEST(NameTable, ScopedKeysFindWholeKeys) {
  using orrery::ScopedKey;
  using orrery::name_hash::bytes;
  auto scoped = [](std::string_view scope, std::string_view name) {
    return ScopedKey(scope, name, bytes(scope), bytes(name));
  };
  NameTable<int> table;
  NameTable<int, true> folded;
  for (int i = 0; i < 200; ++i) {
    table.insert(name_of(i), i);
    folded.insert(name_of(i), i);
  }
  table.insert("::top", -1);
  for (int i = 0; i < 200; ++i) {
    const std::string whole = name_of(i);
    const size_t split = whole.rfind("::");
    const std::string_view scope(whole.data(), split);
    const std::string_view name(whole.data() + split + 2);
    ASSERT_NE(table.find(scoped(scope, name)), nullptr) << whole;
    EXPECT_EQ(*table.find(scoped(scope, name)), i);
    EXPECT_EQ(*folded.find(scoped("::m" + std::to_string(i % 7), "n" + std::to_string(i))), i);
    EXPECT_EQ(table.find(scoped("::m" + std::to_string(i % 7), "n" + std::to_string(i))), nullptr);
  }
  EXPECT_EQ(*table.find(scoped("", "top")), -1);  // the global scope's name is empty
  EXPECT_EQ(table.find(scoped("::", "top")), nullptr);
  EXPECT_EQ(table.find(scoped("::M1", "N")), nullptr);
}
