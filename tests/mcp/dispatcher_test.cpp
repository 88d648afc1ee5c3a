// The dispatcher driven in memory: initialisation, bad input, quick answers while a call holds the
// engine, cancellation and a poisoned engine lock. The client library is the fake entry-point
// table here because the faults it plays (a call that blocks on cue, one that throws) cannot be
// produced on cue by the real library.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/server.h"
#include "support/fake_library.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Keeps in memory each message the server writes, as text. One mutex and one condition variable
// serve two kinds of waiter: the test, waiting for messages or for a parked write, and the writer,
// waiting for release(). Since their conditions differ, every change that could satisfy one of
// them has to wake all.
class CollectingSink final : public MessageSink {
 public:
  bool write(std::string_view message) override {
    std::unique_lock lock(mutex_);
    // Raised before the wait so that wait_until_holding() can see it. When nothing is held, the
    // wait returns without giving up the mutex, so no other thread sees the count above zero for a
    // write that passes straight through.
    ++holding_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --holding_;
    // Stored only after the hold ends, so size() and wait_for() do not count a write that is still
    // parked. The view is copied into a string because its text need not outlive the call.
    messages_.emplace_back(message);
    changed_.notify_all();
    return true;
  }
  /// Waits (generously) until `count` messages have arrived; returns them parsed.
  std::vector<json> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The result of the wait is dropped on purpose: after a timeout the caller gets fewer messages
    // than it asked for and has to check the size. It may also get more, since everything
    // collected since construction is returned, not just the newest `count`.
    changed_.wait_for(lock, 30s, [&] { return messages_.size() >= count; });
    std::vector<json> out;
    // A message that is not valid JSON throws here and so fails the test that reads it.
    for (const std::string& m : messages_) out.push_back(json::parse(m));
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  /// From now on a write waits, before it is taken, until release(): a client that has
  /// stopped reading.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  /// Waits (generously) until a write is being held.
  bool wait_until_holding() {
    std::unique_lock lock(mutex_);
    // False after 30 seconds without a parked write, so callers have to assert the result.
    return changed_.wait_for(lock, 30s, [&] { return holding_ > 0; });
  }

 private:
  // Guards the four members below; the condition variable is used with it as well.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  bool held_ = false;
  int holding_ = 0;
};

// What the fake library's viWrite does. Answer: each command is taken and answered as an
// application that waits for a trigger would, with "*STB?" answered 1 once `idle_` is set.
enum class WriteMode { Refuse, Block, Throw, Answer };

// Runs a real Server and Engine over the scripted library: a test feeds lines in and reads the
// answers from the sink. Tool calls reach viWrite on other threads than the test's, so what both
// sides touch while a call runs is either atomic or guarded by gate_mutex_.
class DispatcherTest : public ::testing::Test {
 protected:
  // Also called in mid-test, after TearDown(), to get a fresh server and engine. The sink's
  // messages, the library's call log, `loads_` and `library_missing_` survive that, which is why
  // such tests count from a `before` mark or clear the log themselves.
  void SetUp() override {
    // TearDown() leaves the gate open; unless it is closed again here, the next Block write would
    // pass straight through.
    gate_open_ = false;
    blocked_ = 0;
    ready_polls_ = 0;
    idle_ = false;
    write_mode_ = WriteMode::Refuse;
    // Every refused command is refused as busy.
    library_.status = StatusCode::named(StatusKind::SwBusy).code();
    // Returning 0 makes the engine see a refused command and report the status set above; 1 means
    // the command was taken. The mode is read once, on entry, so a write already parked at the
    // gate is not affected by a later change of mode.
    library_.write = [this](const char* text) -> std::int32_t {
      switch (write_mode_.load()) {
        case WriteMode::Throw:
          throw std::runtime_error("scripted fault");
        case WriteMode::Block: {
          std::unique_lock lock(gate_mutex_);
          // Counted under the same lock the wait uses, so once wait_until_held() returns, the call
          // is parked or about to be and cannot slip past a closed gate.
          ++blocked_;
          gate_cv_.notify_all();
          gate_cv_.wait(lock, [this] { return gate_open_; });
          // A held command ends as a refused one, so a call released from the gate is answered
          // "busy" if it is answered at all.
          return 0;
        }
        case WriteMode::Refuse:
          return 0;
        case WriteMode::Answer:
          return answer_command(text);
      }
      return 0;
    };
    EngineSettings settings;
    // Stands in for loading the client library. Each attempt is counted, failed ones included, so
    // `loads_ == 0` shows that a request was settled before the engine needed the library.
    settings.load = [this](const std::optional<std::string>&) -> std::expected<ClientLibrary, CoreError> {
      ++loads_;
      if (library_missing_) return std::unexpected(CoreError(err::LibraryNotFound{}));
      return library_.table();
    };
    engine_ = std::make_shared<Engine>(std::move(settings));
    server_ = std::make_unique<Server>(catalogue_, engine_, sink_);
  }
  // The gate and the sink are released before the server goes, so that no thread is still parked
  // in viWrite or in a write while the server shuts down. Reversing the order could leave the
  // destruction waiting on a thread that nobody wakes.
  void TearDown() override {
    open_gate();
    sink_.release();
    server_.reset();
  }

  // The gate stays open until a test or SetUp() closes it, so later writes in Block mode go
  // through without stopping.
  void open_gate() {
    std::lock_guard lock(gate_mutex_);
    gate_open_ = true;
    gate_cv_.notify_all();
  }
  std::size_t writes() const { return library_.count("viWrite"); }
  // Sets the reply the engine will read for this command, then reports the command as taken. With
  // `idle_` false, "*STB?" gets "0" and "*LA:CAPTURE:STATUS?" gets "Wait For Trigger", so a wait
  // keeps polling; once `idle_` is true the next "*STB?" gets "1" and the wait can settle.
  std::int32_t answer_command(std::string_view command) {
    library_.reply = command == "*STB?"                 ? (idle_ ? "1" : "0")
                     : command == "*LA:CAPTURE:STATUS?" ? "Wait For Trigger"
                                                        : "0";
    library_.reply_present = true;
    if (command == "*STB?") {
      std::lock_guard lock(gate_mutex_);
      // Only "*STB?" counts as a poll. The reply is already in place when the count rises.
      ++ready_polls_;
      gate_cv_.notify_all();
    }
    return 1;
  }
  /// Waits (generously) until the application has been asked whether it is idle `count` times.
  bool wait_for_ready_polls(int count) {
    std::unique_lock lock(gate_mutex_);
    // The count runs from SetUp(), so to see fresh polls a caller passes ready_polls() plus the
    // number it wants.
    return gate_cv_.wait_for(lock, 30s, [&] { return ready_polls_ >= count; });
  }
  int ready_polls() {
    std::lock_guard lock(gate_mutex_);
    return ready_polls_;
  }
  /// Waits (generously) until a call has been held in viWrite: its work has begun.
  void wait_until_held() {
    std::unique_lock lock(gate_mutex_);
    // `blocked_` is not lowered when a call leaves the gate, so this reports that some call has
    // been held since the last reset, not that one is held now. A failed assertion here leaves
    // only this helper; the test itself runs on.
    ASSERT_TRUE(gate_cv_.wait_for(lock, 30s, [this] { return blocked_ > 0; })) << "no call reached the library";
  }
  // Lists the text of each logged viWrite in call order. Commands the fake refused are listed too,
  // so an empty list means that nothing was sent.
  std::vector<std::string> commands() const {
    std::vector<std::string> texts;
    for (const auto& call : library_.calls_to("viWrite")) texts.push_back(call.text);
    return texts;
  }

  // An empty result means the service goes on; a value is the reason it has to end. Answers do not
  // come back this way but through the sink.
  std::optional<std::string> feed(const std::string& line) { return server_->handle_line(line); }
  // Goes through both halves of the handshake. The request is answered with one message and the
  // notification with none. The revision is pasted into the JSON unescaped, so it must hold no
  // quotes or backslashes.
  void initialize(const std::string& revision = "2025-06-18") {
    ASSERT_FALSE(
        feed(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + revision + R"("}})"));
    ASSERT_FALSE(feed(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  }
  /// Feeds one line and returns the one answer it produced.
  json answer(const std::string& line) {
    std::size_t before = sink_.size();
    EXPECT_FALSE(feed(line));
    auto all = sink_.wait_for(before + 1);
    EXPECT_EQ(all.size(), before + 1) << line;
    return all.empty() ? json() : all.back();
  }

  testing::FakeLibrary library_;
  // Atomic because tests change it while a call on another thread may be entering viWrite.
  std::atomic<WriteMode> write_mode_{WriteMode::Refuse};
  // Guards `gate_open_`, `blocked_` and `ready_polls_`. `gate_cv_` is shared by the parked writes
  // and the waiting test, so it is signalled with notify_all.
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
  int blocked_ = 0;
  int ready_polls_ = 0;
  std::atomic<bool> idle_{false};
  Catalogue catalogue_;
  CollectingSink sink_;
  std::shared_ptr<Engine> engine_;
  // Declared after the catalogue, sink and engine it is built from. Members are destroyed in
  // reverse order, so it would go before them even without TearDown().
  std::unique_ptr<Server> server_;
  std::atomic<int> loads_{0};
  std::atomic<bool> library_missing_{false};
};

// A revision the server knows is agreed as asked. An unknown one such as "1999-01-01", or none at
// all, gets "2025-11-25" instead of an error.
TEST_F(DispatcherTest, InitializeNegotiatesTheRevision) {
  struct Case {
    const char* params;
    const char* revision;
  };
  for (const Case& c : {Case{R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
                        Case{R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
                        Case{R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
                        Case{R"({"protocolVersion":"1999-01-01"})", "2025-11-25"}, Case{"{}", "2025-11-25"}}) {
    SCOPED_TRACE(c.params);
    // A second initialize on the same server is refused, so each case needs a new one.
    TearDown();
    SetUp();
    json reply = answer(std::string(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":)") + c.params + "}");
    EXPECT_EQ(reply["id"], "a");
    EXPECT_EQ(reply["result"]["protocolVersion"], c.revision);
    EXPECT_EQ(reply["result"]["serverInfo"], json({{"name", "brisel-mcp"}, {"version", "2.0.0"}}));
    // Compared whole: announcing one more capability, or an option under "tools", fails here.
    EXPECT_EQ(reply["result"]["capabilities"], json({{"tools", json::object()}}));
    // Pins the length of the instructions in bytes, so any edit that changes the length has to
    // update this number.
    EXPECT_EQ(reply["result"]["instructions"].get<std::string>().size(), 548u);
  }
}

// A wrong first message ends the service instead of getting an error and another chance, hence the
// expected value from feed(). The notification that normally completes the handshake does not
// count as a start by itself.
TEST_F(DispatcherTest, FirstMessageMustBeAnInitializeRequest) {
  EXPECT_TRUE(feed(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").has_value());
  EXPECT_TRUE(feed(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").has_value());
  EXPECT_FALSE(server_->initialized());
}

TEST_F(DispatcherTest, BadInputIsAnsweredAndServiceGoesOn) {
  initialize();
  struct Case {
    const char* label;
    std::string line;
    int code;
    // The id the answer must carry: the request's own where a usable one could be read, otherwise
    // null, as for unparsable text, a batch, a bare number or an id that is an array.
    json id;
  };
  // By JSON-RPC's codes, -32700 is text that cannot be parsed, -32600 an invalid request, -32601
  // an unknown method and -32602 bad parameters. The 100000 nested brackets are well-formed JSON
  // and still get -32700, so the depth limit counts as a parse failure. The bad UTF-8 is an
  // ordinary string literal because a raw one would not turn \xff into a byte.
  const Case cases[] = {
      {"not JSON", "{not json", -32700, nullptr},
      {"nested very deep", std::string(100000, '[') + std::string(100000, ']'), -32700, nullptr},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"p\xff\xfe\"}", -32700, nullptr},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, nullptr},
      {"not an object", "42", -32600, nullptr},
      {"wrong version", R"({"jsonrpc":"1.0","id":7,"method":"ping"})", -32600, 7},
      {"method not a string", R"({"jsonrpc":"2.0","id":8,"method":3})", -32600, 8},
      {"id of the wrong type", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", -32600, nullptr},
      {"params not an object", R"({"jsonrpc":"2.0","id":9,"method":"ping","params":[1]})", -32600, 9},
      {"unknown method", R"({"jsonrpc":"2.0","id":10,"method":"resources/list"})", -32601, 10},
      {"unknown tool", R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"reboot"}})", -32602, 11},
      {"tool name missing", R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{}})", -32602, 12},
      {"arguments of the wrong type",
       R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"query_transactions","arguments":{"offset":"x"}}})",
       -32602, 13},
      {"second initialize", R"({"jsonrpc":"2.0","id":14,"method":"initialize","params":{}})", -32600, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json reply = answer(c.line);
    EXPECT_EQ(reply["error"]["code"], c.code) << reply.dump();
    EXPECT_EQ(reply["id"], c.id);
    EXPECT_FALSE(reply["error"].contains("data"));
  }
  // The ping shows that the same server still works after every bad line. Key order does not
  // matter in this comparison, since both sides are parsed objects.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":99,"method":"ping"})"),
            json::parse(R"({"id":99,"jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(loads_, 0) << "no bad input may reach the engine";
}

// Pins the exact wording. A missing `path` fails while the arguments are being read; an empty one
// is read and refused later, with a "kind" in its data.
TEST_F(DispatcherTest, ErrorTextsOfTheServerItself) {
  initialize();
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"reboot"}})")["error"]["message"],
            "tool not found");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"open_capture","arguments":{}}})")
                ["error"]["message"],
            "failed to deserialize parameters: missing field `path`");
}

// A key given twice in a tool call is refused rather than read one way here and another way by
// a proxy that keeps the first value; the same key in two different objects is no duplicate.
TEST_F(DispatcherTest, KeyGivenTwiceInAToolCallIsRefusedByName) {
  initialize();
  struct Case {
    const char* label;
    const char* params;
    const char* message;  ///< empty: the call is taken
  };
  // The wording depends on the level of the repeated key: inside the arguments, at any depth, it
  // is a "duplicate field"; beside them, in the params, a "duplicate key". A repeated argument is
  // named even if the tool has no such field, as with `x`.
  const Case cases[] = {
      {"argument", R"({"name":"open_capture","arguments":{"path":"a","path":""}})",
       "failed to deserialize parameters: duplicate field `path`"},
      {"argument that names no field", R"({"name":"capture_status","arguments":{"x":1,"x":2}})",
       "failed to deserialize parameters: duplicate field `x`"},
      {"inside a filter", R"({"name":"query_transactions","arguments":{"filters":[{"contains":"a","contains":"b"}]}})",
       "failed to deserialize parameters: duplicate field `contains`"},
      {"tool name", R"({"name":"capture_status","name":"close_capture","arguments":{"scope":"all"}})",
       "Invalid params: duplicate key `name`"},
      {"the arguments themselves", R"({"name":"close_capture","arguments":{"scope":"all"},"arguments":{}})",
       "Invalid params: duplicate key `arguments`"},
      {"same key in two filters",
       R"({"name":"query_transactions","arguments":{"filters":[{"contains":"a"},{"contains":"b"}]}})", ""},
      {"same key at two depths",
       R"({"name":"query_transactions","arguments":{"filters":[{"contains":"a"}],"contains":1}})", ""},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json reply = answer(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":"tools/call","params":)" +
                        c.params + "}");
    // The answer can arrive before the call has fully ended; draining lets it finish, so the next
    // case starts with nothing running.
    server_->drain();
    EXPECT_EQ(reply["id"], id);
    if (*c.message) {
      EXPECT_EQ(reply["error"], json({{"code", -32602}, {"message", c.message}}));
    } else {
      // "busy" is the scripted library's refusal, so getting it proves that the call passed the
      // duplicate check and reached viWrite.
      EXPECT_EQ(reply["error"]["data"]["kind"], "busy") << "taken, and sent to the library";
    }
  }
  // The last two cases are the ones taken, and each sends one command before it is refused: 2 in
  // all.
  EXPECT_EQ(commands().size(), 2u) << "nothing of a refused call reaches the library";
}

// Two values for a member of the message itself: a proxy that keeps the first saw another
// request than we would run, or another id. Refused whole, and the service goes on.
TEST_F(DispatcherTest, KeyGivenTwiceInTheEnvelopeIsAnInvalidRequest) {
  initialize();
  struct Case {
    const char* label;
    const char* line;
    json id;
    const char* message;
  };
  // The id is echoed unless it is itself the repeated key: with 4 and 5 both given, neither can be
  // chosen and the answer carries null. In the `jsonrpc` case the duplicate is reported, not the
  // wrong version "1.0" that the last value would give.
  const Case cases[] = {
      {"method",
       R"({"jsonrpc":"2.0","id":3,"method":"ping","method":"tools/call","params":{"name":"close_capture","arguments":{"scope":"all"}}})",
       3, "Invalid request: duplicate key `method`"},
      {"id", R"({"jsonrpc":"2.0","id":4,"id":5,"method":"ping"})", nullptr, "Invalid request: duplicate key `id`"},
      {"jsonrpc", R"({"jsonrpc":"2.0","jsonrpc":"1.0","id":6,"method":"ping"})", 6,
       "Invalid request: duplicate key `jsonrpc`"},
      {"params",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"start_capture"},"params":{"name":"capture_status"}})",
       7, "Invalid request: duplicate key `params`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json reply = answer(c.line);
    EXPECT_EQ(reply["id"], c.id);
    EXPECT_EQ(reply["error"], json({{"code", -32600}, {"message", c.message}}));
  }
  // A repeated key inside the params is no fault of the envelope, so the code is -32602 and not
  // -32600. It is checked for tools/list as well, not just for tool calls.
  json listed = answer(R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"cursor":"a","cursor":"b"}})");
  EXPECT_EQ(listed["error"], json({{"code", -32602}, {"message", "Invalid params: duplicate key `cursor`"}}));
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":9,"method":"ping"})")["result"], json::object());
  // Draining first makes the empty log meaningful: a call started by mistake would have sent its
  // command by now.
  server_->drain();
  EXPECT_EQ(commands(), std::vector<std::string>{}) << "nothing of a refused message reaches the library";
}

TEST(ParseMessage, FindsEveryKeyGivenTwiceWithItsPath) {
  using Paths = std::vector<std::vector<std::string>>;
  struct Case {
    const char* line;
    Paths duplicates;
  };
  // A path lists object keys and, for arrays, the index as text: in the third line the second
  // element of `q` repeats `k`, giving p, q, "1", k. Each repetition after the first is reported,
  // in text order, so three `a` give two entries. Every object starts afresh: `c` in the first `b`
  // does not count against the second. JSON inside a string is plain text.
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2}})", {}},
      {R"({"a":1,"a":2})", {{"a"}}},
      {R"({"p":{"q":[{"k":1},{"k":1,"k":2}]}})", {{"p", "q", "1", "k"}}},
      {R"({"a":1,"a":2,"a":3,"b":{"c":0},"b":{"c":0,"c":1}})", {{"a"}, {"a"}, {"b"}, {"b", "c"}}},
      {R"([{"id":1},{"id":1,"id":2},[0,{"x":0,"x":0}]])", {{"1", "id"}, {"2", "1", "x"}}},
      {R"({"s":"{\"a\":1,\"a\":2}"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_message(c.line).duplicate_keys, c.duplicates);
  }
  // The message still holds the last value, so refusing a duplicate is up to the caller, who has
  // to look at `duplicate_keys`.
  EXPECT_EQ(parse_message(R"({"a":1,"a":2})").message, json::parse(R"({"a":2})")) << "the parser's own reading";
  // The later value replaces the earlier one completely; nothing of the first object is merged
  // into it.
  EXPECT_EQ(parse_message(R"({"a":{"x":1},"a":[2]})").message, json::parse(R"({"a":[2]})"));
}

// The value is the one the library's parser gives, and a text it refuses is refused with its
// own words.
TEST(ParseMessage, ReadsWhatTheLibraryReads) {
  // The samples include 18446744073709551615, the largest unsigned 64-bit value, as well as an
  // empty key, empty containers and an escaped string, where a hand-built reading could easily
  // differ from the parser's.
  for (const char* text : {R"({"id":1,"method":"ping"})", R"([])", R"({})", R"(17)", R"("\u00e9\n")",
                           R"({"n":[-1,18446744073709551615,2.5e-3,true,false,null],"o":{"":{},"e":[[],[{}]]}})",
                           R"([{"k":"v"},[1,[2,[3]]],"s"])"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_message(text).message, json::parse(text));
    EXPECT_EQ(parse_message(text).duplicate_keys.size(), 0u);
  }
  for (const char* text : {"", "{", R"({"a":1,})", "[1] 2", R"({"a" 1})", "nul"}) {
    SCOPED_TRACE(text);
    // Filled at run time from the library's own exception, so the test demands equal wording,
    // position included, without fixing what that wording is.
    std::string expected;
    try {
      const json refused = json::parse(text);
    } catch (const json::exception& e) {
      expected = e.what();
    }
    try {
      const ParsedMessage taken = parse_message(text);
      ADD_FAILURE() << "taken";
    } catch (const json::exception& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

// A session begun on 2025-03-26 takes several messages as one array and answers them as one;
// every other revision refuses the array whole.
TEST_F(DispatcherTest, BatchesAreTakenOnlyInASessionOfTheirRevision) {
  struct Case {
    const char* label;
    std::string batch;
    json answers;  ///< the ids answered with their error codes (0: a result), sorted
  };
  // Adjacent literals join into one line, so each batch reaches the server as a single array.
  const Case cases[] = {
      {"requests and a notification",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"open_capture","arguments":{"path":""}}},)"
       R"({"jsonrpc":"2.0","id":3,"method":"no/such"}])",
       json::parse(R"([[1,0],[2,-32602],[3,-32601]])")},
      {"a tool call, answered with the rest once it has run",
       R"([{"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"capture_status"}},)"
       R"({"jsonrpc":"2.0","id":"p","method":"ping"}])",
       json::parse(R"([["p",0],["s",-32603]])")},
      {"elements that are no messages", "[1,[],{}]", json::parse(R"([[null,-32600],[null,-32600],[null,-32600]])")},
      {"a second initialize", R"([{"jsonrpc":"2.0","id":9,"method":"initialize","params":{}}])",
       json::parse(R"([[9,-32600]])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    initialize("2025-03-26");
    const std::size_t before = sink_.size();
    ASSERT_FALSE(feed(c.batch));
    // The batch is answered once its slowest member has ended, so the tool call has to finish
    // first.
    server_->drain();
    auto all = sink_.wait_for(before + 1);
    ASSERT_EQ(all.size(), before + 1) << "one answer for the whole batch";
    ASSERT_TRUE(all.back().is_array()) << all.back().dump();
    // In any order: a tool call may finish before a quick answer of the same batch is given.
    json answered = json::array();
    // An answer without an error code yields the default 0, so a ping becomes ["p",0] and the
    // refused tool call ["s",-32603].
    for (const json& one : all.back()) answered.push_back({one["id"], one.value("/error/code"_json_pointer, 0)});
    // Sorting removes the dependence on finishing order; the expected lists are written in the
    // same order, "p" before "s".
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, c.answers);
  }

  // Nothing to answer: only notifications, or a cancelled call.
  TearDown();
  SetUp();
  initialize("2025-03-26");
  write_mode_ = WriteMode::Block;
  std::size_t before = sink_.size();
  ASSERT_FALSE(feed(R"([{"jsonrpc":"2.0","method":"notifications/initialized"},)"
                    R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"start_capture"}}])"));
  // The call has to be running, not queued, before it is cancelled; otherwise it might never reach
  // the library and the test would cover another case.
  wait_until_held();
  // The cancellation is itself sent in a batch, which has nothing to answer either.
  ASSERT_FALSE(feed(R"([{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c"}}])"));
  open_gate();
  server_->drain();
  EXPECT_EQ(sink_.size(), before);
  EXPECT_EQ(answer("[]")["error"]["code"], -32600) << "an empty batch is one error, not an empty array";

  // These sessions refuse even a batch of one valid ping. The id is null because no single request
  // is being answered.
  for (const char* revision : {"2024-11-05", "2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(revision);
    TearDown();
    SetUp();
    initialize(revision);
    json refused = answer(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
    EXPECT_EQ(refused["error"]["code"], -32600);
    EXPECT_EQ(refused["id"], nullptr);
  }
}

// After initialize a request may also name a revision in its `_meta`: the agreed one is served
// in the session, the stateless one on its own terms, any other is refused as not this session's.
TEST_F(DispatcherTest, RevisionNamedInMetaAfterInitialize) {
  initialize("2025-06-18");
  const std::string envelope_keys =
      R"("io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/protocolVersion":)";
  // Lists the tools with the given revision in `_meta`, next to the capabilities key. The version
  // is pasted in unescaped, so it has to be plain text.
  auto listing = [&](const std::string& version) {
    return answer(R"({"jsonrpc":"2.0","id":"m","method":"tools/list","params":{"_meta":{)" + envelope_keys + "\"" +
                  version + "\"}}}");
  };
  json agreed = listing("2025-06-18");
  // The number of tools is pinned; adding or removing one has to change it here and where the
  // held-engine test lists them.
  EXPECT_EQ(agreed["result"]["tools"].size(), 10u) << agreed.dump();
  EXPECT_FALSE(agreed["result"].contains("resultType")) << "served in the handshake's session";

  // The presence of `resultType` tells the two ways of serving apart: the stateless revision sets
  // it, the session's does not.
  EXPECT_EQ(listing("2026-07-28")["result"]["resultType"], "complete");

  // The first two can be agreed at initialize and the third is unknown, yet all get the same
  // refusal: after the handshake only the agreed revision and the stateless one are open, and
  // `supported` lists exactly those.
  for (const char* other : {"2025-11-25", "2024-11-05", "2099-01-01"}) {
    SCOPED_TRACE(other);
    json refused = listing(other);
    EXPECT_EQ(refused["error"]["code"], -32022);
    EXPECT_EQ(refused["error"]["message"], std::string("Unsupported protocol version: this session agreed on "
                                                       "2025-06-18 at initialize, not ") +
                                               other);
    EXPECT_EQ(refused["error"]["data"], json({{"requested", other}, {"supported", {"2026-07-28", "2025-06-18"}}}));
  }
}

TEST_F(DispatcherTest, NotificationsAndResponsesGetNoAnswer) {
  initialize();
  std::size_t before = sink_.size();
  EXPECT_FALSE(feed(R"({"jsonrpc":"2.0","method":"notifications/unknown"})"));
  EXPECT_FALSE(feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":404}})"));
  // A response to a request the server never sent; it carries an id but no method, and is dropped.
  EXPECT_FALSE(feed(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
  EXPECT_FALSE(feed("   "));
  // However malformed, a notification is never answered.
  EXPECT_FALSE(feed(R"({"jsonrpc":"1.0","method":"notifications/cancelled","params":{"requestId":1}})"));
  EXPECT_FALSE(feed(R"({"method":"notifications/initialized"})"));
  EXPECT_FALSE(feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[1]})"));
  EXPECT_FALSE(feed(R"({"jsonrpc":"2.0","method":"notifications/progress","params":"x"})"));
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":4,"method":"ping"})")["id"], 4);
  // Silence is shown by counting: the ping's answer must be the only message since `before`, so a
  // stray answer to any line above would make the total too high.
  EXPECT_EQ(sink_.size(), before + 1);
}

// Both paths are judged from the arguments alone. `loads_` staying at 0 shows that the check comes
// before the library is loaded, so a bad path is reported even on a machine without the library.
TEST_F(DispatcherTest, RefusedPathIsAnsweredWithoutTheEngine) {
  initialize();
  json reply = answer(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"export_waveform_image","arguments":{"path":"shot"}}})");
  EXPECT_EQ(reply["error"]["code"], -32602);
  EXPECT_EQ(reply["error"]["data"]["reason"], "the image path must name a file with an extension, such as .png");
  reply = answer(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"open_capture","arguments":{"path":""}}})");
  EXPECT_EQ(reply["error"]["data"]["kind"], "invalid_parameter");
  EXPECT_EQ(loads_, 0);
}

TEST_F(DispatcherTest, QuickRequestsAreAnsweredWhileACallHoldsTheEngine) {
  initialize();
  write_mode_ = WriteMode::Block;
  std::size_t before = sink_.size();
  ASSERT_FALSE(feed(R"({"jsonrpc":"2.0","id":"held","method":"tools/call","params":{"name":"capture_status"}})"));
  // A second call queues behind the first on the engine lock.
  ASSERT_FALSE(feed(R"({"jsonrpc":"2.0","id":"queued","method":"tools/call","params":{"name":"capture_status"}})"));
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":"p","method":"ping"})")["id"], "p");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})")["result"]["tools"].size(), 10u);
  // A tool call is quick too when its arguments are refused: it is answered without waiting for
  // the engine lock the held call owns.
  EXPECT_EQ(
      answer(
          R"({"jsonrpc":"2.0","id":"o","method":"tools/call","params":{"name":"open_capture","arguments":{"path":""}}})")
          ["error"]["data"]["kind"],
      "invalid_parameter");
  EXPECT_EQ(sink_.size(), before + 3) << "the held calls must not have answered yet";
  open_gate();
  server_->drain();
  // Three quick answers and the two released calls make 5. The order of the last two is left open;
  // both end as "busy" because a released write counts as refused.
  auto all = sink_.wait_for(before + 5);
  ASSERT_EQ(all.size(), before + 5);
  for (std::size_t i = before + 3; i < all.size(); ++i) EXPECT_EQ(all[i]["error"]["data"]["kind"], "busy");
}

TEST_F(DispatcherTest, CancelledCallFinishesItsCommandButIsNotAnswered) {
  initialize();
  write_mode_ = WriteMode::Block;
  std::size_t before = sink_.size();
  ASSERT_FALSE(feed(R"({"jsonrpc":"2.0","id":21,"method":"tools/call","params":{"name":"start_capture"}})"));
  // Without this wait the cancellation could arrive before the call starts, and no command would
  // be logged at all.
  wait_until_held();
  ASSERT_FALSE(feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":21,"reason":"x"}})"));
  open_gate();
  server_->drain();
  EXPECT_EQ(sink_.size(), before);
  EXPECT_EQ(commands(), std::vector<std::string>{"*LA:CAPTURE:START"}) << "the command in flight was not cut short";
}

// A call still queued behind another when its client cancels it, or closes its input, never
// starts: closing every page after the client has given up on the call would surprise it.
TEST_F(DispatcherTest, QueuedCallThatLosesItsClientNeverStarts) {
  for (bool by_cancelling : {true, false}) {
    SCOPED_TRACE(by_cancelling ? "cancelled" : "input ended");
    TearDown();
    SetUp();
    initialize();
    // The library outlives SetUp(), so commands from the first round would otherwise be counted in
    // the second.
    library_.clear_calls();
    const std::size_t before = sink_.size();
    write_mode_ = WriteMode::Block;
    ASSERT_FALSE(feed(R"({"jsonrpc":"2.0","id":"held","method":"tools/call","params":{"name":"start_capture"}})"));
    // The first call must own the engine before the second is fed; otherwise close_capture might
    // run first instead of queueing.
    wait_until_held();
    ASSERT_FALSE(feed(
        R"({"jsonrpc":"2.0","id":"queued","method":"tools/call","params":{"name":"close_capture","arguments":{"scope":"all"}}})"));
    if (by_cancelling)
      ASSERT_FALSE(feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"queued"}})"));
    else
      server_->stop_answering();
    // Opened only after the client is lost, so the queued call learns of it when its turn comes,
    // before it sends anything.
    open_gate();
    server_->drain();
    EXPECT_EQ(commands(), std::vector<std::string>{"*LA:CAPTURE:START"});
    auto all = sink_.wait_for(before);  // drained: whatever was to be written has been
    if (by_cancelling) {
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_EQ(all.back()["id"], "held") << "only the call that was not cancelled is answered";
    } else {
      // Ending the input silences the held call as well, while a cancellation silences only the
      // call it names.
      EXPECT_EQ(all.size(), before) << "nothing after the input has ended";
    }
  }
}

TEST_F(DispatcherTest, IdOfARunningCallIsNotTakenOver) {
  initialize();
  write_mode_ = WriteMode::Block;
  std::size_t before = sink_.size();
  const std::string call = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"start_capture"}})";
  ASSERT_FALSE(feed(call));
  // Answered at once although the first call is still held: the id is checked before any work is
  // queued. Had the duplicate been accepted, a later cancellation of 5 could not tell the two
  // calls apart.
  json reused = answer(call);
  EXPECT_EQ(reused["id"], 5);
  EXPECT_EQ(reused["error"]["code"], -32600);
  EXPECT_FALSE(reused["error"].contains("data"));
  // The same number as a string is another id.
  ASSERT_FALSE(feed(R"({"jsonrpc":"2.0","id":"5","method":"tools/call","params":{"name":"capture_status"}})"));
  // The cancellation reaches the first call, which is then never answered.
  ASSERT_FALSE(feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})"));
  open_gate();
  server_->drain();
  // The two messages are the refusal of the reused id and the answer to "5"; the cancelled call
  // adds none. The gate stays open afterwards, so the repeat of the first call below is not held
  // although the mode is still Block.
  auto all = sink_.wait_for(before + 2);
  ASSERT_EQ(all.size(), before + 2);
  EXPECT_EQ(all.back()["id"], "5") << "the cancelled call stays unanswered";
  // Once the call has ended, its id may be used again.
  EXPECT_EQ(answer(call)["error"]["data"]["kind"], "busy");
}

// A failed load must not be remembered: a user can make the library available and call again
// without restarting the server.
TEST_F(DispatcherTest, LibraryFailureIsRetriedOnTheNextCall) {
  initialize();
  library_missing_ = true;
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_devices"}})";
  json reply = answer(call);
  // Lets the failed call end completely before the library appears, so the second load clearly
  // belongs to the second call.
  server_->drain();
  EXPECT_EQ(reply["error"]["data"]["kind"], "library_unavailable");
  library_missing_ = false;
  reply = answer(call);
  EXPECT_EQ(reply["error"]["data"]["kind"], "busy");  // bound and connected; the scripted library then refuses
  // One failed load and one successful one.
  EXPECT_EQ(loads_, 2);
  EXPECT_TRUE(engine_->library_bound());
  EXPECT_TRUE(engine_->connected());
}

TEST_F(DispatcherTest, ExceptionUnderTheLockPoisonsIt) {
  initialize();
  write_mode_ = WriteMode::Throw;
  json first = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"capture_status"}})");
  EXPECT_EQ(first["error"], json({{"code", -32603}, {"message", "the command task failed: scripted fault"}}));
  // The fake no longer throws, so the second failure can only come from the poisoned lock.
  write_mode_ = WriteMode::Refuse;
  const std::size_t writes_before = writes();
  json second = answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"capture_status"}})");
  EXPECT_EQ(second["error"], json({{"code", -32603}, {"message", "the engine lock was poisoned by an earlier panic"}}));
  EXPECT_EQ(writes(), writes_before) << "nothing runs under a poisoned lock";
  // A ping needs no engine lock, so the server stays responsive although tool calls are now
  // refused.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":3,"method":"ping"})")["result"], json::object());
}

TEST(Serve, EndOfInputBeforeInitializationFails) {
  Catalogue catalogue;
  CollectingSink sink;
  Server server(catalogue, std::make_shared<Engine>(EngineSettings{}), sink);
  StringLineSource empty("");
  // The end of the input counts as a normal end only after initialize; before it, serve() returns
  // a failure.
  EXPECT_TRUE(serve(empty, server).has_value());
}

TEST(Serve, AReadErrorIsAFailureEvenAfterInitialization) {
  // Gives one valid line and then stops. next() returns nothing both at a plain end and after a
  // read error, so failure() is what tells serve() the difference.
  class FailingSource final : public LineSource {
   public:
    std::optional<InputLine> next() override {
      if (sent_) return std::nullopt;
      sent_ = true;
      return InputLine{R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", false};
    }
    std::optional<std::string> failure() const override {
      return "could not read standard input: Connection reset by peer";
    }

   private:
    bool sent_ = false;
  } source;
  Catalogue catalogue;
  CollectingSink sink;
  Server server(catalogue, std::make_shared<Engine>(EngineSettings{}), sink);
  auto failure = serve(source, server);
  // The handshake did succeed, so the failure below comes from the read error and not from a
  // missing initialize.
  EXPECT_TRUE(server.initialized());
  EXPECT_EQ(failure, "the transport failed: could not read standard input: Connection reset by peer");
}

TEST_F(DispatcherTest, NothingOfARunningCallIsWrittenOnceTheInputHasEnded) {
  // The last call arrives only once the one before it is held in the library, so it queues
  // behind it (calls that arrive together may take the lock in either order); then the input
  // ends.
  class HeldThenEnded final : public LineSource {
   public:
    HeldThenEnded(std::vector<std::string> lines, std::function<void()> before_the_last)
        : lines_(std::move(lines)), before_the_last_(std::move(before_the_last)) {}
    std::optional<InputLine> next() override {
      if (next_ == lines_.size()) return std::nullopt;
      // Runs the callback just before the last line is handed out, when the earlier lines have
      // already been served. With three lines that is at `next_` == 2, after start_capture was
      // fed. An empty list returns above without calling it.
      if (next_ + 1 == lines_.size()) before_the_last_();
      return InputLine{lines_[next_++], false};
    }

   private:
    std::vector<std::string> lines_;
    std::function<void()> before_the_last_;
    std::size_t next_ = 0;
  };
  write_mode_ = WriteMode::Block;
  HeldThenEnded source(
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"start_capture"}})",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wait_for_capture","arguments":{"timeout_seconds":1},"_meta":{"progressToken":"t"}}})"},
      [this] { wait_until_held(); });
  // The gate is still closed here, so serve() has to return without waiting for the held call; if
  // it did wait, this test would hang.
  EXPECT_FALSE(serve(source, *server_).has_value());
  open_gate();
  server_->drain();
  auto all = sink_.wait_for(1);
  ASSERT_EQ(all.size(), 1u) << "only the answer to initialize";
  EXPECT_EQ(all[0]["id"], 1);
  EXPECT_EQ(commands(), std::vector<std::string>{"*LA:CAPTURE:START"})
      << "the call in flight finished its command; the queued wait never began";
}

// A client that stops reading while a wait sends it progress: the wait goes on asking the
// application, a cancellation is still read and acted on, and once the client reads again its
// messages come in order, progress first and nothing after the answer.
TEST_F(DispatcherTest, AClientThatStopsReadingHoldsNeitherTheWaitNorTheReader) {
  struct Case {
    const char* label;
    bool cancelled;  // else the application goes idle while the client is not reading
  };
  for (const Case c : {Case{"cancelled", true}, Case{"settled", false}}) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    initialize();
    write_mode_ = WriteMode::Answer;
    const std::size_t before = sink_.size();
    // Set before the call is fed, so that already its first progress message is parked.
    sink_.hold();
    // The 600 second limit is far beyond the 30 second bounds of this test, so the wait can end
    // only by being cancelled or by the application going idle.
    ASSERT_FALSE(feed(
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait_for_capture","arguments":{"timeout_seconds":600},"_meta":{"progressToken":"w"}}})"));
    ASSERT_TRUE(sink_.wait_until_holding()) << "the first progress step is written";
    // Two polls beyond those already counted show that the loop keeps going round while the
    // progress message is stuck.
    EXPECT_TRUE(wait_for_ready_polls(ready_polls() + 2)) << "the wait stopped asking while its progress was held";

    // Off the test's thread, so that one that waits for the held write fails instead of hanging.
    auto within_bound = [&](std::function<void()> step) {
      auto done = std::async(std::launch::async, std::move(step));
      const bool returned = done.wait_for(30s) == std::future_status::ready;
      // The future from std::async blocks in its destructor until the step ends. Releasing the
      // sink frees a step stuck behind the held write, and since `returned` is already set, the
      // overrun is still reported.
      if (!returned) sink_.release();
      return returned;
    };
    if (c.cancelled) {
      EXPECT_TRUE(within_bound([&] {
        EXPECT_FALSE(feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})"));
      })) << "the reader waited for the held write";
      // Drained while the write is still held: the cancelled call has to end without its progress
      // ever having reached the client.
      EXPECT_TRUE(within_bound([&] { server_->drain(); })) << "the cancelled wait did not end";
    } else {
      // Set while the client is still not reading, so the wait settles and its answer has to queue
      // behind the parked progress.
      idle_ = true;
    }
    sink_.release();
    server_->drain();
    server_.reset();  // everything queued is written by now
    auto all = sink_.wait_for(before + 1);
    ASSERT_GT(all.size(), before);
    std::vector<json> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // A settled wait ends with its answer, which is not a progress note; a cancelled one has no
    // answer, so all its messages are notes. The assertion above keeps the subtraction from
    // running below zero.
    const std::size_t notes = c.cancelled ? sent.size() : sent.size() - 1;
    ASSERT_GE(notes, 1u);
    for (std::size_t i = 0; i < notes; ++i) {
      EXPECT_EQ(sent[i]["method"], "notifications/progress") << sent[i].dump();
      EXPECT_EQ(sent[i]["params"]["progressToken"], "w");
    }
    if (c.cancelled) {
      // Progress still queued at the cancellation is dropped; the one message whose write had
      // already begun cannot be taken back.
      EXPECT_EQ(notes, 1u) << "only the step that was being written when the call was cancelled";
    } else {
      EXPECT_EQ(sent.back()["id"], 7) << sent.back().dump();
      EXPECT_EQ(sent.back()["result"]["structuredContent"]["settled"], true) << sent.back().dump();
    }
  }
}

TEST(Serve, OverLongLineIsRefusedAndServiceGoesOn) {
  Catalogue catalogue;
  CollectingSink sink;
  Server server(catalogue, std::make_shared<Engine>(EngineSettings{}), sink);
  // The source is limited to 1000 bytes a line, and the middle line has 5000. It has to be refused
  // as one message and skipped whole: a remainder read as further lines would add answers beyond
  // the three expected.
  StringLineSource source(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})") + "\n" +
                              std::string(5000, 'x') + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n",
                          1000);
  EXPECT_FALSE(serve(source, server).has_value());
  auto all = sink.wait_for(3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["error"]["code"], -32600);
  EXPECT_EQ(all[2]["id"], 2);
}

TEST(Serve, OutputClosedEndsTheService) {
  class ClosedSink final : public MessageSink {
   public:
    // Returning false is how a sink says that its output is closed.
    bool write(std::string_view) override { return false; }
  } sink;
  Catalogue catalogue;
  Server server(catalogue, std::make_shared<Engine>(EngineSettings{}), sink);
  StringLineSource source(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})") + "\n" +
                          R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
  // serve() has to report the failure although the input itself is fine and ends normally.
  auto failure = serve(source, server);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("transport failed"), std::string::npos);
}

TEST(ProgressThrottle, AtMostOneASecondAndIncreasing) {
  ProgressThrottle throttle;
  // Times are passed in, so the test needs no sleeping. Starting 100 seconds after the clock's
  // epoch keeps the first step from depending on a zero time.
  auto t0 = ProgressThrottle::Clock::time_point{} + 100s;
  EXPECT_TRUE(throttle.admit(1, t0));
  EXPECT_FALSE(throttle.admit(2, t0 + 500ms));
  // The limit is inclusive: exactly one second after the last admitted step is enough. The refused
  // step at 500 ms did not restart the interval.
  EXPECT_TRUE(throttle.admit(3, t0 + 1s));
  EXPECT_FALSE(throttle.admit(3, t0 + 5s)) << "progress must increase";
  // Accepted at the very time the repeated 3 was refused, so a refusal leaves the throttle's state
  // as it was.
  EXPECT_TRUE(throttle.admit(4, t0 + 5s));
}

TEST(NestingScan, CountsOnlyOutsideStrings) {
  // One object and two arrays make a depth of 3, which is not deeper than 3; the next line adds an
  // array and reaches 4. In the last one the brackets are inside a string, and the escaped quote
  // does not end it, so the depth stays 1.
  EXPECT_FALSE(nests_deeper_than(R"({"a":[[1]]})", 3));
  EXPECT_TRUE(nests_deeper_than(R"({"a":[[[1]]]})", 3));
  EXPECT_FALSE(nests_deeper_than(R"({"a":"[[[[[[\"[[["})", 1));
}

// A poll of a working task waits for its end, up to the hold, so a short call tells its end at
// the first poll; a longer one is answered as working once the hold has passed.
TEST_F(DispatcherTest, APollOfAWorkingTaskWaitsForItsEndUpToTheHold) {
  // Static because the server built on it stays in the fixture until TearDown(), which runs after
  // this function has returned; a local catalogue would be gone by then.
  static const Catalogue with_tasks(ToolHints::Off, TaskSupport::On);
  // An hour cannot run out within the 30 second waits, so an answer there must come from the
  // task's end. One millisecond runs out while the work is still held, so that answer must come
  // from the hold.
  for (const auto hold : {std::chrono::milliseconds(std::chrono::hours(1)), std::chrono::milliseconds(1)}) {
    SCOPED_TRACE(hold.count());
    TaskLimits limits;
    limits.poll_hold = hold;
    // Frees whatever the previous server may still have parked before it is destroyed; the gate is
    // closed again only once that server is gone.
    open_gate();
    server_.reset();
    {
      std::lock_guard lock(gate_mutex_);
      gate_open_ = false;
      blocked_ = 0;
    }
    server_ = std::make_unique<Server>(with_tasks, engine_, sink_, BLOCKING_THREADS, limits);
    initialize("2025-11-25");
    write_mode_ = WriteMode::Block;
    const json created =
        answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_transactions","task":{}}})");
    ASSERT_EQ(created["result"]["task"]["status"], "working") << created.dump();
    const std::string task = created["result"]["task"]["taskId"];
    // Makes sure the task's work has begun and is stuck, so the poll below cannot find it
    // finished.
    wait_until_held();
    const std::size_t before = sink_.size();
    // Fed without waiting for an answer: under the long hold none comes until the gate opens, so
    // answer() would only run into its timeout.
    ASSERT_FALSE(feed(R"({"jsonrpc":"2.0","id":2,"method":"tasks/get","params":{"taskId":")" + task + R"("}})"));
    if (hold == std::chrono::milliseconds(1)) {
      // The work is still held in the library: the poll can only say it is working.
      const auto answers = sink_.wait_for(before + 1);
      ASSERT_EQ(answers.size(), before + 1);
      EXPECT_EQ(answers.back()["result"]["status"], "working") << answers.back().dump();
      // Leaves the gate closed with the work still held; TearDown() opens it.
      continue;
    }
    write_mode_ = WriteMode::Refuse;
    // Releasing the held write ends the work as refused, which has to wake the waiting poll. The
    // check asks only that the status is no longer "working", not which final state it is.
    open_gate();
    const auto answers = sink_.wait_for(before + 1);
    ASSERT_EQ(answers.size(), before + 1);
    EXPECT_NE(answers.back()["result"]["status"], "working") << answers.back().dump();
  }
}

}  // namespace
}  // namespace brisel::mcp
