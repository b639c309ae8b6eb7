// socket.select over the platform's many-handle wait: one entry per distinct descriptor, whatever
// its value and however many there are. Results come in ascending descriptor order, after the dirty
// objects, in tables that list the ready values and map each value back to its position.
#include "select.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "platform.hpp"
#include "steps.hpp"

namespace {

const char kProbesKey[] = "netwire.select.probes";

// Stack slots of a select call.
constexpr int kRecvSet = 1;
constexpr int kSendSet = 2;
constexpr int kScratch = 4;
constexpr int kReadable = 5;
constexpr int kWritable = 6;

// An element's descriptor and its 1-based position in its set.
struct Watch {
  int fd;
  int position;
};
bool operator<(const Watch& a, const Watch& b) {
  return a.fd != b.fd ? a.fd < b.fd : a.position < b.position;
}

// For each wait entry, the positions of the values it stands for in either set (0: none).
struct Owners {
  int receive;
  int send;
};

// The working memory of a call: a userdata reused from one call to the next (an upvalue of
// select), laid out as `capacity` watches, then as many wait entries and as many owners.
struct Scratch {
  Watch* watches;
  ReadyEntry* entries;
  Owners* owners;
  size_t capacity;
};

constexpr size_t kEntryBytes = sizeof(Watch) + sizeof(ReadyEntry) + sizeof(Owners);

Scratch view_scratch(lua_State* L) {
  auto* block = static_cast<unsigned char*>(lua_touserdata(L, kScratch));
  const size_t capacity = lua_objlen(L, kScratch) / kEntryBytes;
  auto* entries = reinterpret_cast<ReadyEntry*>(block + capacity * sizeof(Watch));
  auto* owners = reinterpret_cast<Owners*>(block + capacity * (sizeof(Watch) + sizeof(ReadyEntry)));
  return {reinterpret_cast<Watch*>(block), entries, owners, capacity};
}

// Replaces the scratch with a larger one that keeps the first `used` watches.
Scratch grow_scratch(lua_State* L, const Scratch& old, size_t capacity, size_t used) {
  if (capacity > static_cast<size_t>(INT_MAX) / kEntryBytes) raise_message(L, "too many sockets");
  void* block = lua_newuserdata(L, capacity * kEntryBytes);
  if (used) std::memcpy(block, old.watches, used * sizeof(Watch));
  lua_replace(L, kScratch);
  return view_scratch(L);
}

// Reads a set the way the caller's value asks: a plain table directly, anything else through
// ordinary indexing (so a value that cannot be indexed raises, and an object reads as empty).
struct SetReader {
  int index;
  bool present;
  bool raw;
};

SetReader open_set(lua_State* L, int index) {
  SetReader set{index, !lua_isnoneornil(L, index), false};
  if (set.present && lua_type(L, index) == LUA_TTABLE) {
    set.raw = !lua_getmetatable(L, index);
    if (!set.raw) lua_pop(L, 1);
  }
  return set;
}

// Pushes entry i; false (and nothing pushed) when it is nil.
bool push_entry(lua_State* L, const SetReader& set, int i) {
  if (set.raw) {
    lua_rawgeti(L, set.index, i);
  } else {
    lua_pushinteger(L, i);
    lua_gettable(L, set.index);
  }
  if (!lua_isnil(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

// How many entries a set probably has, to size the scratch once; only a hint, since the walk
// stops at the first nil while the length may name a later border of a sparse table.
size_t length_hint(lua_State* L, const SetReader& set) {
  constexpr size_t kMostHinted = 65536;
  return set.raw ? std::min<size_t>(lua_objlen(L, set.index), kMostHinted) : 0;
}

// Metatables already looked at in this call, and the probe each one may use (or none).
class ProbeCache {
 public:
  explicit ProbeCache(int probes) : probes_(probes) {}

  // The probe for the metatable on top of the stack, or null when its methods must be called.
  const SelectProbe* lookup(lua_State* L) {
    const void* key = lua_topointer(L, -1);
    for (int i = 0; i < used_; ++i)
      if (keys_[i] == key) return values_[i];
    const SelectProbe* probe = resolve(L);
    if (used_ < kSize) {
      keys_[used_] = key;
      values_[used_++] = probe;
    }
    return probe;
  }

 private:
  static constexpr int kSize = 8;

  static bool holds(lua_State* L, const char* name, lua_CFunction method) {
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    const bool same = lua_tocfunction(L, -1) == method;
    lua_pop(L, 1);
    return same;
  }

  const SelectProbe* resolve(lua_State* L) {
    lua_pushvalue(L, -1);
    lua_rawget(L, probes_);
    auto* probe = static_cast<const SelectProbe*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (!probe) return nullptr;
    lua_pushliteral(L, "__index");
    lua_rawget(L, -2);
    const bool intact =
        lua_istable(L, -1) && holds(L, "getfd", probe->getfd) && holds(L, "dirty", probe->dirty);
    lua_pop(L, 1);
    return intact ? probe : nullptr;
  }

  int probes_;
  int used_ = 0;
  const void* keys_[kSize] = {};
  const SelectProbe* values_[kSize] = {};
};
// The cache lives in the frame of select, which getfd and dirty methods may leave by a Lua error
// (a longjmp under the stock interpreter): it must have nothing to destroy.
static_assert(std::is_trivially_destructible_v<ProbeCache>);

// A descriptor result as getfd gives it: numbers (or numeric text) truncated toward zero; -1,
// every other negative value and values no descriptor can have are skipped.
int to_descriptor(lua_State* L, int index) {
  if (!lua_isnumber(L, index)) return -1;
  const double fd = std::trunc(lua_tonumber(L, index));
  return fd >= 0 && fd <= INT_MAX ? static_cast<int>(fd) : -1;
}

// Calls field `name` of the element at the top with the element; false when it has none
// (the result is then not pushed).
bool call_method(lua_State* L, const char* name) {
  lua_getfield(L, -1, name);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  lua_pushvalue(L, -2);
  lua_call(L, 1, 1);
  return true;
}

// The descriptor of the element at the top of the stack (-1: skip it) and, when asked,
// whether it holds buffered data.
int read_element(lua_State* L, ProbeCache& cache, bool* dirty) {
  if (lua_type(L, -1) == LUA_TUSERDATA && lua_getmetatable(L, -1)) {
    const SelectProbe* probe = cache.lookup(L);
    lua_pop(L, 1);
    if (probe) {
      void* object = lua_touserdata(L, -1);
      const int fd = probe->descriptor(object);
      if (dirty) *dirty = fd >= 0 && probe->buffered && probe->buffered(object);
      return fd >= 0 ? fd : -1;
    }
  }
  if (!call_method(L, "getfd")) return -1;
  const int fd = to_descriptor(L, -1);
  lua_pop(L, 1);
  if (fd < 0 || !dirty) return fd;
  *dirty = false;
  if (call_method(L, "dirty")) {
    *dirty = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
  }
  return fd;
}

// Appends the value at the top to the result table in `slot` unless it is there already
// (a value listed twice, or dirty and ready at once, is reported once). Pops the value.
void append_result(lua_State* L, int slot, int* count) {
  lua_pushvalue(L, -1);
  lua_rawget(L, slot);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_rawseti(L, slot, ++*count);
    lua_pushinteger(L, *count);
    lua_rawset(L, slot);
  } else {
    lua_pop(L, 2);
  }
}

// Collects the watches of one set after the `used` ones already in the scratch. Dirty
// elements of the receive set go straight to the readable table instead.
struct Collected {
  size_t count;
  bool sorted;
};

Collected collect(lua_State* L, const SetReader& set, ProbeCache& cache, Scratch* scratch,
                  size_t used, int* dirty_count) {
  Collected got{0, true};
  if (!set.present) return got;
  int previous = -1;
  for (int i = 1; push_entry(L, set, i); ++i) {
    bool dirty = false;
    const int fd = read_element(L, cache, dirty_count ? &dirty : nullptr);
    if (fd < 0) {
      lua_pop(L, 1);
    } else if (dirty) {
      if (lua_isnil(L, kReadable)) {
        lua_createtable(L, 4, 4);
        lua_replace(L, kReadable);
      }
      append_result(L, kReadable, dirty_count);
    } else {
      lua_pop(L, 1);
      if (used + got.count == scratch->capacity)
        *scratch = grow_scratch(L, *scratch, scratch->capacity * 2, used + got.count);
      scratch->watches[used + got.count++] = {fd, i};
      got.sorted = got.sorted && fd >= previous;
      previous = fd;
    }
  }
  return got;
}

// Merges the receive and send watches (each in ascending descriptor order) into one wait entry
// per descriptor; for a value listed twice in a set the later one stands. Returns the count.
size_t merge_entries(const Scratch& s, size_t receive_count, size_t send_count) {
  const Watch* r = s.watches;
  const Watch* r_end = r + receive_count;
  const Watch* w = r_end;
  const Watch* w_end = w + send_count;
  size_t n = 0;
  while (r != r_end || w != w_end) {
    const int fd = r == r_end ? w->fd : w == w_end ? r->fd : std::min(r->fd, w->fd);
    Owners owner{0, 0};
    short watch = 0;
    for (; r != r_end && r->fd == fd; ++r) owner.receive = r->position;
    for (; w != w_end && w->fd == fd; ++w) owner.send = w->position;
    if (owner.receive) watch |= kWatchRead;
    if (owner.send) watch |= kWatchWrite;
    s.entries[n] = {fd, watch, 0};
    s.owners[n++] = owner;
  }
  return n;
}

void report_ready(lua_State* L, const Scratch& s, size_t n, const SetReader& receive,
                  const SetReader& send, int* readable_count) {
  int writable_count = 0;
  for (size_t k = 0; k < n; ++k) {
    const ReadyEntry& entry = s.entries[k];
    if (!entry.found) continue;
    const Owners owner = s.owners[k];
    if (owner.receive && ready_to_read(entry) && push_entry(L, receive, owner.receive))
      append_result(L, kReadable, readable_count);
    if (owner.send && ready_to_write(entry) && push_entry(L, send, owner.send))
      append_result(L, kWritable, &writable_count);
  }
}

void ensure_table(lua_State* L, int slot, int size) {
  if (!lua_isnil(L, slot)) return;
  lua_createtable(L, size, size);
  lua_replace(L, slot);
}

int socket_select(lua_State* L) {
  const double timeout = luaL_optnumber(L, 3, -1);
  lua_settop(L, 3);
  // The scratch leaves the upvalue while in use: a select run from inside a getfd method
  // gets one of its own.
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushnil(L);
  lua_replace(L, lua_upvalueindex(2));
  lua_pushnil(L);
  lua_pushnil(L);
  const SetReader receive = open_set(L, kRecvSet);
  const SetReader send = open_set(L, kSendSet);
  const size_t hint = length_hint(L, receive) + length_hint(L, send);

  Scratch scratch{};
  if (lua_isnil(L, kScratch)) {
    scratch = grow_scratch(L, scratch, std::max<size_t>(hint, 16), 0);
  } else {
    scratch = view_scratch(L);
    if (scratch.capacity < hint) scratch = grow_scratch(L, scratch, hint, 0);
  }

  ProbeCache cache(lua_upvalueindex(1));
  int readable_count = 0;
  Collected r = collect(L, receive, cache, &scratch, 0, &readable_count);
  // Dirty values are ready now: the platform waits only for the others.
  TimeoutState limits;
  limits_init(&limits, readable_count ? 0 : timeout, -1);
  limits_start(&limits);
  Collected w = collect(L, send, cache, &scratch, r.count, nullptr);

  if (!r.sorted) std::sort(scratch.watches, scratch.watches + r.count);
  if (!w.sorted) std::sort(scratch.watches + r.count, scratch.watches + r.count + w.count);
  const size_t n = merge_entries(scratch, r.count, w.count);
  const int ready = plat_wait_ready(scratch.entries, n, &limits);

  const char* message = nullptr;
  if (ready > 0) {
    ensure_table(L, kReadable, ready);
    ensure_table(L, kWritable, ready);
    report_ready(L, scratch, n, receive, send, &readable_count);
  } else if (!readable_count) {
    message = ready == 0 ? "timeout" : "error";
  }
  ensure_table(L, kReadable, 0);
  ensure_table(L, kWritable, 0);

  lua_pushvalue(L, kScratch);
  lua_replace(L, lua_upvalueindex(2));
  lua_pushvalue(L, kReadable);
  lua_pushvalue(L, kWritable);
  if (!message) return 2;
  lua_pushstring(L, message);
  return 3;
}

void push_probes(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kProbesKey);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, kProbesKey);
}

}  // namespace

void select_register_probe(lua_State* L, const char* class_name, const SelectProbe* probe) {
  push_probes(L);
  luaL_getmetatable(L, class_name);
  lua_pushlightuserdata(L, const_cast<SelectProbe*>(probe));
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

const SelectProbe* select_probe_of(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA) return nullptr;
  if (index < 0) index = lua_gettop(L) + index + 1;
  push_probes(L);
  ProbeCache cache(lua_gettop(L));
  const SelectProbe* probe = nullptr;
  if (lua_getmetatable(L, index)) {
    probe = cache.lookup(L);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return probe;
}

int open_select(lua_State* L) {
  push_probes(L);
  lua_pushnil(L);
  lua_pushcclosure(L, socket_select, 2);
  lua_setfield(L, -2, "select");
  return 0;
}
