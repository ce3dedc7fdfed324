// request_fuzz: received blocks go through CheckRequest and DispatchRequest
// the way one connection's processing thread runs them, against a session
// table that holds the sender and a few other members. The database calls
// are the offline ones of db_offline.cpp, so the branches that need the
// database must fail cleanly. Checked after
// every block: the reply's shape, the strike rule (2 -> -3 -> -4, a stop only
// at -4), and that the relay hands a talk message to exactly the recipients
// that have a session and an outbox, listing the others in the echo.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/event_handle.h"
#include "platform/mutex_handle.h"
#include "protocol/command_codes.h"
#include "protocol/feature_mask.h"
#include "protocol/message.h"
#include "requests/dispatch.h"
#include "session/local_roster.h"
#include "session/outbox.h"
#include "session/outbox_table.h"
#include "session/session.h"
#include "session/session_table.h"
#include "tests/fuzz/request_input.h"

namespace {

[[noreturn]] void Fail(const char* what, int line) {
  std::fprintf(stderr, "request_fuzz: check failed at line %d: %s\n", line, what);
  std::abort();
}
#define REQUIRE(condition) ((condition) ? (void)0 : Fail(#condition, __LINE__))

constexpr SOCKET kSender = 100;

struct Member {
  const char* id;
  SOCKET socket;
  int authenticated;
  bool hasOutbox;
};

// The others in the table, in order after the sender. "dan" is logged in but
// its connection has no outbox yet; 104 has connected and not logged in;
// "bobby" and the 16-byte id begin with other members' ids.
const Member kOthers[] = {
    {"bob", 101, 1, true}, {"cat", 102, 1, true},   {"dan", 103, 1, false},
    {"", 104, 0, true},    {"bobby", 105, 1, true}, {"catalogue-number", 106, 1, true},
};

// Created once, registered per input, one for each connection that has one.
Outbox outboxStorage[6];
std::map<SOCKET, Outbox*> outboxes;

std::string FieldBytes(const Message& message, int i) {
  char buffer[Message::kDataSize + 1];
  if (message.GetField(i, buffer) != 1) return std::string();
  return std::string(buffer, static_cast<size_t>(message.GetFieldLength(i)));
}

bool FieldReadable(const Message& message, int i) {
  char buffer[Message::kDataSize + 1];
  return message.GetField(i, buffer) == 1;
}

int NextStrike(int strikes) {
  const int magnitude = strikes < 0 ? -strikes : strikes;
  return -(magnitude + 1);
}

Session OwnSession(SessionTable& table, SOCKET socket) {
  Session session;
  MutexLock hold(sessionLock);
  REQUIRE(table.FindBySocket(socket, session) > 0);
  return session;
}

bool IsReplyCode(uint32_t code) {
  switch (code) {
    case RES_AUTH_OK:
    case RES_AUTH_FAIL:
    case RES_ERROR:
    case RES_FRIENDS:
    case RES_ADD_OK:
    case RES_ADD_FAIL:
    case RES_DELETE_OK:
    case RES_DELETE_FAIL:
    case RES_ECHO:
    case RES_FEATURES:
      return true;
    default:
      return false;
  }
}

// What goes on the wire must describe itself exactly: its count, its slots
// and its length agree, and every field can be read back.
void RequireWellFormed(const Message& message) {
  REQUIRE(message.IsValid());
  const int count = message.GetFieldCount();
  REQUIRE(count >= 0 && count <= Message::kMaxFields);
  int length = Message::kHeaderSize;
  for (int i = 0; i < count; ++i) {
    REQUIRE(message.GetFieldLength(i) >= 0);
    REQUIRE(FieldReadable(message, i));
    length += message.GetFieldLength(i);
  }
  REQUIRE(length <= Message::kRecordSize);
  REQUIRE(message.GetWireLength() == length);
}

// The block as CheckRequest sees it: zero-filled to 100 bytes.
bool BlockIsBad(const unsigned char* block, int length) {
  unsigned char record[Message::kRecordSize] = {};
  std::memcpy(record, block, static_cast<size_t>(length));
  if (std::memcmp(record, Message::kSignature, Message::kSignatureSize) != 0) return true;
  const int count = static_cast<signed char>(record[Message::kFieldCountOffset]);
  return count < 0 || count > Message::kMaxFields;
}

struct Model {
  std::vector<Member> members;  // table order, the sender first
  std::string senderId;
};

// The session a recipient id reaches: ids match whole, up to the first NUL;
// an empty id reaches nobody.
const Member* Reached(const Model& model, const std::string& idBytes) {
  const char* id = idBytes.c_str();
  if (id[0] == '\0') return nullptr;
  for (const Member& member : model.members)
    if (std::strcmp(member.id, id) == 0) return &member;
  return nullptr;
}

// A text field as clients read it: up to its first NUL.
std::string Text(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }

void RequireRelay(const Model& model, const Message& request, const Message& reply) {
  const int count = request.GetFieldCount();
  const std::string text = Text(FieldBytes(request, count - 1));
  REQUIRE(reply.GetParam() == request.GetParam());
  REQUIRE(reply.GetFieldCount() % 2 == 1);
  const std::string echoed = FieldBytes(reply, 0);
  REQUIRE(text.compare(0, echoed.size(), echoed) == 0);

  std::map<SOCKET, std::vector<int>> expected;
  std::vector<std::pair<std::string, int>> unreached;
  for (int i = 0; i < (count - 1) / 2; ++i) {
    const std::string id = Text(FieldBytes(request, 2 * i));
    const std::string byteField = FieldBytes(request, 2 * i + 1);
    const int recipientByte = byteField.empty() ? 0 : static_cast<signed char>(byteField[0]);
    const Member* member = Reached(model, id);
    if (member != nullptr && member->hasOutbox)
      expected[member->socket].push_back(recipientByte);
    else
      unreached.emplace_back(id, recipientByte);
  }

  // Each talk message went to its recipient's outbox, in request order.
  for (const auto& entry : outboxes) {
    const std::vector<int>& bytes = expected[entry.first];
    size_t got = 0;
    Message talk;
    while (entry.second->Pop(talk)) {
      REQUIRE(got < bytes.size());
      RequireWellFormed(talk);
      REQUIRE(talk.GetCommand() == MSG_TALK);
      REQUIRE(talk.GetParam() == bytes[got]);
      REQUIRE(talk.GetFieldCount() == 3);
      REQUIRE(FieldBytes(talk, 0) == model.senderId);
      REQUIRE(talk.GetFieldLength(1) == 1);
      REQUIRE(static_cast<signed char>(FieldBytes(talk, 1)[0]) == request.GetParam());
      const std::string carried = FieldBytes(talk, 2);
      REQUIRE(text.compare(0, carried.size(), carried) == 0);
      if (model.senderId.size() + 1 + text.size() <= Message::kDataSize) REQUIRE(carried == text);
      ++got;
    }
    REQUIRE(got == bytes.size());
  }

  // The echo lists every unreached recipient as a whole pair, in request
  // order, its text cut to make room. Only beside an empty text may the last
  // pairs be left out, and the reserved byte then says so.
  const size_t listed = static_cast<size_t>(reply.GetFieldCount() - 1) / 2;
  REQUIRE(listed <= unreached.size());
  REQUIRE(reply.GetReservedByte() == (listed < unreached.size() ? 1 : 0));
  if (listed < unreached.size()) REQUIRE(echoed.empty());
  size_t pairBytes = 0;
  for (const auto& pair : unreached) pairBytes += pair.first.size() + 1;
  if (pairBytes + text.size() <= Message::kDataSize) REQUIRE(echoed == text);
  for (size_t p = 0; p < listed; ++p) {
    const int f = 1 + 2 * static_cast<int>(p);
    REQUIRE(FieldBytes(reply, f) == unreached[p].first);
    REQUIRE(reply.GetFieldLength(f + 1) == 1);
    REQUIRE(static_cast<signed char>(FieldBytes(reply, f + 1)[0]) == unreached[p].second);
  }
}

void RequireOthersUnchanged(const Model& model, SessionTable& table) {
  MutexLock hold(sessionLock);
  REQUIRE(table.Count() == static_cast<int>(model.members.size()));
  for (size_t i = 1; i < model.members.size(); ++i) {
    const Member& member = model.members[i];
    Session session;
    REQUIRE(table.FindBySocket(member.socket, session) > 0);
    REQUIRE(std::strcmp(session.id, member.id) == 0);
    REQUIRE(session.authenticated == member.authenticated);
    REQUIRE(session.strikes == 2);
  }
}

void RequireOutboxesEmpty() {
  Message talk;
  for (const auto& entry : outboxes) REQUIRE(!entry.second->Pop(talk));
}

// One block through the check and the dispatcher; false once the
// connection's processing would stop.
bool ProcessBlock(const Model& model, SessionTable& table, const unsigned char* block, int length) {
  LocalRoster roster(table, outboxTable, nullptr);
  const Session before = OwnSession(table, kSender);
  Message request;
  const int checked = CheckRequest(block, length, kSender, request, roster);
  const Session afterCheck = OwnSession(table, kSender);
  RequireOthersUnchanged(model, table);
  REQUIRE(afterCheck.authenticated == before.authenticated);
  REQUIRE(std::strcmp(afterCheck.id, before.id) == 0);

  // The request is the block as it lies, zero-filled behind it.
  for (int i = 0; i < Message::kRecordSize; ++i)
    REQUIRE(request.GetBytes()[i] == (i < length ? block[i] : 0));

  if (BlockIsBad(block, length)) {
    if (before.strikes == -4) {
      REQUIRE(checked == -1);
      REQUIRE(afterCheck.strikes == -4);
      return false;
    }
    REQUIRE(checked == 0);
    REQUIRE(afterCheck.strikes == NextStrike(before.strikes));
    return true;  // answered with a bare RES_ERROR
  }
  REQUIRE(checked == 1);
  REQUIRE(afterCheck.strikes == before.strikes);

  Message reply;
  const int dispatched = DispatchRequest(request, kSender, reply, roster);
  const Session after = OwnSession(table, kSender);
  RequireOthersUnchanged(model, table);
  REQUIRE(dispatched >= -1 && dispatched <= 1);
  REQUIRE(after.authenticated == before.authenticated);  // no database: no log-in
  REQUIRE(std::strcmp(after.id, before.id) == 0);
  if (dispatched == -1) {
    REQUIRE(afterCheck.strikes == -4 && after.strikes == -4);
    RequireOutboxesEmpty();
    return false;
  }
  const bool struck = after.strikes != afterCheck.strikes;
  if (struck) REQUIRE(after.strikes == NextStrike(afterCheck.strikes));
  if (dispatched == 1) {
    RequireWellFormed(reply);
    REQUIRE(IsReplyCode(reply.GetCommand()));
    REQUIRE(struck == (reply.GetCommand() == RES_ERROR));
  } else {
    REQUIRE(!struck);
  }

  const bool loggedIn = before.authenticated != 0;
  const int count = request.GetFieldCount();
  const uint32_t command = request.GetCommand();
  switch (command) {
    case REQ_AUTH:
      // The database never answers, so a log-in is rejected or unanswered.
      if (dispatched == 1) REQUIRE(reply.GetCommand() == RES_ERROR);
      break;
    case REQ_INFO:
      REQUIRE(dispatched == 0);
      break;
    case REQ_ADD:
    case REQ_DELETE:
      if (!loggedIn) {
        REQUIRE(dispatched == 0);
      } else {
        REQUIRE(dispatched == 1);
        const uint32_t failed = command == REQ_ADD ? RES_ADD_FAIL : RES_DELETE_FAIL;
        REQUIRE(reply.GetCommand() == failed || reply.GetCommand() == RES_ERROR);
      }
      break;
    case REQ_FEATURES:
      // Presence cannot read the friend list here: the reply says it is off.
      if (!loggedIn) {
        REQUIRE(dispatched == 0);
      } else {
        REQUIRE(dispatched == 1 && reply.GetCommand() == RES_FEATURES);
        REQUIRE(reply.GetParam() == request.GetParam());
        REQUIRE(FeatureMask::Read(reply) == 0);
      }
      break;
    case REQ_CHAT:
    case 0:
      if (count % 2 == 0) {
        REQUIRE(dispatched == 1 && reply.GetCommand() == RES_ERROR);
      } else if (!loggedIn) {
        REQUIRE(dispatched == 0);
      } else {
        REQUIRE(dispatched == 1);
        if (reply.GetCommand() == RES_ECHO)
          RequireRelay(model, request, reply);
        else
          REQUIRE(reply.GetCommand() == RES_ERROR);
      }
      break;
    default:
      REQUIRE(dispatched == 0);
      break;
  }
  RequireOutboxesEmpty();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  REQUIRE(sessionLock.Create());

  static EventHandle wake;
  REQUIRE(wake.Create(true, true));
  std::vector<SOCKET> sockets{kSender};
  for (const Member& member : kOthers)
    if (member.hasOutbox) sockets.push_back(member.socket);
  REQUIRE(sockets.size() <= sizeof outboxStorage / sizeof outboxStorage[0]);
  for (size_t i = 0; i < sockets.size(); ++i) {
    REQUIRE(outboxStorage[i].Create(&wake));
    outboxes[sockets[i]] = &outboxStorage[i];
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  Model model;
  // Sender ids of 0, 1, 3 and 16 bytes.
  const size_t senderLengths[] = {0, 1, 3, 16};
  model.senderId =
      RequestInput::LoggedIn(flags)
          ? std::string("abcdefghijklmnop", senderLengths[RequestInput::IdLength(flags)])
          : std::string();

  SessionTable table;
  {
    Session sender;
    sender.socket = kSender;
    sender.authenticated = RequestInput::LoggedIn(flags) ? 1 : 0;
    REQUIRE(sender.SetId(model.senderId.c_str()) == 1);
    MutexLock hold(sessionLock);
    REQUIRE(table.Add(sender) == 1);
    for (const Member& member : kOthers) {
      Session session;
      session.socket = member.socket;
      session.authenticated = member.authenticated;
      REQUIRE(session.SetId(member.id) == 1);
      REQUIRE(table.Add(session) == 1);
    }
    for (const auto& entry : outboxes) outboxTable.Register(entry.first, entry.second);
  }
  model.members.push_back(
      {model.senderId.c_str(), kSender, RequestInput::LoggedIn(flags) ? 1 : 0, true});
  for (const Member& member : kOthers) model.members.push_back(member);

  size_t at = 1;
  for (int blocks = 0; blocks < RequestInput::kMaxBlocks && at < size; ++blocks) {
    size_t length = 1 + data[at] % RequestInput::kMaxBlockSize;
    ++at;
    if (at >= size) break;
    if (length > size - at) length = size - at;
    // An exact-size copy, so reading past the received bytes is caught.
    std::vector<unsigned char> block(data + at, data + at + length);
    at += length;
    if (!ProcessBlock(model, table, block.data(), static_cast<int>(length))) break;
  }

  {
    MutexLock hold(sessionLock);
    for (const auto& entry : outboxes) outboxTable.Unregister(entry.first);
  }
  Message talk;
  for (const auto& entry : outboxes)
    while (entry.second->Pop(talk)) {
    }
  return 0;
}
