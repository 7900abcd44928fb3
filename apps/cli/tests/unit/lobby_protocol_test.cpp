// The lobby protocol's pure pieces: the agent-name rule, the API base, the
// Authorization value, the frames written, the debugging view of a frame
// type, the nesting and memory limits of frames read, the reply cut, the stream chunks and the
// attachment URL; and the HTTP failure phrases the proxy shows.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "lobby/protocol.hpp"
#include "lobby/replies.hpp"
#include "lobby/streaming.hpp"
#include "lobby/websocket.hpp"
#include "strict_json.hpp"

namespace quorvanta {
namespace {

// The cases pin the rule: 1 to 64 bytes, each a lowercase ASCII letter, a digit, '_' or '-', with
// a letter or digit first. A trailing '-' passes, while uppercase, '.', a space or the two UTF-8
// bytes of 'é' refuse the name.
TEST(LobbyProtocol, AgentNameRule) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"cli-proxy", true},
      {"a", true},
      {"7up", true},
      {"a_b-c", true},
      {"ends-", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"_a", false},
      {"-a", false},
      {"Agent", false},
      {"a.b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lobby::is_valid_agent_name(c.name), c.valid) << c.name;
}

TEST(LobbyProtocol, ApiBaseFromTheAgentUrl) {
  struct Case {
    std::string url, base;
  } cases[] = {
      {"wss://lobby.example/ws/agent", "https://lobby.example/api/v1"},
      {"ws://lobby.example/ws/agent", "http://lobby.example/api/v1"},
      {"ws://h:8080/lobby/ws/agent", "http://h:8080/lobby/api/v1"},
      {"wss://h/ws/agent/ws/agent", "https://h/api/v1"},
      {"wss://h/ws/agent/", "https://h/ws/agent//api/v1"},
      {"wss://h/other", "https://h/other/api/v1"},
      {"https://h/ws/agent", "https://h/api/v1"},
      {"WSS://h/ws/agent", "WSS://h/api/v1"},
      {"ws:", "ws:/api/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(lobby::lobby_api_base(c.url), c.base) << c.url;
}

// A tab and the UTF-8 bytes of é pass into the value; LF, CR, NUL, DEL and ESC make the result
// nullopt.
TEST(LobbyProtocol, AuthorizationValueRefusesControlBytes) {
  EXPECT_EQ(lobby::bearer_header_value("t.k"), "Bearer t.k");
  EXPECT_EQ(lobby::bearer_header_value("a\tb\xC3\xA9"), "Bearer a\tb\xC3\xA9");
  // The NUL case gives its length, 3, because a std::string built from a bare char pointer stops
  // at the first NUL.
  for (const std::string& bad :
       std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f", "a\x1b"}) {
    EXPECT_FALSE(lobby::bearer_header_value(bad).has_value());
  }
}

// Keys come out in alphabetical order with no spaces. A reply leaves out attachment_ids when it
// has none, while a send always writes the array, even when empty, and keeps duplicate ids in
// order.
TEST(LobbyProtocol, FramesAreCompactWithSortedKeys) {
  EXPECT_EQ(lobby::hello_frame("cli-proxy"), R"({"agent":"cli-proxy","type":"hello","version":1})");
  EXPECT_EQ(lobby::reply_frame("m1", "hi", {}),
            R"({"body":"hi","message_id":"m1","type":"reply"})");
  EXPECT_EQ(lobby::reply_frame("m1", "hi", {"a2"}),
            R"({"attachment_ids":["a2"],"body":"hi","message_id":"m1","type":"reply"})");
  EXPECT_EQ(lobby::chunk_frame("m1", "one "),
            R"({"message_id":"m1","text":"one ","type":"chunk"})");
  EXPECT_EQ(lobby::send_frame("c1", "", {}),
            R"({"attachment_ids":[],"body":"","conversation_id":"c1","type":"send"})");
  EXPECT_EQ(lobby::send_frame("c1", "x\"y", {"a", "a"}),
            R"({"attachment_ids":["a","a"],"body":"x\"y","conversation_id":"c1","type":"send"})");
}

// Fields of the wrong JSON type read as empty instead of refusing the message: the numeric body
// becomes "", the absent org_id stays "", and attachment_count counts all three entries whatever
// their type.
TEST(LobbyProtocol, InboundMessageReadsOnlyStringFields) {
  auto frame = lobby::read_frame(
      R"({"type":"message","message_id":"m","body":42,"created_by":"u","attachments":[1,"x",{}]})");
  ASSERT_TRUE(frame);
  auto message = lobby::inbound_message(*frame);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->body, "");
  EXPECT_EQ(message->created_by, "u");
  EXPECT_EQ(message->org_id, "");
  EXPECT_EQ(message->attachment_count(), 3u);
  // Only message_id must be a string: a number, a null or a missing one yields no message. Each
  // text here is valid JSON, so read_frame returns a frame to dereference.
  for (const char* text : {R"({"type":"message","message_id":42})", R"({"type":"message"})",
                           R"({"type":"message","message_id":null})"}) {
    EXPECT_FALSE(lobby::inbound_message(*lobby::read_frame(text))) << text;
  }
  EXPECT_FALSE(lobby::read_frame("plain words"));
  // The JSON reader would end the text at the NUL and read the frame before it.
  EXPECT_FALSE(lobby::read_frame(std::string_view(R"({"type":"message"})"
                                                  "\0x",
                                                  20)));
}

// A message whose attachments nest a million levels deep once overflowed the
// stack when the message was copied out of the frame; such a frame is now
// refused like text that is not JSON, and a deep but bounded one still reads.
TEST(LobbyProtocol, FramesNestedTooDeepAreRefused) {
  // The body's "[[[" sits inside a string and adds no nesting; only the attachments brackets
  // count, on top of the frame's own object.
  auto message_with = [](std::size_t levels) {
    return R"({"type":"message","message_id":"m","body":"[[[","attachments":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_FALSE(lobby::read_frame(message_with(1'000'000)));
  // 127 arrays plus the object make 128 levels, one past the limit; 126 arrays make exactly 127
  // and still read.
  EXPECT_FALSE(lobby::read_frame(message_with(127)));  // the frame itself is one level

  auto frame = lobby::read_frame(message_with(126));
  ASSERT_TRUE(frame);
  auto message = lobby::inbound_message(*frame);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->body, "[[[");
  // The outermost attachments array holds one element, the next array, so the count is 1.
  EXPECT_EQ(message->attachment_count(), 1u);
}

// The longest message the connection takes fits the frames' memory limit
// when its body is one string; a JSON frame refused for its nesting or its
// size says why, while text that is not JSON is skipped without a reason,
// however deep or large.
TEST(LobbyProtocol, FramesRefusedForTheirSizeSayWhy) {
  const std::string head = R"({"type":"message","message_id":"m","body":")";
  // The run of x's is sized so that the head, the run and the closing '"}' add up to exactly
  // MESSAGE_SIZE_LIMIT.
  const std::string largest =
      head + std::string(lobby::MESSAGE_SIZE_LIMIT - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(largest.size(), lobby::MESSAGE_SIZE_LIMIT);
  // nullopt means the estimated cost of this one-string frame stays within FRAME_MEMORY_LIMIT.
  EXPECT_EQ(strict_json::beyond_memory_limit(largest, strict_json::json_cost(largest).value,
                                             lobby::FRAME_MEMORY_LIMIT),
            std::nullopt);

  constexpr std::size_t MIB = 1024 * 1024;
  // An outer array of 20000 empty arrays: "[[]", then 19999 copies of ",[]", then "]", 60001 bytes
  // in all. Its estimated cost, about 2.1 MiB, is above the 1 MiB given below but within the 3 MiB
  // tried at the end.
  std::string tiny_values = "[[]";
  for (int i = 1; i < 20000; ++i) tiny_values += ",[]";
  tiny_values += "]";
  // 128 nested arrays, one level past the 127 allowed.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;
  } cases[] = {
      {"many tiny values", tiny_values,
       "it would need about 2.1 MiB of memory, more than the 1 MiB allowed"},
      {"nested too deep", deep, "it nests deeper than 127 levels"},
      {"tiny values cut short", tiny_values.substr(0, tiny_values.size() - 1), ""},
      {"deep but not closed", deep.substr(0, 200), ""},
  };
  // The cut-short texts are as deep or as costly as the whole ones, yet only a complete JSON text
  // gets a non-empty refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument sets the memory limit for this read, 1 MiB here.
    auto refused = lobby::read_frame(c.text, MIB);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().refusal, c.refusal);
  }
  EXPECT_TRUE(lobby::read_frame(tiny_values, 3 * MIB));
}

TEST(LobbyProtocol, FrameTypeInADebuggingView) {
  struct Case {
    std::optional<std::string> type;
    std::string shown;
  } cases[] = {
      {std::nullopt, "None"},
      {"ping", R"(Some("ping"))"},
      {"a\"b\\c", R"(Some("a\"b\\c"))"},
      {std::string("\t\r\n\0", 4), R"(Some("\t\r\n\0"))"},
      {"\x1b[2J", R"(Some("\u{1b}[2J"))"},
      {"e\xCC\x81", R"(Some("e\u{301}"))"},     // a combining mark
      {"\xE2\x80\xAE", R"(Some("\u{202e}"))"},  // a format character
      {"caf\xC3\xA9 \xE2\x82\xAC", "Some(\"caf\xC3\xA9 \xE2\x82\xAC\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(lobby::debug_optional_text(c.type), c.shown);
}

// At most 65536 bytes are kept, and a character is never split. With 65535 'a's the two-byte é
// would end at byte 65537, so it is dropped; with 65534 'a's it ends at byte 65536 and stays.
TEST(LobbyProtocol, ReplyCutKeepsWholeCharacters) {
  EXPECT_EQ(lobby::cut_utf8(std::string(70000, 'a')), std::string(65536, 'a'));
  EXPECT_EQ(lobby::cut_utf8(std::string(65536, 'a')).size(), 65536u);
  EXPECT_EQ(lobby::cut_utf8(std::string(65535, 'a') + "\xC3\xA9tail"), std::string(65535, 'a'));
  EXPECT_EQ(lobby::cut_utf8(std::string(65534, 'a') + "\xC3\xA9tail"),
            std::string(65534, 'a') + "\xC3\xA9");
  EXPECT_EQ(lobby::cut_utf8("short"), "short");
}

// Builds n one-letter pieces joined by single spaces, 2n - 1 bytes, so every piece but the last
// ends in a blank.
std::string pieces(std::size_t n) {
  std::string body;
  for (std::size_t i = 0; i < n; ++i) body += i + 1 < n ? "w " : "w";
  return body;
}

// A chunk ends after each space, and a second space becomes a chunk of its own; newline and tab do
// not split, and empty text gives no chunks.
TEST(LobbyStreaming, ChunksSplitAfterBlanksAndAtMost200) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lobby::split_stream_chunks("one two three four"),
            (V{"one ", "two ", "three ", "four"}));
  EXPECT_EQ(lobby::split_stream_chunks("a  b"), (V{"a ", " ", "b"}));
  EXPECT_EQ(lobby::split_stream_chunks("end "), (V{"end "}));
  EXPECT_EQ(lobby::split_stream_chunks("line\nbreak\ttab"), (V{"line\nbreak\ttab"}));
  EXPECT_EQ(lobby::split_stream_chunks(""), V{});

  // Past 200 pieces each chunk takes ceil(n / 200) pieces, keeping the count at 200 or fewer. 401
  // pieces go 3 to a chunk, giving 133 full chunks and a last one of 2, 134 in all; 1001 go 6 to a
  // chunk, giving 166 full chunks and a last of 5, 167 in all.
  struct Case {
    std::size_t pieces, chunks, first, last;  // pieces per chunk, first and last
  } cases[] = {
      {200, 200, 1, 1}, {201, 101, 2, 1},  {400, 200, 2, 2},
      {401, 134, 3, 2}, {1000, 200, 5, 5}, {1001, 167, 6, 5},
  };
  for (const auto& c : cases) {
    std::string body = pieces(c.pieces);
    auto chunks = lobby::split_stream_chunks(body);
    ASSERT_EQ(chunks.size(), c.chunks) << c.pieces;
    // Joining the chunks gives back the body, so no byte is lost or added.
    EXPECT_EQ(std::accumulate(chunks.begin(), chunks.end(), std::string()), body);
    // Splitting one chunk again counts its pieces, since a single chunk holds far fewer than 200.
    EXPECT_EQ(lobby::split_stream_chunks(chunks.front()).size(), c.first) << c.pieces;
    EXPECT_EQ(lobby::split_stream_chunks(chunks.back()).size(), c.last) << c.pieces;
  }
}

// The pair is the message_id and the body, and a missing body becomes empty. Another type, a
// non-string message_id or text that is not JSON gives nothing.
TEST(LobbyStreaming, OnlyReplyFramesAreStreamed) {
  EXPECT_EQ(lobby::parse_reply_frame(R"({"type":"reply","message_id":"m","body":"b"})"),
            (std::pair<std::string, std::string>{"m", "b"}));
  EXPECT_EQ(lobby::parse_reply_frame(R"({"type":"reply","message_id":"m"})"),
            (std::pair<std::string, std::string>{"m", ""}));
  EXPECT_FALSE(lobby::parse_reply_frame(R"({"type":"chunk","message_id":"m"})"));
  EXPECT_FALSE(lobby::parse_reply_frame(R"({"type":"reply","message_id":1})"));
  EXPECT_FALSE(lobby::parse_reply_frame("not json"));
}

// The id is percent-encoded as one segment: letters, digits, '-', '_' and '~' stay, while '.',
// '/', '?', '#' and space become uppercase %XX. So '..' or a slash cannot leave /attachments, and
// '?' or '#' cannot start a query or a fragment.
TEST(LobbyReplies, AttachmentIdIsOnePathSegment) {
  const std::string base = "https://h/api/v1";
  EXPECT_EQ(lobby::attachment_url(base, "a-1_b~c"), base + "/attachments/a-1_b~c");
  EXPECT_EQ(lobby::attachment_url(base, "../groups?x#y"),
            base + "/attachments/%2E%2E%2Fgroups%3Fx%23y");
  EXPECT_EQ(lobby::attachment_url(base, "a b/c"), base + "/attachments/a%20b%2Fc");
}

// When set, the fourth field replaces the standard reason phrase; the last field does not appear
// in any of these texts. Builder and Decode leave out the URL, 4xx reads as client error and 5xx
// as server error, and an empty reason takes the standard phrase or '<unknown status code>'.
TEST(HttpFailureText, NamesTheKindTheStatusAndTheUrl) {
  using http::FailureKind;
  const std::string url = "http://h/x";
  struct Case {
    http::HttpFailure failure;
    std::string text;
  } cases[] = {
      {{FailureKind::Builder, "", 0, "", "bad"}, "builder error"},
      {{FailureKind::Request, url, 0, "", "refused"}, "error sending request for url (http://h/x)"},
      {{FailureKind::Redirect, url, 0, "", ""}, "error following redirect for url (http://h/x)"},
      {{FailureKind::Body, url, 0, "", ""}, "request or response body error for url (http://h/x)"},
      {{FailureKind::Decode, url, 0, "", "x"}, "error decoding response body"},
      {{FailureKind::Status, url, 404, "", ""},
       "HTTP status client error (404 Not Found) for url (http://h/x)"},
      {{FailureKind::Status, url, 404, "Nope", ""},
       "HTTP status client error (404 Nope) for url (http://h/x)"},
      {{FailureKind::Status, url, 503, "", ""},
       "HTTP status server error (503 Service Unavailable) for url (http://h/x)"},
      {{FailureKind::Status, url, 599, "", ""},
       "HTTP status server error (599 <unknown status code>) for url (http://h/x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.text(), c.text);
  // status_with_reason on its own gives the same number-and-phrase text that the Status messages
  // contain.
  EXPECT_EQ(http::status_with_reason(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_with_reason(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace quorvanta
