#include "requests/dispatch.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "db/friend_store.h"
#include "db/kept_line_store.h"
#include "db/member_store.h"
#include "metrics/event_log.h"
#include "metrics/metrics.h"
#include "platform/console.h"
#include "platform/console_lines.h"
#include "protocol/chat_echo.h"
#include "protocol/command_codes.h"
#include "protocol/feature_mask.h"
#include "protocol/talk_message.h"
#include "session/login_failure_limiter.h"
#include "session/presence_watchers.h"

namespace {

constexpr int kMaxLoginFieldLength = 16;

std::atomic<uint32_t> offeredFeatures{FEATURE_PRESENCE};
std::atomic<int> keptLinesPerMember{0};
std::atomic<int> keptLineDays{7};
// When expired lines of every member were last looked for (seconds since
// 1970): once an hour at most, by the first line kept after it.
std::atomic<int64_t> lastKeptSweep{0};
constexpr int64_t kKeptSweepSeconds = 60 * 60;
constexpr int kKeptSweepLines = 10000;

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

// The fields of a chat request, each copied out once: the recipients' ids
// and bytes, then the text. ok is false when one of them is unreadable.
struct ChatFields {
  explicit ChatFields(const Message& message) : count(message.GetFieldCount()) {
    for (int i = 0; i < count; ++i) ok = message.ReadField(i, &value[i]) && ok;
  }
  // Texts and ids end at their first NUL, as the clients read them.
  const char* Bytes(int i) const { return value[i].c_str(); }
  std::string value[Message::kMaxFields];
  int count;
  bool ok = true;
};

// The sender's session: the connection's own copy when it keeps one (no
// trip through the roster), else a copy from the roster in local. Null when
// the connection has no session.
Session* FindOwnSession(SOCKET clientSocket, Roster& roster, OwnSession* own, Session& local) {
  if (own != nullptr) return own->Present() ? &own->session() : nullptr;
  return roster.FindSession(clientSocket, local) ? &local : nullptr;
}

// Answers a bad request with RES_ERROR, or stops when its strikes are spent.
int RejectRequest(Session& session, SOCKET clientSocket, Message& reply, Roster& roster) {
  if (RecordStrike(session, clientSocket, roster) == StrikeResult::kStop) return -1;
  reply.SetCommand(RES_ERROR);
  return 1;
}

int LoginBranch(const Message& request, SOCKET clientSocket, Session& session, Message& reply,
                Roster& roster) {
  const auto badLength = [&request](int i) {
    const int length = request.GetFieldLength(i);
    return length < 1 || length > kMaxLoginFieldLength;
  };
  if (session.authenticated || request.GetFieldCount() != 2 || badLength(0) || badLength(1))
    return RejectRequest(session, clientSocket, reply, roster);
  const Field id(request, 0);
  const Field password(request, 1);
  if (!id.ok || !password.ok) return RejectRequest(session, clientSocket, reply, roster);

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
    // No seat left for it: answered as a connection without a session is.
    if (!roster.LogIn(clientSocket, session)) {
      session.authenticated = 0;
      return -1;
    }
    reply.SetCommand(RES_AUTH_OK);
    return 1;
  }
  if (result == 0 || result == -1) {
    if (RecordStrike(session, clientSocket, roster) == StrikeResult::kStop) return -1;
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

int FriendListBranch(const Message& request, Session& session, Message& reply, Roster& roster) {
  if (!session.authenticated) return 0;
  reply.SetCommand(RES_FRIENDS);
  reply.SetParam(request.GetParam());
  return SendFriendList(session.id, reply, roster, FirstEntryWanted(request)) != 0 ? 1 : 0;
}

int ChangeFriendBranch(const Message& request, SOCKET clientSocket, Session& session,
                       Message& reply, Roster& roster, bool add) {
  if (!session.authenticated) return 0;
  const Field friendId(request, 0);
  if (!friendId.ok) return RejectRequest(session, clientSocket, reply, roster);
  reply.SetParam(request.GetParam());
  if (add) {
    const bool added = AddFriend(session.id, friendId.bytes) != 0;
    if (added) roster.FriendAdded(session.id, friendId.bytes);
    reply.SetCommand(added ? RES_ADD_OK : RES_ADD_FAIL);
  } else {
    const bool deleted = DeleteFriend(session.id, friendId.bytes) != 0;
    if (deleted) roster.FriendDeleted(session.id, friendId.bytes);
    reply.SetCommand(deleted ? RES_DELETE_OK : RES_DELETE_FAIL);
  }
  return 1;
}

// The additions a logged-in client asks for: those offered go on (presence
// watches the friend list as the database has it now), the others off; the
// reply says which are on. Asking again starts over: presence tells the
// whole list's state once more.
int FeaturesBranch(const Message& request, SOCKET clientSocket, Session& session, Message& reply,
                   Roster& roster) {
  const uint32_t offered = offeredFeatures.load();
  if (offered == 0 || !session.authenticated) return 0;
  uint32_t on = FeatureMask::Read(request) & offered;
  std::vector<std::string> friends;
  if ((on & FEATURE_PRESENCE) != 0 &&
      !ReadFriendIds(session.id, PresenceWatchers::kMaxFriends, friends))
    on &= ~FEATURE_PRESENCE;  // the list could not be read: presence stays off
  if ((on & FEATURE_PRESENCE) != 0)
    roster.WatchFriends(clientSocket, session.id, friends);
  else
    roster.StopWatching(clientSocket);
  // With FEATURE_KEPT_ECHO the echo of this client's lines marks the
  // recipients they were kept for from now on; with FEATURE_KEPT_LINES the
  // connection hands over the member's kept lines after the reply (it reads
  // the bit from it).
  session.features = on;
  roster.Update(clientSocket, session);
  reply = FeatureMask::BuildReply(on, request.GetParam());
  return 1;
}

// Keeps the line for a recipient logged in nowhere when kept lines are on
// and they are a member: true when it was kept. A line that pushes out the
// oldest of the member's lines is said on the event log.
bool KeepForAway(const char* recipient, const Session& sender, int senderByte, int recipientByte,
                 const char* text) {
  const int limit = keptLinesPerMember.load();
  if (limit <= 0) return false;
  KeptLine line;
  line.sender = sender.id;
  line.senderByte = senderByte;
  line.recipientByte = recipientByte;
  line.text = text;
  line.sentAt = static_cast<int64_t>(std::time(nullptr));
  int dropped = 0;
  const int days = keptLineDays.load();
  const bool kept = KeepLine(recipient, line, limit, days, line.sentAt, &dropped);
  // Lines of members who never come back expire too.
  int64_t last = lastKeptSweep.load();
  if (line.sentAt - last >= kKeptSweepSeconds &&
      lastKeptSweep.compare_exchange_strong(last, line.sentAt))
    RemoveExpiredLinesOfAll(days, line.sentAt, kKeptSweepLines);
  if (dropped > 0) {
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    eventLog.KeptLinesDropped(recipient, dropped, limit, nowMs);
  }
  return kept;
}

// Hands a MSG_TALK to each recipient (here, or on another node of the
// cluster) and keeps what the RES_ECHO reply needs in echo: the text and
// every recipient, for those nobody takes one for. A recipient logged in
// nowhere may have the line kept instead (still listed as unreached); a
// sender's client that turned FEATURE_KEPT_ECHO on sees which in the echo's
// reserved byte. Recipients on other nodes answer later (wake is set when
// the last of them has): FinishEcho writes the echo once they have.
void StartChat(const Message& request, const ChatFields& fields, const Session& sender,
               EventHandle* wake, PendingEcho& echo, Roster& roster) {
  echo.started = metrics::Clock::now();
  echo.param = request.GetParam();
  echo.senderFeatures = sender.features;
  const int count = fields.count;
  echo.text = fields.Bytes(count - 1);
  const char* text = echo.text.c_str();

  const int recipients = (count - 1) / 2;
  // The calling thread's, kept from line to line: a line allocates little
  // for them (the relay calls nothing that comes back here).
  thread_local std::vector<Roster::Recipient> line;
  line.resize(static_cast<size_t>(recipients));
  echo.recipients.resize(static_cast<size_t>(recipients));
  for (int i = 0; i < recipients; ++i) {
    const std::string& byteField = fields.value[2 * i + 1];
    PendingEcho::Recipient& listed = echo.recipients[i];
    // The first byte of the recipient byte field, 0 when it is empty.
    listed.recipientByte = byteField.empty() ? 0 : static_cast<signed char>(byteField[0]);
    listed.id = fields.Bytes(2 * i);
    line[i].id = listed.id;
    line[i].talk = TalkMessage::Build(sender.id, request.GetParam(), listed.recipientByte, text);
  }
  // All recipients at once: the other nodes answer for the whole line in
  // one wait, which the sender's next line does not wait for.
  roster.HandLine(line, wake, echo.line);
  // Who is away is known now; the other nodes only turn "not reached" into
  // "reached".
  for (int i = 0; i < recipients; ++i) {
    PendingEcho::Recipient& listed = echo.recipients[i];
    listed.kept = echo.line.handed[i] == Roster::Handover::kAway &&
                  KeepForAway(listed.id.c_str(), sender, echo.param, listed.recipientByte, text);
  }
}

int ChatBranch(const Message& request, SOCKET clientSocket, Session& session, Message& reply,
               Roster& roster, EventHandle* wake, std::unique_ptr<PendingEcho>& echo) {
  const int count = request.GetFieldCount();
  const int pairs = (count - 1) / 2;
  if (count != 2 * pairs + 1) return RejectRequest(session, clientSocket, reply, roster);
  if (!session.authenticated) return 0;
  const ChatFields fields(request);
  if (!fields.ok) return RejectRequest(session, clientSocket, reply, roster);
  // The calling thread's, kept from line to line: a line answered at once
  // (every recipient here) allocates nothing for it; one still waiting for
  // other nodes takes it along.
  thread_local PendingEcho started;
  StartChat(request, fields, session, wake, started, roster);
  if (started.Settled(OfferAnswers::Clock::now()))
    FinishEcho(started, reply);
  else
    echo = std::make_unique<PendingEcho>(std::move(started));
  return 1;
}

}  // namespace

void FinishEcho(PendingEcho& echo, Message& reply) {
  echo.line.Finish();
  reply.SetCommand(RES_ECHO);
  reply.SetParam(echo.param);

  // The recipients not reached, in request order.
  const PendingEcho::Recipient* unreached[Message::kMaxFields / 2];
  int unreachedCount = 0;
  for (size_t i = 0; i < echo.recipients.size(); ++i)
    if (echo.line.handed[i] != Roster::Handover::kReached)
      unreached[unreachedCount++] = &echo.recipients[i];
  metrics::ChatRelayed(static_cast<int>(echo.recipients.size()), unreachedCount, echo.started);

  // Every unreached recipient is listed: the echoed text is cut from its
  // end to make room. Only ids too long to list beside an empty text leave
  // the last pairs out, and the reserved byte then says so.
  int pairBytes = 0;
  for (int u = 0; u < unreachedCount; ++u)
    pairBytes += static_cast<int>(unreached[u]->id.size()) + 1;
  const int roomForEcho = Message::kDataSize - pairBytes;
  reply.AppendField(echo.text.c_str(), roomForEcho < 0 ? 0 : roomForEcho);
  bool leftOut = false;
  const bool marksKept = (echo.senderFeatures & FEATURE_KEPT_ECHO) != 0;
  for (int u = 0; u < unreachedCount; ++u) {
    if (!ChatEcho::AppendUnreached(&reply, unreached[u]->id.c_str(), unreached[u]->recipientByte)) {
      leftOut = true;
      break;
    }
    if (marksKept && unreached[u]->kept) ChatEcho::SetKept(&reply, u);
  }
  ChatEcho::SetCut(&reply, leftOut);
}

void SetOfferedFeatures(uint32_t mask) { offeredFeatures.store(mask); }

uint32_t OfferedFeatures() { return offeredFeatures.load(); }

void SetKeptLines(int lines, int days) {
  keptLinesPerMember.store(lines);
  keptLineDays.store(days);
}

int KeptLinesPerMember() { return keptLinesPerMember.load(); }

int KeptLineDays() { return keptLineDays.load(); }

StrikeResult RecordStrike(Session& session, SOCKET clientSocket, Roster& roster) {
  if (session.strikes == -4) {
    metrics::StruckOut(session.peerAddress, session.authenticated ? session.id : "");
    return StrikeResult::kStop;
  }
  const int magnitude = session.strikes < 0 ? -session.strikes : session.strikes;
  session.strikes = -(magnitude + 1);
  roster.Update(clientSocket, session);
  return StrikeResult::kAnswer;
}

int CheckRequest(const unsigned char* block, int length, SOCKET clientSocket, Message& request,
                 Roster& roster, OwnSession* own) {
  Session local;
  Session* session = FindOwnSession(clientSocket, roster, own, local);
  if (session == nullptr) {
    ConsoleWrite(console_lines::Line(console_lines::kNoSession));
    return -1;
  }
  request.Assign(block, length);
  const int count = request.GetFieldCount();  // a byte of 0x80 or more reads negative
  if (!request.IsValid() || count > Message::kMaxFields || count < 0)
    return RecordStrike(*session, clientSocket, roster) == StrikeResult::kStop ? -1 : 0;
  return 1;
}

int DispatchRequest(const Message& request, SOCKET clientSocket, Message& reply, Roster& roster,
                    OwnSession* own) {
  std::unique_ptr<PendingEcho> echo;
  const int result = StartRequest(request, clientSocket, reply, roster, own, nullptr, echo);
  if (echo != nullptr) FinishEcho(*echo, reply);
  return result;
}

int StartRequest(const Message& request, SOCKET clientSocket, Message& reply, Roster& roster,
                 OwnSession* own, EventHandle* wake, std::unique_ptr<PendingEcho>& echo) {
  Session local;
  Session* found = FindOwnSession(clientSocket, roster, own, local);
  if (found == nullptr) return 0;
  // Changes the branches make go back to the roster, and with own, stay in
  // the connection's copy.
  Session& session = *found;
  metrics::RequestCounted(request.GetCommand());
  switch (request.GetCommand()) {
    case REQ_AUTH:
      return LoginBranch(request, clientSocket, session, reply, roster);
    case REQ_INFO:
      return FriendListBranch(request, session, reply, roster);
    case REQ_ADD:
      return ChangeFriendBranch(request, clientSocket, session, reply, roster, true);
    case REQ_DELETE:
      return ChangeFriendBranch(request, clientSocket, session, reply, roster, false);
    case REQ_CHAT:
    case 0:
      return ChatBranch(request, clientSocket, session, reply, roster, wake, echo);
    case REQ_FEATURES:
      return FeaturesBranch(request, clientSocket, session, reply, roster);
    default:
      return 0;
  }
}
