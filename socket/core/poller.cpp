// socket.poller: objects registered once in the platform's interest set, then waited on as often
// as the caller likes; a wait costs what is ready, not what is registered.
//
// Per descriptor the poller keeps a slot (what is watched, the registration's generation, and for
// native objects the probe that reads the descriptor and the buffered state straight from the
// record); the objects themselves live in two tables held through the registry: by descriptor
// (a strong reference, so a registered object stays alive) and by object (to find the slot of an
// object whose getfd already reports -1). Every event carries its registration's generation, so
// an event of a registration removed since, or of an earlier owner of the same descriptor, is
// dropped instead of being reported as the current one.
//
// Buffered data (`dirty`) does not make the kernel report a descriptor. The poller asks about
// it for the objects most likely to hold some: those just added or modified with read interest,
// and those it reported readable, until they answer no. That costs what was ready, as the wait
// does.
#include "poller.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auxiliar.hpp"
#include "outcome.hpp"
#include "platform.hpp"
#include "platform_interest.hpp"
#include "select.hpp"
#include "steps.hpp"

namespace {

constexpr const char* kPollerClass = "poller";
// The pollers of the state, as the weak keys of a table: what an object's close looks through.
const char kPollersKey = 0;

constexpr size_t kFirstEvents = 64;
constexpr size_t kMostEvents = 65536;

struct Slot {
  uint32_t generation;       // of the current registration (or of the last one)
  uint32_t stamp;            // the wait that last put this descriptor in the ready list
  uint32_t ready_index;      // where, in that wait's list
  uint32_t kept;             // the wait whose dirty check found buffered data
  short watch;               // kWatchRead | kWatchWrite; 0 for a free slot
  bool listed;               // in the list of objects asked about buffered data
  const SelectProbe* probe;  // null: the object's getfd and dirty methods are called
  void* object;              // the userdata block, for the probe
};

struct Ready {
  int fd;
  uint32_t generation;
  short found;
};

// Plain data in a userdata: the arrays are malloc'd and freed by close (or the collector).
struct Poller {
  InterestSet* set;  // null once closed
  Slot* slots;
  size_t slot_capacity;
  Ready* ready;
  size_t ready_count;
  size_t ready_capacity;
  size_t cursor;
  InterestEvent* events;
  size_t event_capacity;
  int* listed;
  size_t listed_count;
  size_t listed_capacity;
  int by_fd;  // registry references of the two object tables
  int fd_of;
  size_t registered;
  uint32_t generation;
  uint32_t waits;
};

uint64_t make_tag(int fd, uint32_t generation) {
  return static_cast<uint64_t>(static_cast<uint32_t>(fd)) |
         (static_cast<uint64_t>(generation) << 32);
}

// Grows a malloc'd array to hold at least `needed` elements (new ones zeroed); raises when
// there is no memory, leaving the array as it was.
void reserve(lua_State* L, void** block, size_t* capacity, size_t needed, size_t element) {
  if (needed <= *capacity) return;
  size_t wanted = *capacity ? *capacity : 16;
  while (wanted < needed) wanted *= 2;
  if (wanted > SIZE_MAX / element) raise_message(L, "not enough memory");
  void* grown = std::realloc(*block, wanted * element);
  if (!grown) raise_message(L, "not enough memory");
  std::memset(static_cast<char*>(grown) + *capacity * element, 0, (wanted - *capacity) * element);
  *block = grown;
  *capacity = wanted;
}

// Every function of the class holds the class's metatable as its first upvalue (see
// open_poller): comparing with it costs no lookup, where finding the metatable by the class's
// name looks a string up at each call (the wait iterator and modify run once per event).
Poller* check_poller(lua_State* L) {
  void* data = lua_touserdata(L, 1);
  if (data && lua_getmetatable(L, 1)) {
    const bool same = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
    lua_pop(L, 1);
    if (same) return static_cast<Poller*>(data);
  }
  // not a poller: the check by name raises with the usual message
  return static_cast<Poller*>(require_class(L, kPollerClass, 1));
}

Poller* check_open(lua_State* L) {
  Poller* p = check_poller(L);
  if (!p->set) raise_message(L, "closed poller");
  return p;
}

// After a call into Lua (a getfd or dirty method), which may have closed the poller.
void still_open(lua_State* L, const Poller* p) {
  if (!p->set) raise_message(L, "closed poller (closed by a method it called)");
}

short check_mode(lua_State* L, int index) {
  size_t length = 0;
  const char* mode = luaL_checklstring(L, index, &length);
  if (length == 1 && mode[0] == 'r') return kWatchRead;
  if (length == 1 && mode[0] == 'w') return kWatchWrite;
  if (length == 2 && mode[0] == 'r' && mode[1] == 'w') return kWatchRead | kWatchWrite;
  raise_arg_error(L, index, "mode must be \"r\", \"w\" or \"rw\"");
}

// The message of a failed change of the system's set.
const char* change_message(int code) {
  if (code == EPERM) return "descriptor cannot be polled";
  return plat_socket_message(code);
}

void push_table(lua_State* L, int ref) { lua_rawgeti(L, LUA_REGISTRYINDEX, ref); }

// Pushes the object registered under fd (nil when none).
void push_object(lua_State* L, const Poller* p, int fd) {
  push_table(L, p->by_fd);
  lua_rawgeti(L, -1, fd + 1);
  lua_remove(L, -2);
}

// Pushes the descriptor the object at `index` was registered under, or nil.
void push_registered_fd(lua_State* L, const Poller* p, int index) {
  push_table(L, p->fd_of);
  lua_pushvalue(L, index);
  lua_rawget(L, -2);
  lua_remove(L, -2);
}

// A descriptor as getfd reports it: numbers truncated toward zero; -1 for anything that is not
// a descriptor.
int to_descriptor(lua_State* L, int index) {
  if (!lua_isnumber(L, index)) return -1;
  const double fd = std::trunc(lua_tonumber(L, index));
  return fd >= 0 && fd <= INT_MAX ? static_cast<int>(fd) : -1;
}

// Calls method `name` of the object at `index`; false when it has none (nothing pushed), else
// its first result is pushed.
bool call_method(lua_State* L, int index, const char* name) {
  lua_getfield(L, index, name);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  lua_pushvalue(L, index);
  lua_call(L, 1, 1);
  return true;
}

// What a registration needs to know of an object.
struct Target {
  int fd;
  const SelectProbe* probe;
  void* object;
};

// Reads the object at `index` (an argument of the caller: its errors name it). Raises for a
// value that has no getfd; fd is -1 for a closed object.
Target read_target(lua_State* L, int index) {
  Target t{-1, select_probe_of(L, index), nullptr};
  if (t.probe) {
    t.object = lua_touserdata(L, index);
    t.fd = t.probe->descriptor(t.object);
    if (t.fd < 0) t.fd = -1;
    return t;
  }
  const int type = lua_type(L, index);
  const bool indexable =
      type == LUA_TTABLE ||
      (type == LUA_TUSERDATA && luaL_getmetafield(L, index, "__index") && (lua_pop(L, 1), true));
  if (indexable) {
    lua_getfield(L, index, "getfd");
    const bool callable =
        lua_isfunction(L, -1) || (luaL_getmetafield(L, -1, "__call") && (lua_pop(L, 1), true));
    lua_pop(L, 1);
    if (callable && call_method(L, index, "getfd")) {
      t.fd = to_descriptor(L, -1);
      lua_pop(L, 1);
      return t;
    }
  }
  raise_arg_error(L, index, "object with a getfd method expected");
}

// The descriptor a registered object (pushed at `index`) reports now.
int current_descriptor(lua_State* L, const Slot& slot, int index) {
  if (slot.probe) {
    const int fd = slot.probe->descriptor(slot.object);
    return fd < 0 ? -1 : fd;
  }
  if (!call_method(L, index, "getfd")) return -1;
  const int fd = to_descriptor(L, -1);
  lua_pop(L, 1);
  return fd;
}

// Lists fd among the objects asked about buffered data at the next wait.
void list_for_dirty_check(lua_State* L, Poller* p, int fd) {
  if (p->slots[fd].listed) return;
  reserve(L, reinterpret_cast<void**>(&p->listed), &p->listed_capacity, p->listed_count + 1,
          sizeof(int));
  p->listed[p->listed_count++] = fd;
  p->slots[fd].listed = true;
}

// Drops the registration under fd: from the system's set (the descriptor may be closed
// already), the slot and both tables.
void forget(lua_State* L, Poller* p, int fd) {
  Slot& slot = p->slots[fd];
  if (!slot.watch) return;
  plat_interest_remove(p->set, fd);
  slot.watch = 0;
  slot.probe = nullptr;
  slot.object = nullptr;
  --p->registered;
  push_object(L, p, fd);
  push_table(L, p->fd_of);
  lua_pushvalue(L, -2);
  lua_pushnil(L);
  lua_rawset(L, -3);
  lua_pop(L, 2);
  push_table(L, p->by_fd);
  lua_pushnil(L);
  lua_rawseti(L, -2, fd + 1);
  lua_pop(L, 1);
}

// Adds what was found for fd to this wait's ready list (once per descriptor).
void note_ready(lua_State* L, Poller* p, int fd, short found) {
  Slot& slot = p->slots[fd];
  if (slot.stamp == p->waits && slot.ready_index < p->ready_count &&
      p->ready[slot.ready_index].fd == fd) {
    p->ready[slot.ready_index].found |= found;
    return;
  }
  reserve(L, reinterpret_cast<void**>(&p->ready), &p->ready_capacity, p->ready_count + 1,
          sizeof(Ready));
  Slot& again = p->slots[fd];
  again.stamp = p->waits;
  again.ready_index = static_cast<uint32_t>(p->ready_count);
  p->ready[p->ready_count++] = Ready{fd, again.generation, found};
}

// Asks the listed objects whether they hold buffered data: those that do are ready now and stay
// listed, the others leave the list. Methods called from Lua may change the poller, so nothing
// is held across a call; the list is compacted only after the last one.
void check_buffered(lua_State* L, Poller* p) {
  const size_t checked = p->listed_count;
  for (size_t k = 0; k < checked && k < p->listed_count; ++k) {
    const int fd = p->listed[k];
    const Slot& slot = p->slots[fd];
    if (!(slot.watch & kWatchRead)) continue;
    bool dirty = false;
    if (slot.probe) {
      dirty = slot.probe->buffered && slot.probe->buffered(slot.object);
    } else {
      const uint32_t generation = slot.generation;
      push_object(L, p, fd);
      if (call_method(L, lua_gettop(L), "dirty")) {
        dirty = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
      }
      lua_pop(L, 1);
      still_open(L, p);
      const Slot& now = p->slots[fd];
      dirty = dirty && (now.watch & kWatchRead) && now.generation == generation;
    }
    if (dirty) {
      p->slots[fd].kept = p->waits;
      note_ready(L, p, fd, kWatchRead);
    }
  }
  size_t kept = 0;
  const size_t end = checked < p->listed_count ? checked : p->listed_count;
  for (size_t k = 0; k < end; ++k) {
    const int fd = p->listed[k];
    if (p->slots[fd].kept == p->waits && p->slots[fd].watch)
      p->listed[kept++] = fd;
    else
      p->slots[fd].listed = false;
  }
  // Objects listed by methods called above keep their place.
  for (size_t k = end; k < p->listed_count; ++k) p->listed[kept++] = p->listed[k];
  p->listed_count = kept;
}

int poller_new(lua_State* L) {
  auto* p = static_cast<Poller*>(lua_newuserdata(L, sizeof(Poller)));
  std::memset(p, 0, sizeof *p);
  p->by_fd = p->fd_of = LUA_NOREF;
  assign_class(L, kPollerClass, -1);
  const int r = plat_interest_open(&p->set, InterestKind::Best);
  if (r != 0) return push_failure(L, plat_socket_message(r));
  lua_newtable(L);
  p->by_fd = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_newtable(L);
  p->fd_of = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, const_cast<char*>(&kPollersKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_pushvalue(L, -2);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  return 1;
}

int meth_add(lua_State* L) {
  Poller* p = check_open(L);
  luaL_checkany(L, 2);
  const short watch = check_mode(L, 3);
  push_registered_fd(L, p, 2);
  const bool registered = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (registered) raise_arg_error(L, 2, "object already registered (modify changes its mode)");
  const Target t = read_target(L, 2);
  still_open(L, p);
  if (t.fd < 0) raise_arg_error(L, 2, "closed object");
  reserve(L, reinterpret_cast<void**>(&p->slots), &p->slot_capacity, static_cast<size_t>(t.fd) + 1,
          sizeof(Slot));
  if (p->slots[t.fd].watch) {
    // Another object holds the descriptor. If it no longer reports it (closed, or given another
    // descriptor, without its close telling the poller) its registration is stale.
    push_object(L, p, t.fd);
    const int other = lua_gettop(L);
    const bool stale = current_descriptor(L, p->slots[t.fd], other) != t.fd;
    lua_pop(L, 1);
    still_open(L, p);
    if (!stale) {
      char message[96];
      std::snprintf(message, sizeof message, "descriptor %d is registered for another object",
                    t.fd);
      raise_arg_error(L, 2, message);
    }
    forget(L, p, t.fd);
  }
  const uint32_t generation = ++p->generation;
  int r = plat_interest_add(p->set, t.fd, watch, make_tag(t.fd, generation));
  // The system may still hold a registration this poller dropped (a descriptor closed while a
  // duplicate of it stayed open): take it over.
  if (r == EEXIST) r = plat_interest_modify(p->set, t.fd, watch, make_tag(t.fd, generation));
  if (r != 0) return push_failure(L, change_message(r));
  Slot& slot = p->slots[t.fd];
  slot.generation = generation;
  slot.watch = watch;
  slot.probe = t.probe;
  slot.object = t.object;
  ++p->registered;
  push_table(L, p->by_fd);
  lua_pushvalue(L, 2);
  lua_rawseti(L, -2, t.fd + 1);
  lua_pop(L, 1);
  push_table(L, p->fd_of);
  lua_pushvalue(L, 2);
  lua_pushinteger(L, t.fd);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  if (watch & kWatchRead) list_for_dirty_check(L, p, t.fd);
  return push_success(L);
}

// The descriptor the object at index 2 is registered under; raises when it is not registered,
// or when it no longer reports that descriptor (the registration is then dropped).
int check_registered(lua_State* L, Poller* p) {
  luaL_checkany(L, 2);
  push_registered_fd(L, p, 2);
  const int fd = lua_isnil(L, -1) ? -1 : static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  if (fd < 0) raise_arg_error(L, 2, "object not registered");
  const bool moved = current_descriptor(L, p->slots[fd], 2) != fd;
  still_open(L, p);
  if (moved) {
    forget(L, p, fd);
    raise_arg_error(L, 2, "closed object");
  }
  return fd;
}

int meth_modify(lua_State* L) {
  Poller* p = check_open(L);
  const short watch = check_mode(L, 3);
  const int fd = check_registered(L, p);
  Slot& slot = p->slots[fd];
  // Setting the mode it has costs no system call: loops often say "r" again after each echo.
  if (slot.watch != watch) {
    const int r = plat_interest_modify(p->set, fd, watch, make_tag(fd, slot.generation));
    if (r != 0) return push_failure(L, change_message(r));
    slot.watch = watch;
  }
  if (watch & kWatchRead) list_for_dirty_check(L, p, fd);
  return push_success(L);
}

int meth_remove(lua_State* L) {
  Poller* p = check_poller(L);
  luaL_checkany(L, 2);
  if (!p->set) {
    lua_pushboolean(L, 0);
    return 1;
  }
  push_registered_fd(L, p, 2);
  const bool registered = !lua_isnil(L, -1);
  const int fd = registered ? static_cast<int>(lua_tointeger(L, -1)) : -1;
  lua_pop(L, 1);
  if (registered) forget(L, p, fd);
  lua_pushboolean(L, registered);
  return 1;
}

int meth_wait(lua_State* L) {
  Poller* p = check_open(L);
  const double timeout = luaL_optnumber(L, 2, -1);
  p->ready_count = 0;
  p->cursor = 0;
  ++p->waits;
  check_buffered(L, p);
  if (p->event_capacity == 0) {
    reserve(L, reinterpret_cast<void**>(&p->events), &p->event_capacity, kFirstEvents,
            sizeof(InterestEvent));
  }
  const int n =
      plat_interest_wait(p->set, p->events, p->event_capacity, p->ready_count ? 0 : timeout);
  if (n < 0) {
    char message[128];
    std::snprintf(message, sizeof message, "poller wait failed: %s", plat_socket_message(-n));
    raise_message(L, message);
  }
  for (int k = 0; k < n; ++k) {
    const InterestEvent event = p->events[k];
    const int fd = static_cast<int>(static_cast<uint32_t>(event.tag));
    const auto generation = static_cast<uint32_t>(event.tag >> 32);
    if (static_cast<size_t>(fd) >= p->slot_capacity) continue;
    const Slot& slot = p->slots[fd];
    if (!slot.watch || slot.generation != generation) continue;
    note_ready(L, p, fd, event.found);
    if (slot.watch & kWatchRead) list_for_dirty_check(L, p, fd);
  }
  // A full buffer: more may have been ready. The next wait takes more at once.
  if (static_cast<size_t>(n) == p->event_capacity && p->event_capacity < kMostEvents) {
    reserve(L, reinterpret_cast<void**>(&p->events), &p->event_capacity, p->event_capacity * 2,
            sizeof(InterestEvent));
  }
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

// The iterator of wait's results: the next ready object that is still registered as it was,
// whether it is readable and whether it is writable (as far as it is watched for each).
int wait_next(lua_State* L) {
  Poller* p = check_poller(L);
  while (p->set && p->cursor < p->ready_count) {
    const Ready entry = p->ready[p->cursor++];
    const Slot& slot = p->slots[entry.fd];
    if (!slot.watch || slot.generation != entry.generation) continue;
    const bool readable =
        (slot.watch & kWatchRead) && (entry.found & (kWatchRead | kFoundHangUp | kFoundError));
    const bool writable =
        (slot.watch & kWatchWrite) && (entry.found & (kWatchWrite | kFoundHangUp | kFoundError));
    if (!readable && !writable) continue;
    push_object(L, p, entry.fd);
    const int object = lua_gettop(L);
    const bool moved = current_descriptor(L, p->slots[entry.fd], object) != entry.fd;
    if (!p->set) return 0;  // closed by the object's getfd: the results end
    if (moved) {
      // Closed (or moved to another descriptor) without telling the poller.
      const Slot& now = p->slots[entry.fd];
      if (now.watch && now.generation == entry.generation) forget(L, p, entry.fd);
      lua_settop(L, object - 1);
      continue;
    }
    lua_pushboolean(L, readable);
    lua_pushboolean(L, writable);
    return 3;
  }
  return 0;
}

int meth_count(lua_State* L) {
  Poller* p = check_poller(L);
  lua_pushinteger(L, static_cast<lua_Integer>(p->registered));
  return 1;
}

int meth_method(lua_State* L) {
  Poller* p = check_open(L);
  lua_pushstring(L, plat_interest_method(p->set));
  return 1;
}

int meth_close(lua_State* L) {
  Poller* p = check_poller(L);
  if (!p->set) return push_success(L);
  plat_interest_close(p->set);
  p->set = nullptr;
  std::free(p->slots);
  std::free(p->ready);
  std::free(p->events);
  std::free(p->listed);
  p->slots = nullptr;
  p->ready = nullptr;
  p->events = nullptr;
  p->listed = nullptr;
  p->slot_capacity = p->ready_count = p->ready_capacity = p->event_capacity = 0;
  p->listed_count = p->listed_capacity = p->registered = p->cursor = 0;
  luaL_unref(L, LUA_REGISTRYINDEX, p->by_fd);
  luaL_unref(L, LUA_REGISTRYINDEX, p->fd_of);
  p->by_fd = p->fd_of = LUA_NOREF;
  return push_success(L);
}

const luaL_Reg kMethods[] = {
    {"__gc", meth_close},    {"__tostring", describe_object}, {"add", meth_add},
    {"close", meth_close},   {"count", meth_count},           {"method", meth_method},
    {"modify", meth_modify}, {"remove", meth_remove},         {nullptr, nullptr},
};

void make_pollers_table(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kPollersKey));
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace

void poller_forget_handle(lua_State* L, int index, SocketHandle handle) {
  if (handle < 0) return;
  if (index < 0) index = lua_gettop(L) + index + 1;
  lua_pushlightuserdata(L, const_cast<char*>(&kPollersKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushnil(L);
  while (lua_next(L, -2)) {
    lua_pop(L, 1);
    auto* p = static_cast<Poller*>(lua_touserdata(L, -1));
    if (p && p->set && static_cast<size_t>(handle) < p->slot_capacity && p->slots[handle].watch) {
      push_object(L, p, handle);
      const bool same = lua_rawequal(L, -1, index) != 0;
      lua_pop(L, 1);
      if (same) forget(L, p, handle);
    }
  }
  lua_pop(L, 1);
}

int open_poller(lua_State* L) {
  define_class(L, kPollerClass, kMethods);
  // The functions again, each with the metatable as its first upvalue (for check_poller).
  luaL_getmetatable(L, kPollerClass);
  lua_getfield(L, -1, "__index");
  for (const luaL_Reg* method = kMethods; method->name; ++method) {
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, method->func, 1);
    lua_setfield(L, method->name[0] == '_' ? -3 : -2, method->name);
  }
  // wait also carries its iterator: a wait makes no closure.
  lua_pushvalue(L, -2);
  lua_pushvalue(L, -3);
  lua_pushcclosure(L, wait_next, 1);
  lua_pushcclosure(L, meth_wait, 2);
  lua_setfield(L, -2, "wait");
  lua_pop(L, 2);
  make_pollers_table(L);
  lua_pushcfunction(L, poller_new);
  lua_setfield(L, -2, "poller");
  return 0;
}
