// Requests as the server reads them, and what is refused before sending.
#include "client/request_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/command_codes.h"
#include "tests/harness/message_builders.h"

namespace {

// The builder calls stand inside the table, so they run while it is being filled, and each row
// keeps its refusal beside the fields expected. A friend list from entry 0 carries no field, entry
// 5 is one byte, and entry 300, which is 0x012C, is two bytes with the low one first: 2C 01.
TEST(RequestBuilderTest, RequestsCarryTheFieldsTheServerReads) {
  struct Case {
    const char* name;
    std::string refusal;
    uint32_t command;
    std::vector<std::string> fields;
  };
  // Each row needs a message of its own, because all the requests are built before the first one
  // is checked.
  Message m[7];
  const Case cases[] = {
      {"log-in", RequestBuilder::Auth("ann", "pw", &m[0]), REQ_AUTH, {"ann", "pw"}},
      {"friend list", RequestBuilder::FriendList(0, &m[1]), REQ_INFO, {}},
      {"friend list from entry 5", RequestBuilder::FriendList(5, &m[5]), REQ_INFO, {"\x05"}},
      {"friend list from entry 300",
       RequestBuilder::FriendList(300, &m[6]),
       REQ_INFO,
       {"\x2c\x01"}},
      {"add", RequestBuilder::AddFriend("bob", &m[2]), REQ_ADD, {"bob"}},
      {"delete", RequestBuilder::DeleteFriend("bob", &m[3]), REQ_DELETE, {"bob"}},
      {"chat to two",
       RequestBuilder::Chat({"bob", "cid"}, "hi", 3, &m[4]),
       REQ_CHAT,
       {"bob", std::string(1, '\0'), "cid", std::string(1, '\0'), "hi"}},
  };
  // Maps a row to the message it filled, since the rows are not in index order: row 2, the list
  // from entry 5, wrote m[5]. A new row needs an entry here, a larger m and a higher loop limit.
  const int message[] = {0, 1, 5, 6, 2, 3, 4};
  for (int i = 0; i < 7; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.refusal, "");
    EXPECT_EQ(CommandName(m[message[i]].GetCommand()), CommandName(c.command));
    EXPECT_EQ(Fields(m[message[i]]), c.fields);
  }
}

// A message holds 68 data bytes, and each recipient takes its id plus one byte. Two 16-byte ids
// use 34 and leave 34 for text. The number passed to Chat is the sender's length, because the text
// also travels on beside the sender and one byte: 68 - 16 - 1 leaves 51, and 68 - 3 - 1 leaves 64.
// Six recipients make 13 fields with the text, while a message of 14 is malformed.
TEST(RequestBuilderTest, WhatTheServerWouldRefuseOrCutIsRefusedHere) {
  const std::string id16(16, 'i'), id17(17, 'i');
  // Shared by all the rows and overwritten by them, so only the refusals can be checked here, not
  // what was built.
  Message request;
  struct Case {
    const char* name;
    std::string refusal;
    const char* holds;  // nullptr: accepted
  } cases[] = {
      {"16-byte id", RequestBuilder::Auth(id16, "pw", &request), nullptr},
      {"17-byte id", RequestBuilder::Auth(id17, "pw", &request), "17 bytes"},
      {"empty id", RequestBuilder::Auth("", "pw", &request), "empty"},
      {"17-byte password", RequestBuilder::Auth("ann", id17, &request), "17 bytes"},
      {"empty password", RequestBuilder::Auth("ann", "", &request), "empty"},
      {"17-byte friend", RequestBuilder::AddFriend(id17, &request), "at most 16"},
      {"17-byte friend to delete", RequestBuilder::DeleteFriend(id17, &request), "at most 16"},
      {"17-byte recipient", RequestBuilder::Chat({id17}, "hi", 3, &request), "at most 16"},
      {"six recipients", RequestBuilder::Chat({"a", "b", "c", "d", "e", "f"}, "hi", 3, &request),
       nullptr},
      {"seven recipients",
       RequestBuilder::Chat({"a", "b", "c", "d", "e", "f", "g"}, "hi", 3, &request),
       "7 recipients"},
      {"no recipient", RequestBuilder::Chat({}, "hi", 3, &request), "no recipient"},
      {"empty text", RequestBuilder::Chat({"bob"}, "", 3, &request), "empty"},
      {"64-byte text", RequestBuilder::Chat({"bob"}, std::string(64, 't'), 3, &request), nullptr},
      {"65-byte text", RequestBuilder::Chat({"bob"}, std::string(65, 't'), 3, &request),
       "65 bytes on the wire; at most 64"},
      {"51 bytes beside a 16-byte sender",
       RequestBuilder::Chat({"bob"}, std::string(51, 't'), 16, &request), nullptr},
      {"52 bytes beside a 16-byte sender",
       RequestBuilder::Chat({"bob"}, std::string(52, 't'), 16, &request), "at most 51"},
      {"friend list past two bytes", RequestBuilder::FriendList(0x10000, &request), "entry 65536"},
      {"text beside long ids",
       RequestBuilder::Chat({id16, id16}, std::string(35, 't'), 3, &request),
       "at most 34 fit in one message with these recipients"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string is the builder's way of saying that the request was accepted.
    if (c.holds == nullptr)
      EXPECT_EQ(c.refusal, "");
    else
      EXPECT_NE(c.refusal.find(c.holds), std::string::npos) << c.refusal;
  }
}

}  // namespace
