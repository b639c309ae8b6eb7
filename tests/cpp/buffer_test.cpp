// The stream buffer against a scripted driver: what each receive pattern returns, what stays
// buffered for the next call, how sends are cut into steps, and the statistics.
#include "buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "lua_state.hpp"

namespace {

// One scripted event of the fake socket: bytes that arrive, or a status (timeout, closed...).
struct Arrival {
  std::string bytes;
  int status = kIoDone;
};

// What the fake socket does with one send step: accept at most this many bytes, or fail.
struct Acceptance {
  size_t at_most;
  int status = kIoDone;
};

const Arrival kTimeout{"", kIoTimeout};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limits_init(&limits_, -1, -1);
    stream_init(&buffer_, &driver_, &limits_);
    lua_newtable(L_);
    const luaL_Reg methods[] = {
        {"send", method<stream_send>},         {"sendv", method<stream_send_table>},
        {"receive", method<stream_receive>},   {"getstats", method<stream_getstats>},
        {"setstats", method<stream_setstats>}, {nullptr, nullptr}};
    for (const luaL_Reg* m = methods; m->name; ++m) {
      lua_pushlightuserdata(L_, &buffer_);
      lua_pushcclosure(L_, m->func, 1);
      lua_setfield(L_, -2, m->name);
    }
    lua_setglobal(L_, "stream");
    ASSERT_EQ("", L_.run(R"(
      function show(...)
        local out = {}
        for i = 1, select("#", ...) do
          local v = select(i, ...)
          out[i] = type(v) == "string" and string.format("%q", v) or tostring(v)
        end
        return table.concat(out, ", ")
      end)"));
  }

  // Runs a call on the stream object and shows its results ("error: ..." when it raised).
  std::string eval(const std::string& call) {
    const std::string code = "return show(" + call + ")";
    if (luaL_dostring(L_, code.c_str()) != 0) {
      std::string message = std::string("error: ") + lua_tostring(L_, -1);
      lua_pop(L_, 1);
      return message;
    }
    std::string shown = lua_tostring(L_, -1);
    lua_pop(L_, 1);
    return shown;
  }

  void arrive(const std::vector<Arrival>& arrivals) {
    incoming_.insert(incoming_.end(), arrivals.begin(), arrivals.end());
  }

  template <int (*Body)(lua_State*, StreamBuffer*)>
  static int method(lua_State* L) {
    return Body(L, static_cast<StreamBuffer*>(lua_touserdata(L, lua_upvalueindex(1))));
  }

  // Like a kernel: hands out at most the capacity and keeps the rest of an arrival; once the
  // script is spent the peer has closed.
  static int receive(void* context, char* into, size_t capacity, size_t* received, TimeoutState*) {
    auto* self = static_cast<StreamTest*>(context);
    self->capacities_.push_back(capacity);
    *received = 0;
    if (self->incoming_.empty()) return kIoClosed;
    Arrival& next = self->incoming_.front();
    if (next.status != kIoDone) {
      const int status = next.status;
      self->incoming_.pop_front();
      return status;
    }
    *received = std::min(capacity, next.bytes.size());
    next.bytes.copy(into, *received);
    next.bytes.erase(0, *received);
    if (next.bytes.empty()) self->incoming_.pop_front();
    return kIoDone;
  }

  static int send(void* context, const char* data, size_t count, size_t* sent, TimeoutState*) {
    auto* self = static_cast<StreamTest*>(context);
    self->steps_.push_back(count);
    Acceptance next{count};
    if (!self->acceptances_.empty()) {
      next = self->acceptances_.front();
      self->acceptances_.pop_front();
    }
    *sent = next.status == kIoDone ? std::min(count, next.at_most) : 0;
    self->sent_.append(data, *sent);
    return next.status;
  }

  // A gathered step: recorded as the sizes of its runs, then accepted as one send of them.
  static int gather(void* context, const IoPiece* pieces, size_t count, size_t* sent,
                    TimeoutState* limits) {
    auto* self = static_cast<StreamTest*>(context);
    std::string joined;
    std::vector<size_t> runs;
    for (size_t i = 0; i < count; ++i) {
      joined.append(pieces[i].data, pieces[i].count);
      runs.push_back(pieces[i].count);
    }
    self->gathered_.push_back(runs);
    return send(context, joined.data(), joined.size(), sent, limits);
  }

  static const char* message(void*, int code) { return io_message(code); }

  LuaState L_;
  IoDriver driver_{this, send, receive, message};
  TimeoutState limits_{};
  StreamBuffer buffer_{};
  std::deque<Arrival> incoming_;
  std::vector<size_t> capacities_;
  std::deque<Acceptance> acceptances_;
  std::vector<size_t> steps_;
  std::vector<std::vector<size_t>> gathered_;
  std::string sent_;
};

struct Exchange {
  std::vector<Arrival> arrivals;
  std::vector<std::pair<std::string, std::string>> calls;  // call, shown results
};

class ReceivePatterns : public StreamTest {
 protected:
  void check(const std::vector<Exchange>& exchanges, size_t line_limit = kStreamLineLimit) {
    for (size_t n = 0; n < exchanges.size(); ++n) {
      incoming_.clear();
      stream_init(&buffer_, &driver_, &limits_);
      buffer_.line_limit = line_limit;
      arrive(exchanges[n].arrivals);
      for (const auto& [call, want] : exchanges[n].calls) {
        EXPECT_EQ(want, eval(call)) << "exchange " << n << ": " << call;
      }
    }
  }
};

TEST_F(ReceivePatterns, Lines) {
  check({
      {{{"abc\r\ndef\n"}},
       {{"stream:receive()", R"("abc", nil, nil)"},
        {"stream:receive('*l')", R"("def", nil, nil)"},
        {"stream:receive()", R"(nil, "closed", "")"}}},
      // Every CR goes, wherever it stands; a line may end at a chunk's edge.
      {{{"a\rb\r\n"}}, {{"stream:receive()", R"("ab", nil, nil)"}}},
      {{{"ab"}, {"c\r"}, {"\nd\n"}},
       {{"stream:receive()", R"("abc", nil, nil)"}, {"stream:receive()", R"("d", nil, nil)"}}},
      {{{"\n\r\n"}},
       {{"stream:receive()", R"("", nil, nil)"}, {"stream:receive()", R"("", nil, nil)"}}},
      {{{"par"}}, {{"stream:receive()", R"(nil, "closed", "par")"}}},
      {{{"x\r\n"}}, {{"stream:receive('*l', 'pre')", R"("prex", nil, nil)"}}},
      {{{"ab"}, kTimeout, {"c\n"}},
       {{"stream:receive('*l', '>')", R"(nil, "timeout", ">ab")"},
        {"stream:receive()", R"("c", nil, nil)"}}},
      // Only the first two characters of the pattern count; what follows a line stays for
      // the next receive, whatever its pattern.
      {{{"one\ntwo\nrest"}},
       {{"stream:receive('*lines')", R"("one", nil, nil)"},
        {"stream:receive(3)", R"("two", nil, nil)"},
        {"stream:receive('*a')", R"("\
rest", nil, nil)"}}},
  });
}

TEST_F(ReceivePatterns, Everything) {
  check({
      {{{"xyz"}},
       {{"stream:receive('*a')", R"("xyz", nil, nil)"},
        {"stream:receive('*a')", R"(nil, "closed", "")"},
        {"stream:receive('*a', 'p')", R"(nil, "closed", "p")"}}},
      {{{"ab\ncd"}, {"ef"}},
       {{"stream:receive()", R"("ab", nil, nil)"},
        {"stream:receive('*all', '<')", R"("<cdef", nil, nil)"}}},
      {{{"abc"}, kTimeout, {"de"}},
       {{"stream:receive('*a')", R"(nil, "timeout", "abc")"},
        {"stream:receive('*a')", R"("de", nil, nil)"}}},
      {{{"ab"}, {"", 104}}, {{"stream:receive('*a')", R"(nil, "unknown error", "ab")"}}},
  });
}

TEST_F(ReceivePatterns, Counts) {
  check({
      {{{"cdefg"}},
       {{"stream:receive(5, 'ab')", R"("abcde", nil, nil)"},
        {"stream:receive(2)", R"("fg", nil, nil)"}}},
      {{{"0123456789X"}},
       {{"stream:receive('10')", R"("0123456789", nil, nil)"},
        {"stream:receive(1.9)", R"("X", nil, nil)"}}},
      {{{"abcd"}}, {{"stream:receive(10)", R"(nil, "closed", "abcd")"}}},
      {{{"c"}, kTimeout}, {{"stream:receive(5, 'ab')", R"(nil, "timeout", "abc")"}}},
      // A count no larger than the prefix wants nothing more: like receive(0) it waits for
      // data, consumes none and returns the prefix.
      {{{"z"}},
       {{"stream:receive(0)", R"("", nil, nil)"},
        {"stream:receive(2, 'abc')", R"("abc", nil, nil)"},
        {"stream:receive(-7)", R"("", nil, nil)"},
        {"stream:receive()", R"(nil, "closed", "z")"}}},
      {{kTimeout, kTimeout},
       {{"stream:receive(0)", R"(nil, "timeout", "")"},
        {"stream:receive(1, 'pq')", R"(nil, "timeout", "pq")"}}},
  });
}

// A line limit of 5: at most 5 bytes before the LF, CRs counted, wherever the reads split the
// line; a longer line fails with its first 5 bytes, and the rest stays for the next call.
TEST_F(ReceivePatterns, LinesWithinTheLimit) {
  check(
      {
          {{{"abcde\nabcdef\n"}},
           {{"stream:receive()", R"("abcde", nil, nil)"},
            {"stream:receive()", R"(nil, "line too long", "abcde")"},
            {"stream:receive()", R"("f", nil, nil)"}}},
          {{{"abc"}, {"de"}, {"\nabcde"}, {"f\n"}},
           {{"stream:receive()", R"("abcde", nil, nil)"},
            {"stream:receive('*l', 'pre')", R"(nil, "line too long", "preabcde")"},
            {"stream:receive()", R"("f", nil, nil)"}}},
          {{{"ab\r\r\r\n"}, {"abc\r\r\r\n"}},
           {{"stream:receive()", R"("ab", nil, nil)"},
            {"stream:receive()", R"(nil, "line too long", "abc")"},
            {"stream:receive()", R"("", nil, nil)"}}},
      },
      5);
}

TEST_F(StreamTest, InvalidPatternsRaiseBeforeReading) {
  arrive({{"data\n"}});
  for (const char* pattern : {"'line'", "'*x'", "''", "'*'"}) {
    EXPECT_NE(
        std::string::npos,
        eval(std::string("stream:receive(") + pattern + ")").find("(invalid receive pattern)"))
        << pattern;
  }
  EXPECT_NE(std::string::npos, eval("stream:receive({})").find("string expected, got table"));
  EXPECT_NE(std::string::npos, eval("stream:receive(1, {})").find("string expected, got table"));
  EXPECT_TRUE(capacities_.empty());
  EXPECT_EQ(R"("data", nil, nil)", eval("stream:receive()"));
}

TEST_F(StreamTest, WindowRefillsAskForAWindowAndKeepTheRest) {
  arrive({{"ab\ncd"}});
  EXPECT_EQ(R"("ab", nil, nil)", eval("stream:receive()"));
  EXPECT_EQ(std::vector<size_t>{kStreamWindow}, capacities_);
  EXPECT_FALSE(stream_empty(&buffer_));
  EXPECT_EQ(R"("", nil, nil)", eval("stream:receive(0)"));
  EXPECT_EQ(1u, capacities_.size());  // bytes were waiting: no platform call
  EXPECT_EQ(R"("cd", nil, nil)", eval("stream:receive(2)"));
  EXPECT_TRUE(stream_empty(&buffer_));
  EXPECT_EQ(0u, buffer_.head);
  EXPECT_EQ(0u, buffer_.tail);
}

TEST_F(StreamTest, LongLinesSpanManyWindows) {
  std::string line(3 * kStreamWindow + 100, 'x');
  line[kStreamWindow - 1] = '\r';  // the last byte of the first window
  line[kStreamWindow] = '\r';
  line[2 * kStreamWindow + 7] = '\r';
  std::string want = line;
  want.erase(2 * kStreamWindow + 7, 1);
  want.erase(kStreamWindow - 1, 2);
  arrive({{line + "\r\nnext\n"}});
  EXPECT_EQ(R"(true, true, nil, nil)",
            eval("(function() local l, e, p = stream:receive() return #l == " +
                 std::to_string(want.size()) + ", l == string.rep('x', #l), e, p end)()"));
  EXPECT_EQ(R"("next", nil, nil)", eval("stream:receive()"));
  EXPECT_EQ(line.size() + 2 + 5, buffer_.bytes_received);
}

TEST_F(StreamTest, LargeReadsReturnExactBytesAndLeaveTheRestUnread) {
  std::string body;
  for (size_t n = 0; body.size() < 300000; ++n) body += std::to_string(n) + ",";
  // Chunks of uneven sizes, some smaller and some larger than the window.
  std::vector<Arrival> chunks;
  for (size_t at = 0, size = 1; at < body.size(); at += size, size = size * 7 % 40009 + 1) {
    chunks.push_back({body.substr(at, size)});
  }
  chunks.back().bytes += "tail\nmore";
  arrive(chunks);
  lua_pushlstring(L_, body.data(), body.size());
  lua_setglobal(L_, "body");
  // The count includes the prefix.
  const std::string count = std::to_string(body.size());
  EXPECT_EQ(R"(true, nil, nil)",
            eval("(function() local d, e, p = stream:receive(" + count +
                 ", 'pre') return d == 'pre' .. body:sub(1, -4), e, p end)()"));
  // No read asked for more than was still missing, so the rest waits in order.
  EXPECT_EQ(R"(true, nil, nil)", eval("(function() local d, e, p = stream:receive(7) "
                                      "return d == body:sub(-3) .. 'tail', e, p end)()"));
  EXPECT_EQ(R"("", nil, nil)", eval("stream:receive()"));
  EXPECT_EQ(R"("more", nil, nil)", eval("stream:receive('*a')"));
  EXPECT_EQ(body.size() + 9, buffer_.bytes_received);

  incoming_.clear();
  arrive(chunks);
  EXPECT_EQ(R"(true, nil, nil)", eval("(function() local d, e, p = stream:receive('*a') "
                                      "return d == body .. 'tail\\nmore', e, p end)()"));
  EXPECT_EQ(R"(nil, "closed", "")", eval("stream:receive(100000)"));
}

TEST_F(StreamTest, LargeReadsKeepWhatArrivedBeforeAFailure) {
  arrive({{std::string(20000, 'a')}, kTimeout, {std::string(30000, 'b')}, {"", 104}});
  EXPECT_EQ(R"(nil, "timeout", 20000)",
            eval("(function() local d, e, p = stream:receive(100000) return d, e, #p end)()"));
  EXPECT_EQ(R"(nil, "unknown error", 30000)",
            eval("(function() local d, e, p = stream:receive('*a') return d, e, #p end)()"));
  EXPECT_EQ(50000u, buffer_.bytes_received);
}

struct SendCase {
  const char* call;
  const char* results;
  const char* sent;
};

TEST_F(StreamTest, SendsTheRangeOfLuaStyleIndices) {
  const SendCase cases[] = {
      {"stream:send('hello', 2, 4)", "4, nil, nil", "ell"},
      {"stream:send('abcdef', -3)", "6, nil, nil", "def"},
      {"stream:send('abc', 1, 10)", "3, nil, nil", "abc"},
      {"stream:send('')", "0, nil, nil", ""},
      {"stream:send('abc', 5)", "4, nil, nil", ""},
      {"stream:send('abcdef', -100, -5)", "2, nil, nil", "ab"},
      {"stream:send('abcdef', 2.9, '3')", "3, nil, nil", "bc"},
      {"stream:send('abc', 3, 1)", "2, nil, nil", ""},
      {"stream:send(1234)", "4, nil, nil", "1234"},
  };
  uint32_t total = 0;
  for (const auto& c : cases) {
    sent_.clear();
    EXPECT_EQ(c.results, eval(c.call)) << c.call;
    EXPECT_EQ(c.sent, sent_) << c.call;
    total += static_cast<uint32_t>(sent_.size());
  }
  EXPECT_EQ(total, buffer_.bytes_sent);
  EXPECT_NE(std::string::npos, eval("stream:send({})").find("string expected, got table"));
  EXPECT_NE(std::string::npos, eval("stream:send('x', 'y')").find("number expected, got string"));
}

TEST_F(StreamTest, SendsInWindowSizedSteps) {
  EXPECT_EQ("20000, nil, nil", eval("stream:send(string.rep('s', 20000))"));
  EXPECT_EQ((std::vector<size_t>{8192, 8192, 3616}), steps_);
  // A platform that takes less per call gets the next step from where it stopped.
  steps_.clear();
  sent_.clear();
  acceptances_ = {{5000}, {5000}, {5000}};
  EXPECT_EQ("20000, nil, nil", eval("stream:send(string.rep('t', 20000))"));
  EXPECT_EQ((std::vector<size_t>{8192, 8192, 8192, 5000}), steps_);
  EXPECT_EQ(std::string(20000, 't'), sent_);
  EXPECT_EQ(40000u, buffer_.bytes_sent);
}

// sendv sends a table's strings as send would send their concatenation: the same window-sized
// steps, each step's runs in one gathered call, a short send resumed where it stopped.
TEST_F(StreamTest, SendsATableOfStringsInGatheredSteps) {
  driver_.gather_fn = gather;
  EXPECT_EQ("11000, nil, nil",
            eval("stream:sendv({string.rep('a', 3000), '', string.rep('b', 6000), "
                 "string.rep('c', 2000)})"));
  EXPECT_EQ((std::vector<size_t>{8192, 2808}), steps_);
  EXPECT_EQ((std::vector<std::vector<size_t>>{{3000, 5192}, {808, 2000}}), gathered_);
  EXPECT_EQ(std::string(3000, 'a') + std::string(6000, 'b') + std::string(2000, 'c'), sent_);

  // The first n entries only; a short send goes on from inside a run.
  steps_.clear(), gathered_.clear(), sent_.clear();
  acceptances_ = {{4}};
  EXPECT_EQ("7, nil, nil", eval("stream:sendv({'abc', 'defg', 'not sent'}, 2)"));
  EXPECT_EQ((std::vector<std::vector<size_t>>{{3, 4}}), gathered_);
  EXPECT_EQ((std::vector<size_t>{7, 3}), steps_);  // the rest of 'defg' is a single run
  EXPECT_EQ("abcdefg", sent_);

  // A failure reports what went out before it; misuse is raised before anything is sent.
  sent_.clear();
  acceptances_ = {{2}, {0, kIoTimeout}};
  EXPECT_EQ(R"(nil, "timeout", 2)", eval("stream:sendv({'xy', 'z'})"));
  EXPECT_EQ("0, nil, nil", eval("stream:sendv({})"));
  EXPECT_NE(std::string::npos,
            eval("stream:sendv({'a', 2})").find("string expected at index 2, got number"));
  EXPECT_NE(std::string::npos, eval("stream:sendv('a')").find("table expected, got string"));
  EXPECT_EQ("xy", sent_);

  // Without a gathering driver each run goes through send on its own.
  driver_.gather_fn = nullptr;
  steps_.clear(), sent_.clear();
  EXPECT_EQ("5, nil, nil", eval("stream:sendv({'ab', 'cde'})"));
  EXPECT_EQ((std::vector<size_t>{2, 3}), steps_);
  EXPECT_EQ("abcde", sent_);
}

TEST_F(StreamTest, FailedSendReportsTheLastIndexSent) {
  acceptances_ = {{3}, {0, kIoTimeout}};
  EXPECT_EQ(R"(nil, "timeout", 4)", eval("stream:send('abcdefg', 2, 6)"));
  EXPECT_EQ("bcd", sent_);
  acceptances_ = {{0, kIoClosed}};
  EXPECT_EQ(R"(nil, "closed", 0)", eval("stream:send('xyz')"));
  EXPECT_EQ(3u, buffer_.bytes_sent);
}

TEST_F(StreamTest, StatisticsCountWhatWasHandedOut) {
  arrive({{"hello\r\nworld"}});
  EXPECT_EQ(R"("hello", nil, nil)", eval("stream:receive()"));
  EXPECT_EQ("3, nil, nil", eval("stream:send('abc')"));
  EXPECT_EQ("7, 3", eval("stream:getstats()").substr(0, 4));
  EXPECT_EQ("true", eval("(function() local _, _, age = stream:getstats() "
                         "return age >= 0 and age < 5 end)()"));

  EXPECT_EQ("1", eval("stream:setstats(nil, nil, 60)"));
  EXPECT_EQ("true", eval("(function() local r, s, age = stream:getstats() "
                         "return r == 7 and s == 3 and age >= 60 and age < 65 end)()"));
  EXPECT_EQ("1", eval("stream:setstats(0, 0)"));
  EXPECT_EQ("0, 0", eval("(function() local r, s = stream:getstats() return r, s end)()"));
  // The counters keep their low 32 bits and wrap.
  EXPECT_EQ("1", eval("stream:setstats(-1, 2^32 + 5)"));
  EXPECT_EQ(R"("wo", nil, nil)", eval("stream:receive(2)"));
  EXPECT_EQ("1, 5", eval("(function() local r, s = stream:getstats() return r, s end)()"));
  EXPECT_NE(std::string::npos, eval("stream:setstats('x')").find("number expected"));
}

}  // namespace

namespace {

struct WindowLineCase {
  const char* window;
  bool taken;
  const char* line;
  uint32_t consumed;
};

// The shortcut for compiled callers must take exactly what receive("*l") takes, or nothing.
TEST_F(StreamTest, WindowLineTakesOnlyLinesReceiveWouldReturnUnchanged) {
  const WindowLineCase cases[] = {
      {"abc\nrest", true, "abc", 4},
      {"ab\r\nx", true, "ab", 4},
      {"\n", true, "", 1},
      {"\r\n\n", true, "", 2},
      {"a\rb\nc", false, "", 0},
      {"abc\r", false, "", 0},
      {"", false, "", 0},
      {"abcdefghi\n", false, "", 0},  // longer than the line limit below
      {"abcdefg\r\n", true, "abcdefg", 9},
  };
  for (const auto& c : cases) {
    stream_init(&buffer_, &driver_, &limits_);
    buffer_.line_limit = 8;
    const size_t size = std::strlen(c.window);
    std::memcpy(buffer_.storage, c.window, size);
    buffer_.tail = static_cast<uint32_t>(size);
    const char* line = nullptr;
    size_t length = 0;
    EXPECT_EQ(c.taken, stream_window_line(&buffer_, &line, &length)) << c.window;
    if (c.taken) {
      EXPECT_EQ(c.line, std::string(line, length)) << c.window;
    }
    EXPECT_EQ(c.consumed, buffer_.bytes_received) << c.window;
    EXPECT_EQ(size == c.consumed ? 0 : c.consumed, buffer_.head) << c.window;
  }
  EXPECT_TRUE(capacities_.empty());  // never reads the socket
}

}  // namespace
