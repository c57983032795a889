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
      {"nested as CLUSTER SLOTS nests",
       "*1\r\n*3\r\n:0\r\n:9\r\n*3\r\n$1\r\nh\r\n:1\r\n*0\r\n",
       {"[[integer(0),integer(9),[string(h),integer(1),[],],],]"}},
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

// A few bytes that claim more than a reply may have fail at once, saying which bound, rather than
// waiting (with the claim allocated) for bytes that never come.
TEST(ReplyReaderTest, RefusesAReplyThatClaimsTooMuch) {
  struct Claim {
    const char* name;
    std::string wire;
    const char* says;
  };
  std::string deep;
  for (int level = 0; level < 7; ++level) deep += "*1\r\n";
  const std::vector<Claim> claims = {
      {"twenty million elements", "*20000000\r\n", "20000000 elements"},
      {"huge arrays in huge arrays", "*20000000\r\n*20000000\r\n", "20000000 elements"},
      {"nested seven deep", deep, "nested"},
      {"a bulk string of 4 GB", "$4000000000\r\n", "bulk string of 4000000000 bytes"},
      {"a 4 GB bulk string as an element", "*2\r\n:1\r\n$4000000000\r\nab", "bulk string"},
      {"a status line without end", "+" + std::string(70000, 'x'), "line of more than"},
  };
  for (const Claim& claim : claims) {
    ReplyReader reader;
    Reply reply;
    ASSERT_TRUE(reader.feed(claim.wire.data(), claim.wire.size())) << claim.name;
    EXPECT_EQ(reader.next(reply), ReplyReader::Next::kProtocolError) << claim.name;
    EXPECT_NE(reader.error().find(claim.says), std::string::npos)
        << claim.name << ": " << reader.error();
  }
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
