#include "protocol/tav_protocol.h"

#include <chrono>
#include <cstring>
#include <string>

#include "cluster/cluster_node.h"
#include "db/friend_store.h"
#include "db/member_store.h"
#include "metrics/metrics.h"
#include "platform/console.h"
#include "platform/console_lines.h"
#include "platform/mutex_handle.h"
#include "protocol/chat_echo.h"
#include "protocol/command_codes.h"
#include "protocol/talk_message.h"
#include "session/login_failure_limiter.h"
#include "session/outbox.h"
#include "session/outbox_table.h"

namespace {

constexpr int kMaxLoginFieldLength = 16;

// A field copied out of a request; bytes reads it as a C string (up to its
// first NUL). Unreadable fields (a negative length, bytes past the record)
// leave ok false and bytes empty.
struct Field {
  Field(const Message& message, int i)
      : ok(message.ReadField(i, &value)),
        bytes(value.c_str()),
        length(static_cast<int>(value.size())) {}
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;
  std::string value;
  bool ok;
  const char* bytes;
  int length;
};

// The sender's session: the connection's own copy when it keeps one (no
// trip through sessionLock), else a copy from the table in local. Null when
// the connection has no session.
Session* FindOwnSession(SOCKET clientSocket, SessionTable& table, OwnSession* own, Session& local) {
  if (own != nullptr) return own->Present() ? &own->session() : nullptr;
  ReaderLock hold(sessionLock);
  return table.FindBySocket(clientSocket, local) < 0 ? nullptr : &local;
}

// Answers a bad request with RES_ERROR, or stops when its strikes are spent.
int RejectRequest(Session& session, SOCKET clientSocket, Message& reply, SessionTable& table) {
  if (RecordStrike(session, clientSocket, table) == StrikeResult::kStop) return -1;
  reply.SetCommand(RES_ERROR);
  return 1;
}

int LoginBranch(const Message& request, SOCKET clientSocket, Session& session, Message& reply,
                SessionTable& table) {
  const auto badLength = [&request](int i) {
    const int length = request.GetFieldLength(i);
    return length < 1 || length > kMaxLoginFieldLength;
  };
  if (session.authenticated || request.GetFieldCount() != 2 || badLength(0) || badLength(1))
    return RejectRequest(session, clientSocket, reply, table);
  const Field id(request, 0);
  const Field password(request, 1);
  if (!id.ok || !password.ok) return RejectRequest(session, clientSocket, reply, table);

  // An address that has failed too often this minute is answered as a wrong
  // password would be, after as long, without a check.
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  int result;
  if (loginFailures.Blocked(session.peerAddress, nowMs)) {
    metrics::LoginThrottled(session.peerAddress);
    SpendPasswordCheckTime(password.bytes);
    result = -1;
  } else {
    result = CheckMemberPassword(id.bytes, password.bytes);
    if (result == 0 || result == -1) loginFailures.RecordFailure(session.peerAddress, nowMs);
    if (result <= 1)
      metrics::LoginCounted(result == 1 ? metrics::Login::kOk : metrics::Login::kRefused);
  }
  if (result == 1) {
    session.authenticated = 1;
    session.SetId(id.bytes);  // the id whole, as it logged in: 1 to 16 bytes
    {
      // Announced in the same hold as the session's change, so that the
      // connection's teardown (which takes the session away in one hold)
      // announces the log-out after it, or finds nothing to announce.
      MutexLock hold(sessionLock);
      if (table.UpdateBySocket(clientSocket, session) > 0) clusterNode.AnnounceLogin(session.id);
    }
    reply.SetCommand(RES_AUTH_OK);
    return 1;
  }
  if (result == 0 || result == -1) {
    if (RecordStrike(session, clientSocket, table) == StrikeResult::kStop) return -1;
    reply.SetCommand(RES_AUTH_FAIL);
    return 1;
  }
  return 0;  // the database gave no answer
}

// The entry a friend-list request asks to start at: field 0, when it is
// 1 or 2 bytes, holds the index little-endian. A request without it (as
// clients that read one page send it) starts at the first entry.
int FirstEntryWanted(const Message& request) {
  if (request.GetFieldCount() < 1) return 0;
  const Field index(request, 0);
  if (!index.ok || index.length < 1 || index.length > 2) return 0;
  const auto byte = [&index](int i) { return static_cast<unsigned char>(index.bytes[i]); };
  return index.length == 1 ? byte(0) : byte(0) | byte(1) << 8;
}

int FriendListBranch(const Message& request, Session& session, Message& reply,
                     SessionTable& table) {
  if (!session.authenticated) return 0;
  reply.SetCommand(RES_FRIENDS);
  reply.SetParam(request.GetParam());
  return SendFriendList(session.id, reply, table, FirstEntryWanted(request)) != 0 ? 1 : 0;
}

int ChangeFriendBranch(const Message& request, SOCKET clientSocket, Session& session,
                       Message& reply, SessionTable& table, bool add) {
  if (!session.authenticated) return 0;
  const Field friendId(request, 0);
  if (!friendId.ok) return RejectRequest(session, clientSocket, reply, table);
  reply.SetParam(request.GetParam());
  if (add)
    reply.SetCommand(AddFriend(session.id, friendId.bytes) ? RES_ADD_OK : RES_ADD_FAIL);
  else
    reply.SetCommand(DeleteFriend(session.id, friendId.bytes) ? RES_DELETE_OK : RES_DELETE_FAIL);
  return 1;
}

int ChatBranch(const Message& request, SOCKET clientSocket, Session& session, Message& reply,
               SessionTable& table) {
  const int count = request.GetFieldCount();
  const int pairs = (count - 1) / 2;
  if (count != 2 * pairs + 1) return RejectRequest(session, clientSocket, reply, table);
  if (!session.authenticated) return 0;
  for (int i = 0; i < count; ++i)
    if (!Field(request, i).ok) return RejectRequest(session, clientSocket, reply, table);
  RelayChat(request, session, reply, table);
  return 1;
}

// The first byte of a recipient byte field, 0 when it is empty.
int RecipientByte(const Field& field) {
  return field.length > 0 ? static_cast<signed char>(field.bytes[0]) : 0;
}

}  // namespace

StrikeResult RecordStrike(Session& session, SOCKET clientSocket, SessionTable& table) {
  if (session.strikes == -4) {
    metrics::StruckOut(session.peerAddress, session.authenticated ? session.id : "");
    return StrikeResult::kStop;
  }
  const int magnitude = session.strikes < 0 ? -session.strikes : session.strikes;
  session.strikes = -(magnitude + 1);
  MutexLock hold(sessionLock);
  table.UpdateBySocket(clientSocket, session);
  return StrikeResult::kAnswer;
}

int CheckRequest(const unsigned char* block, int length, SOCKET clientSocket, Message& request,
                 SessionTable& table, OwnSession* own) {
  Session local;
  Session* session = FindOwnSession(clientSocket, table, own, local);
  if (session == nullptr) {
    ConsoleWrite(console_lines::Line(console_lines::kNoSession));
    return -1;
  }
  request.Assign(block, length);
  const int count = request.GetFieldCount();  // a byte of 0x80 or more reads negative
  if (!request.IsValid() || count > Message::kMaxFields || count < 0)
    return RecordStrike(*session, clientSocket, table) == StrikeResult::kStop ? -1 : 0;
  return 1;
}

int DispatchRequest(const Message& request, SOCKET clientSocket, Message& reply,
                    SessionTable& table, OwnSession* own) {
  Session local;
  Session* found = FindOwnSession(clientSocket, table, own, local);
  if (found == nullptr) return 0;
  // Changes the branches make go back to the table, and with own, stay in
  // the connection's copy.
  Session& session = *found;
  metrics::RequestCounted(request.GetCommand());
  switch (request.GetCommand()) {
    case REQ_AUTH:
      return LoginBranch(request, clientSocket, session, reply, table);
    case REQ_INFO:
      return FriendListBranch(request, session, reply, table);
    case REQ_ADD:
      return ChangeFriendBranch(request, clientSocket, session, reply, table, true);
    case REQ_DELETE:
      return ChangeFriendBranch(request, clientSocket, session, reply, table, false);
    case REQ_CHAT:
    case 0:
      return ChatBranch(request, clientSocket, session, reply, table);
    default:
      return 0;
  }
}

bool HandTalkToMember(const char* id, const Message& talk, SessionTable& table) {
  // The session found and the outbox it is handed to belong to the same
  // connection: both leave the tables in one hold of sessionLock, which
  // the outbox lets go once the connection is held open for the write.
  sessionLock.AcquireShared();
  Session recipient;
  Outbox* outbox = nullptr;
  if (table.FindById(id, recipient) > 0) outbox = outboxTable.Find(recipient.socket);
  if (outbox != nullptr) return outbox->Deliver(talk);
  sessionLock.ReleaseShared();
  return false;
}

void RelayChat(const Message& request, const Session& sender, Message& reply, SessionTable& table) {
  const metrics::Clock::time_point started = metrics::Clock::now();
  reply.SetCommand(RES_ECHO);
  reply.SetParam(request.GetParam());
  const int count = request.GetFieldCount();
  // Texts and ids end at their first NUL, as the clients read them.
  const Field text(request, count - 1);

  // The recipients not reached, in request order, for the echo.
  struct Unreached {
    int field;
    int idLength;
    int recipientByte;
  } unreached[Message::kMaxFields / 2];
  int unreachedCount = 0;

  const int recipients = (count - 1) / 2;
  for (int i = 0; i < recipients; ++i) {
    const Field id(request, 2 * i);
    const Field byteField(request, 2 * i + 1);
    const int recipientByte = RecipientByte(byteField);

    const Message talk =
        TalkMessage::Build(sender.id, request.GetParam(), recipientByte, text.bytes);

    // A recipient on another node of the cluster is offered the line there.
    if (HandTalkToMember(id.bytes, talk, table) || clusterNode.DeliverElsewhere(id.bytes, talk))
      continue;
    unreached[unreachedCount++] = {2 * i, static_cast<int>(std::strlen(id.bytes)), recipientByte};
  }
  metrics::ChatRelayed(recipients, unreachedCount, started);

  // Every unreached recipient is listed: the echoed text is cut from its
  // end to make room. Only ids too long to list beside an empty text leave
  // the last pairs out, and the reserved byte then says so.
  int pairBytes = 0;
  for (int u = 0; u < unreachedCount; ++u) pairBytes += unreached[u].idLength + 1;
  const int roomForEcho = Message::kDataSize - pairBytes;
  reply.AppendField(text.bytes, roomForEcho < 0 ? 0 : roomForEcho);
  bool leftOut = false;
  for (int u = 0; u < unreachedCount; ++u) {
    const Field id(request, unreached[u].field);
    if (!ChatEcho::AppendUnreached(&reply, id.bytes, unreached[u].recipientByte)) {
      leftOut = true;
      break;
    }
  }
  ChatEcho::SetCut(&reply, leftOut);
}
