// The messages built from the record: the talk message, the chat echo and
// the friend list entry, each built as the server sends it and read back as
// a client reads it.
#include <gtest/gtest.h>

#include <string>

#include "protocol/chat_echo.h"
#include "protocol/command_codes.h"
#include "protocol/friend_list.h"
#include "protocol/kept_message.h"
#include "protocol/message.h"
#include "protocol/talk_message.h"

// Builds each kind of record with the server's functions and reads it back with the matching
// Parse, which refuses a record of another kind. The fields share 68 bytes of data and 13 slots,
// and the tests press on both bounds. Text is shortened to make room, whereas ids, unreached pairs
// and friend entries go in whole or are left out. What does not fit in a field, such as a cut or a
// further page, is told by flags in the reserved byte.
TEST(TalkMessage, TheTextGivesWayToTheWholeSenderId) {
  // Longer than any record can hold. The sender and its one-byte second field come first: 68 - 3 -
  // 1 leaves 64 bytes of text, and 68 - 16 - 1 leaves 51.
  const std::string longText(80, 't');
  const struct {
    const char* what;
    std::string sender;
    std::string text;
    std::string stored;
  } cases[] = {
      {"short", "ann", "hi", "hi"},
      {"text cut for a 3-byte id", "ann", longText, std::string(64, 't')},
      {"text cut for a 16-byte id", std::string(16, 'i'), longText, std::string(51, 't')},
      {"text up to its first NUL", "ann", std::string("a\0b", 3), "a"},
      {"empty text", "ann", "", ""},
  };
  for (const auto& c : cases) {
    const Message talk = TalkMessage::Build(c.sender.c_str(), 5, 7, c.text.c_str());
    EXPECT_EQ(talk.GetCommand(), MSG_TALK) << c.what;
    EXPECT_EQ(talk.GetParam(), 7) << c.what;
    ASSERT_EQ(talk.GetFieldCount(), 3) << c.what;
    std::string senderByte;
    ASSERT_TRUE(talk.ReadField(1, &senderByte)) << c.what;
    // The second field is the raw byte 5, not the digit.
    EXPECT_EQ(senderByte, std::string(1, '\5')) << c.what;
    TalkMessage read;
    ASSERT_TRUE(TalkMessage::Parse(talk, &read)) << c.what;
    EXPECT_EQ(read.Sender(), c.sender) << c.what;
    EXPECT_EQ(read.Text(), c.stored) << c.what;
  }
  Message other;
  other.SetCommand(RES_ECHO);
  TalkMessage read;
  EXPECT_FALSE(TalkMessage::Parse(other, &read));
}

TEST(ChatEcho, UnreachedPairsGoInWholeOrNotAtAll) {
  Message echo;
  echo.SetCommand(RES_ECHO);
  echo.AppendField(std::string(50, 'x').c_str());
  EXPECT_TRUE(ChatEcho::AppendUnreached(&echo, "abcdefgh", 3));    // 9 of 18 bytes left
  EXPECT_FALSE(ChatEcho::AppendUnreached(&echo, "abcdefghi", 4));  // 10 do not fit in 9
  // The text and one pair: the refused pair left neither its id nor its byte behind.
  EXPECT_EQ(echo.GetFieldCount(), 3);
  // A refusal does not close the record: this pair needs 7 + 1 = 8 of the 9 bytes left.
  EXPECT_TRUE(ChatEcho::AppendUnreached(&echo, "abcdefg", 5));
  ChatEcho::SetCut(&echo, true);
  ChatEcho read;
  ASSERT_TRUE(ChatEcho::Parse(echo, &read));
  EXPECT_EQ(read.Text(), std::string(50, 'x'));
  EXPECT_EQ(read.Unreached(), (std::vector<std::string>{"abcdefgh", "abcdefg"}));
  EXPECT_TRUE(read.Cut());

  // No more than six pairs beside the text: 13 fields.
  Message many;
  many.SetCommand(RES_ECHO);
  // Even an empty text takes a slot, so six pairs make 1 + 6 * 2 = 13. The seventh is refused for
  // want of slots, as only 12 bytes are used.
  many.AppendField("");
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(ChatEcho::AppendUnreached(&many, "a", 1));
  EXPECT_FALSE(ChatEcho::AppendUnreached(&many, "a", 1));
  ASSERT_TRUE(ChatEcho::Parse(many, &read));
  EXPECT_EQ(read.Unreached().size(), 6u);
  EXPECT_FALSE(read.Cut());
}

// Byte 31 of an echo: bit 0 cut, bit 1 + u the line kept for the u-th
// unreached recipient listed; either is set without touching the other.
TEST(ChatEcho, KeptMarksSitBesideTheCutFlag) {
  Message echo;
  echo.SetCommand(RES_ECHO);
  echo.AppendField("hi");
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) ChatEcho::AppendUnreached(&echo, id, 0);
  ChatEcho::SetKept(&echo, 0);
  ChatEcho::SetKept(&echo, 5);
  ChatEcho::SetKept(&echo, 6);  // past the six listed: nothing
  ChatEcho::SetCut(&echo, true);
  // 0x01 is the cut flag, 0x02 is bit 1 for recipient 0 and 0x40 is bit 6 for recipient 5. A mark
  // for index 6 would have shown up as 0x80.
  EXPECT_EQ(echo.GetReservedByte(), 0x01 | 0x02 | 0x40);
  ChatEcho read;
  ASSERT_TRUE(ChatEcho::Parse(echo, &read));
  EXPECT_TRUE(read.Cut());
  EXPECT_EQ(read.Kept(), (std::vector<bool>{true, false, false, false, false, true}));
  ChatEcho::SetCut(&echo, false);
  ASSERT_TRUE(ChatEcho::Parse(echo, &read));
  EXPECT_FALSE(read.Cut());
  EXPECT_EQ(read.Kept()[0], true) << "uncutting keeps the marks";
}

TEST(KeptMessage, LayoutTimeAndTheTextGivingWay) {
  // Eight different bytes, so the comparison below shows their order: the time is stored lowest
  // byte first.
  const int64_t sent = 0x0102030405060708;
  const Message kept = KeptMessage::Build("ann", 5, 7, "hello", sent);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.GetBytes() + 12), 4),
            "\xBA\xB8\xB0\xFC");
  EXPECT_EQ(kept.GetParam(), 7);
  ASSERT_EQ(kept.GetFieldCount(), 4);
  EXPECT_EQ(kept.GetWireLength(), 32 + 3 + 1 + 5 + 8);
  // The fields lie back to back from byte 32, with no separators: 3 + 1 + 5 + 8 = 17 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.GetBytes() + 32), 17),
            std::string("ann\x05hello\x08\x07\x06\x05\x04\x03\x02\x01", 17));
  KeptMessage read;
  ASSERT_TRUE(KeptMessage::Parse(kept, &read));
  EXPECT_EQ(read.Sender(), "ann");
  EXPECT_EQ(read.Text(), "hello");
  EXPECT_EQ(read.SentAt(), sent);

  // A line that filled its record gives the time its room.
  const std::string sender(16, 's');
  // The time always keeps its 8 bytes and the sender its 16, so of the 67 bytes of text 68 - 16 -
  // 1 - 8 = 43 remain.
  ASSERT_TRUE(KeptMessage::Parse(KeptMessage::Build(sender, 0, 0, std::string(67, 't'), 1), &read));
  EXPECT_EQ(read.Sender(), sender);
  EXPECT_EQ(read.Text(), std::string(Message::kDataSize - 16 - 1 - 8, 't'));
  EXPECT_EQ(read.SentAt(), 1);
  EXPECT_FALSE(KeptMessage::Parse(TalkMessage::Build("ann", 5, 7, "hello"), &read));
}

TEST(FriendList, EntriesGoInWholeAndTheReservedByteSaysMore) {
  Message reply;
  reply.SetCommand(RES_FRIENDS);
  EXPECT_TRUE(FriendList::AppendEntry(&reply, true, "bob", "work"));
  // An id ends at its first zero byte, so this one reads back as "cid". The empty group still
  // takes a field.
  EXPECT_TRUE(FriendList::AppendEntry(&reply, false, std::string("cid\0x", 5), ""));
  // EntryFits gives the answer without touching the record, and AppendEntry must agree with it. Id
  // and group alone need 60 bytes, while the two entries already hold at least 10 of the 68.
  EXPECT_FALSE(FriendList::EntryFits(reply, std::string(50, 'i'), std::string(10, 'g')));
  EXPECT_FALSE(FriendList::AppendEntry(&reply, true, std::string(50, 'i'), std::string(10, 'g')));
  // Two entries of three fields each; the refused one added none.
  EXPECT_EQ(reply.GetFieldCount(), 6);
  FriendList::SetMore(&reply, true);

  FriendList list;
  ASSERT_TRUE(FriendList::Parse(reply, &list));
  ASSERT_EQ(list.Entries().size(), 2u);
  EXPECT_TRUE(list.Entries()[0].online);
  EXPECT_EQ(list.Entries()[0].id, "bob");
  EXPECT_EQ(list.Entries()[0].group, "work");
  EXPECT_FALSE(list.Entries()[1].online);
  EXPECT_EQ(list.Entries()[1].id, "cid");
  EXPECT_TRUE(list.More());

  // Four entries fill the 13 field slots; a fifth waits for the next page.
  Message full;
  full.SetCommand(RES_FRIENDS);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(FriendList::AppendEntry(&full, true, "a", ""));
  // Four entries use 12 slots, and the one left cannot take an entry's three fields.
  EXPECT_FALSE(FriendList::AppendEntry(&full, true, "a", ""));
  // list still holds two entries and the more flag from the first reply, so four entries and no
  // flag show that Parse replaces everything.
  ASSERT_TRUE(FriendList::Parse(full, &list));
  EXPECT_EQ(list.Entries().size(), 4u);
  EXPECT_FALSE(list.More());
}
