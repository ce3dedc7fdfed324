// Framing a byte stream into whole messages, however the stream is cut.
#include "client/message_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/command_codes.h"
#include "tests/harness/message_builders.h"

namespace {

// Feeds stream in the pieces that cuts (offsets, ascending) give and takes out
// every message as soon as it is whole.
std::vector<std::string> FrameInPieces(const std::string& stream, const std::vector<size_t>& cuts,
                                       MessageFramer::Result* last) {
  // One framer serves all the pieces, since the bytes of an unfinished message have to stay in it
  // from one Feed to the next.
  MessageFramer framer;
  std::vector<std::string> messages;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  // The end of the stream closes the last piece, so callers list only the inner cuts. For a
  // 10-byte stream and a cut at 4, the pieces are bytes 0 to 3 and 4 to 9.
  ends.push_back(stream.size());
  for (size_t end : ends) {
    framer.Feed(reinterpret_cast<const unsigned char*>(stream.data()) + from, end - from);
    from = end;
    Message message;
    // Takes out all that the piece completed, which may be no message or several. After the last
    // piece, last holds the answer that ended the loop, so a caller can tell a clean end from a
    // malformed stream.
    while ((*last = framer.Next(&message)) == MessageFramer::Result::kMessage)
      messages.push_back(WireBytes(message));
  }
  return messages;
}

// The three messages cover the sizes that matter: several short fields, one of them a zero byte,
// then no field at all, then 68 data bytes, the most that a message can hold.
TEST(MessageFramerTest, EverySplitOfAStreamGivesTheSameMessages) {
  const Message talk = MakeRequest(MSG_TALK, 0, {"ann", std::string(1, '\0'), "hi"});
  const Message error = MakeRequest(RES_ERROR, 0);
  const Message full = MakeRequest(RES_ECHO, 4, {std::string(68, 'x')});
  const std::string stream = WireBytes(talk) + WireBytes(error) + WireBytes(full);
  const std::vector<std::string> expected = {WireBytes(talk), WireBytes(error), WireBytes(full)};

  // Cuts at 0 and at the stream's size are included on purpose: one of the two pieces is then
  // empty, and feeding no bytes must change nothing.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("one cut at byte " + std::to_string(cut));
    MessageFramer::Result last;
    EXPECT_EQ(FrameInPieces(stream, {cut}, &last), expected);
    EXPECT_EQ(last, MessageFramer::Result::kNeedMore);
  }
  std::vector<size_t> everyByte;
  // Starts at 1 and stops short of the size because FrameInPieces adds the final end itself, which
  // makes every piece exactly one byte long.
  for (size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  MessageFramer::Result last;
  EXPECT_EQ(FrameInPieces(stream, everyByte, &last), expected) << "one byte at a time";
}

TEST(MessageFramerTest, TwoMessagesInOneReadComeOutOneByOne) {
  // The last field is empty, so a length of zero must not shift where the second message is taken
  // to begin.
  const Message first = MakeRequest(RES_FRIENDS, 9, {std::string(1, '\6'), "bob", ""});
  const Message second = MakeRequest(MSG_TALK, 0, {"cid", std::string(1, '\1'), "yo"});
  const std::string stream = WireBytes(first) + WireBytes(second);
  MessageFramer framer;
  framer.Feed(reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
  Message message;
  ASSERT_EQ(framer.Next(&message), MessageFramer::Result::kMessage);
  EXPECT_EQ(WireBytes(message), WireBytes(first));
  ASSERT_EQ(framer.Next(&message), MessageFramer::Result::kMessage);
  EXPECT_EQ(WireBytes(message), WireBytes(second));
  EXPECT_EQ(framer.Next(&message), MessageFramer::Result::kNeedMore);
  // Nothing is left over: each message took exactly its own wire length out of the buffer.
  EXPECT_EQ(framer.Buffered(), 0u);
}

TEST(MessageFramerTest, HeadersThatCannotStartAMessageStopTheStream) {
  struct Case {
    const char* name;
    int signatureByte;  // index of a signature byte to spoil, or -1
    // Stored in a single byte, so -1 goes out as 0xFF. The lengths below are written the same way.
    int count;
    std::vector<int> lengths;
  } cases[] = {
      {"spoiled signature", 3, 0, {}},      {"14 fields", -1, 14, {}},
      {"negative field count", -1, -1, {}}, {"negative length", -1, 2, {1, -1}},
      {"69 data bytes", -1, 2, {60, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message bad;
    unsigned char* bytes = bad.MutableBytes();
    // Flipping one bit makes the byte differ from the right one whatever its value is.
    if (c.signatureByte >= 0) bytes[c.signatureByte] ^= 0x20;
    bytes[Message::kFieldCountOffset] = static_cast<unsigned char>(c.count);
    for (size_t i = 0; i < c.lengths.size(); ++i)
      bytes[Message::kLengthsOffset + i] = static_cast<unsigned char>(c.lengths[i]);
    MessageFramer framer;
    // A full record is fed, so a framer that merely waited for more bytes would answer kNeedMore
    // and fail the test. The refusal must come from the header: lengths 60 and 9, for example, add
    // up to 69, one more than the 68 that fit.
    framer.Feed(bytes, Message::kRecordSize);
    Message out;
    EXPECT_EQ(framer.Next(&out), MessageFramer::Result::kMalformed);
    // A valid message behind the bad one must not revive the stream, because after a broken header
    // there is no telling where the next message starts.
    const Message good = MakeRequest(RES_ERROR, 0);
    framer.Feed(good.GetBytes(), good.GetWireLength());
    EXPECT_EQ(framer.Next(&out), MessageFramer::Result::kMalformed) << "stays unreadable";
  }
}

TEST(MessageFramerTest, AHeaderAloneWaitsForItsFields) {
  const Message echo = MakeRequest(RES_ECHO, 1, {"hello"});
  MessageFramer framer;
  framer.Feed(echo.GetBytes(), Message::kHeaderSize);
  Message out;
  EXPECT_EQ(framer.Next(&out), MessageFramer::Result::kNeedMore);
  // The 5 is the length of "hello", whose bytes follow the header directly. Only with them is the
  // message whole.
  framer.Feed(echo.GetBytes() + Message::kHeaderSize, 5);
  ASSERT_EQ(framer.Next(&out), MessageFramer::Result::kMessage);
  EXPECT_EQ(Fields(out), std::vector<std::string>{"hello"});
}

}  // namespace
