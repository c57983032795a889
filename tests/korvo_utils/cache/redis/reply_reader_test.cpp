#include <gtest/gtest.h>

#include <korvo/cache/redis/detail/reply_reader.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::redis::detail {
namespace {

using Kind = Reply::Kind;

// A reply written out by kind, so that a mismatch shows as text.
std::string render(const Reply& reply) {
  switch (reply.kind) {
    case Kind::kNil:
      return "nil";
    case Kind::kString:
      return "string(" + reply.text + ")";
    case Kind::kStatus:
      return "status(" + reply.text + ")";
    case Kind::kError:
      return "error(" + reply.text + ")";
    case Kind::kInteger:
      return "integer(" + std::to_string(reply.integer) + ")";
    case Kind::kArray: {
      std::string out = "[";
      for (const Reply& element : reply.elements) out += render(element) + ",";
      return out + "]";
    }
  }
  return "?";
}

struct Case {
  const char* name;
  std::string_view wire;
  std::vector<std::string> expected;
};

std::vector<std::string> read_all(ReplyReader& reader, std::string_view wire, std::size_t chunk) {
  std::vector<std::string> replies;
  Reply reply;
  for (std::size_t at = 0; at < wire.size(); at += chunk) {
    EXPECT_TRUE(reader.feed(wire.data() + at, std::min(chunk, wire.size() - at)));
    for (;;) {
      const ReplyReader::Next next = reader.next(reply);
      EXPECT_NE(next, ReplyReader::Next::kProtocolError) << reader.error();
      if (next != ReplyReader::Next::kReply) break;
      replies.push_back(render(reply));
      reply = Reply{};
    }
  }
  return replies;
}

// Each case is fed whole and one byte at a time: a reply split anywhere, an array's elements
// included, comes out the same.
TEST(ReplyReaderTest, BuildsEveryKindOfReplyWhateverTheChunks) {
  using namespace std::string_view_literals;
  const std::vector<Case> cases = {
      {"status", "+OK\r\n", {"status(OK)"}},
      {"error", "-ERR wrong\r\n", {"error(ERR wrong)"}},
      {"integer", ":-42\r\n", {"integer(-42)"}},
      {"nil bulk", "$-1\r\n", {"nil"}},
      {"binary bulk", "$7\r\na\0b\r\nc!\r\n"sv, {std::string("string(a\0b\r\nc!)", 15)}},
      {"empty bulk", "$0\r\n\r\n", {"string()"}},
      {"nested array",
       "*3\r\n:1\r\n*2\r\n$1\r\nx\r\n$-1\r\n+s\r\n",
       {"[integer(1),[string(x),nil,],status(s),]"}},
      {"empty and nil arrays", "*0\r\n*-1\r\n", {"[]", "nil"}},
      {"several in a row", "+OK\r\n$2\r\nhi\r\n:7\r\n", {"status(OK)", "string(hi)", "integer(7)"}},
  };
  for (const Case& row : cases) {
    for (const std::size_t chunk : {row.wire.size(), std::size_t{1}}) {
      ReplyReader reader;
      EXPECT_EQ(read_all(reader, row.wire, chunk), row.expected) << row.name << ", chunk " << chunk;
    }
  }
}

// The connection asks for the next reply into the request at the head of the line, which is none
// (or another) while nothing has come; the reply that comes later goes where the later call says.
TEST(ReplyReaderTest, AReplyGoesWhereTheCallThatCompletesItSays) {
  ReplyReader reader;
  ASSERT_TRUE(reader.feed("+OK\r\n", 5));
  Reply first;
  ASSERT_EQ(reader.next(first), ReplyReader::Next::kReply);
  Reply nobody;
  EXPECT_EQ(reader.next(nobody), ReplyReader::Next::kNeedMore);
  ASSERT_TRUE(reader.feed("$2\r\nhi\r\n", 8));
  Reply second;
  ASSERT_EQ(reader.next(second), ReplyReader::Next::kReply);
  EXPECT_EQ(render(second), "string(hi)");
  EXPECT_EQ(render(nobody), "nil");
}

TEST(ReplyReaderTest, ReportsBytesThatAreNotTheProtocol) {
  ReplyReader reader;
  ASSERT_TRUE(reader.feed("?what\r\n", 7));
  Reply reply;
  EXPECT_EQ(reader.next(reply), ReplyReader::Next::kProtocolError);
  EXPECT_FALSE(reader.error().empty());
  reader.reset();
  ASSERT_TRUE(reader.feed("+OK\r\n", 5));
  Reply fresh;
  EXPECT_EQ(reader.next(fresh), ReplyReader::Next::kReply);
  EXPECT_EQ(render(fresh), "status(OK)");
}

}  // namespace
}  // namespace korvo::redis::detail
