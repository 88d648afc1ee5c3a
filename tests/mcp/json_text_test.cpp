// The fast string escaper must agree byte for byte with the JSON library's own, and the spliced
// replies must be exactly the messages the library would write for the same content.
#include "mcp/json_text.h"

#include <string>

#include <gtest/gtest.h>

#include "mcp/server.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;

// The reference result: the library's own form of the string, with the quotes around it.
std::string library_literal(const std::string& text) { return dump_json(json(text)); }

TEST(StringLiteral, MatchesTheLibraryForEveryKindOfCharacter) {
  std::string every_control;
  // Covers 0x00 to 0x1f, the characters JSON does not allow unescaped in a string. The zero byte
  // comes first, so an escaper that stopped at a NUL would fail.
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "",
      "plain",
      R"({"a":"b\"c","d":"e\\f"})",
      every_control,
      "tab\there, line\nfeed, return\r, bell\x07, delete\x7f",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
      "\\\\\"\"\\",
      "ends with a quote\"",
  };
  for (const std::string& text : cases) {
    // The prefix shows that the function appends and leaves what is already in `out` alone.
    std::string out = "prefix:";
    append_string_literal(out, text);
    EXPECT_EQ(out, "prefix:" + library_literal(text)) << text;
  }
}

TEST(ToolAnswer, IsTheMessageTheLibraryWouldWrite) {
  // Mixes what could go wrong in splicing: quotes, a newline and a backslash inside cells, null, a
  // fraction, and keys given out of order at two levels.
  const json structured = {{"rows", {{"1", "I2C", "say \"hi\"\n"}, {"2", "SPI", "back\\slash"}}},
                           {"headers", {"Timestamp(ps)", "Protocol", "Description"}},
                           {"ratio", 0.5},
                           {"missing", nullptr},
                           {"nested", {{"z", 1}, {"a", {{"y", true}, {"b", false}}}}}};
  // The string id contains quotes, so the id has to be escaped as well and cannot be pasted in as
  // it is.
  for (const json& id : {json(7), json("call-\"7\"")}) {
    // The content appears twice in the message: once as an object and once serialized into the
    // `text` string, where it is escaped a second time.
    json expected = {{"id", id},
                     {"jsonrpc", "2.0"},
                     {"result",
                      {{"content", {{{"text", dump_json(structured)}, {"type", "text"}}}},
                       {"isError", false},
                       {"structuredContent", structured}}}};
    EXPECT_EQ(tool_answer(id, structured), dump_json(expected));
    // The stateless revision wraps the same content with its type and the server's identity.
    expected["result"]["resultType"] = "complete";
    // The version is a literal, so it has to be changed together with the one the server reports.
    expected["result"]["_meta"] = {
        {"io.modelcontextprotocol/serverInfo", {{"name", "brisel-mcp"}, {"version", "2.0.0"}}}};
    EXPECT_EQ(tool_answer(id, structured, Era::Stateless), dump_json(expected));
  }
}

TEST(Replies, AreTheMessagesTheLibraryWouldWrite) {
  const json result = {{"tools", {{{"name", "b"}}, {{"name", "a"}}}}, {"n", 1}};
  // One error with data and one without, to cover both shapes of the reply.
  const ProtocolError with_data{rpc_code::INVALID_REQUEST, "no \"page\"", json{{"kind", "x"}, {"retryable", false}}};
  const ProtocolError plain = plain_error(rpc_code::PARSE_ERROR, "Parse error: line 1");
  // Null is included because an error reply may have no request id to give back.
  for (const json& id : {json(3), json("id-\"3\""), json(nullptr)}) {
    SCOPED_TRACE(id.dump());
    EXPECT_EQ(result_reply(id, dump_json(result)), dump_json({{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}));
    for (const ProtocolError& error : {with_data, plain})
      EXPECT_EQ(error_reply(id, error), dump_json({{"error", error.to_json()}, {"id", id}, {"jsonrpc", "2.0"}}));
  }
  // Compared with fixed text, since the expectations above pass through dump_json and would follow
  // any change in it.
  EXPECT_EQ(error_reply(nullptr, plain), R"({"error":{"code":-32700,"message":"Parse error: line 1"},"id":null,)"
                                         R"("jsonrpc":"2.0"})");
}

TEST(TableJson, KeepsEveryCellInOrder) {
  // The empty row in the middle must come back as [] and not be skipped, or later rows would move
  // up.
  std::vector<std::vector<std::string>> rows = {{"a", "b"}, {}, {"c"}};
  EXPECT_EQ(table_json(std::move(rows)), json::parse(R"([["a","b"],[],["c"]])"));
}

}  // namespace
}  // namespace brisel::mcp
