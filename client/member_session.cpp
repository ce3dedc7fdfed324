/*
 * Carries out a member's commands over one connection to the server and turns the replies into
 * CommandReports. Connect begins with clean state and Login must follow; the other commands refuse
 * to run before it. Commands convert the member's text to the wire encoding, build a request and
 * hand it to Exchange, which waits for the reply or reports why none came. Rejected requests add
 * to one count, badRequests_, which lasts until the next Connect. What the server sends unasked is
 * gathered separately by ReadIncoming, which also learns whether presence was granted.
 */
#include "client/member_session.h"

#include <algorithm>
#include <cstddef>

#include "client/comma_list.h"
#include "client/request_builder.h"
#include "protocol/chat_echo.h"
#include "protocol/command_codes.h"
#include "protocol/feature_mask.h"
#include "protocol/kept_message.h"
#include "protocol/presence_message.h"
#include "protocol/talk_message.h"

namespace {

using Outcome = CommandReport::Outcome;

// What the client can know of a refused log-in: the server answers a wrong
// id, a wrong password and a log-in held back by its limit on failed
// log-ins from one address alike.
constexpr char kLoginRefused[] =
    "log-in refused: wrong id or password, or too many failed log-ins from this address";
// A server closes a connection unanswered when it has no seat for it or
// holds too many connections of its address.
constexpr char kClosedBeforeAnswering[] =
    "the server closed the connection before answering (full, or limiting this address)";

// "5 s", "0.5 s".
std::string Seconds(int milliseconds) {
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
  // Tenths are cut, not rounded: 1250 gives "12" and so "1.2 s". Below one second there is a
  // single digit, 500 giving "5", and the "0" has to be put before it.
  const std::string tenths = std::to_string(milliseconds / 100);
  return (tenths.size() > 1 ? tenths.substr(0, tenths.size() - 1) : "0") + "." + tenths.back() +
         " s";
}

}  // namespace

MemberSession::MemberSession(TextCodec* codec, int timeoutMs)
    : codec_(codec), timeoutMs_(timeoutMs) {}

// *online is written only when true is returned; false means nothing was heard about this friend,
// not that the friend is away. The map is keyed by ids in the local encoding, so id must be in
// that form.
bool MemberSession::KnownOnline(const std::string& id, bool* online) const {
  const auto it = presence_.find(id);
  if (it == presence_.end()) return false;
  *online = it->second;
  return true;
}

// Everything tied to the former connection is dropped before the attempt, so a failed Connect
// leaves the member logged out too. The wishes for presence and kept lines are not touched, and
// the next Login sends them again.
CommandReport MemberSession::Connect(const std::string& host, const std::string& port) {
  memberId_.clear();
  badRequests_ = 0;
  deaf_ = false;
  answered_ = false;
  presenceOn_ = false;
  presence_.clear();
  std::string error;
  if (!wire_.Connect(host, port, timeoutMs_, &error))
    return CommandReport::Fail(Outcome::kConnectionError, error);
  return CommandReport();
}

// The refusal's text opens with what, so the member sees which argument the wire encoding cannot
// hold. Callers convert before building a request, so a failure here sends nothing and uses up no
// try.
bool MemberSession::ToWire(const std::string& what, const std::string& local, std::string* wire,
                           CommandReport* refusal) {
  std::string error;
  if (codec_->ToWire(local, wire, &error)) return true;
  *refusal = CommandReport::Fail(Outcome::kUsageError, what + ": " + error);
  return false;
}

// A timeout leaves the connection and the log-in standing, while a closed or failed connection
// ends both here. On false, *failure is replaced whole: whatever a caller had already gathered in
// that report is lost, such as the earlier pages in Friends.
bool MemberSession::Exchange(Message* request, const std::string& silenceReason, Message* reply,
                             CommandReport* failure) {
  if (!wire_.IsConnected()) {
    *failure = CommandReport::Fail(Outcome::kConnectionError, "not connected to the server");
    return false;
  }
  // A request on a deaf connection would only wait out the full timeout, so it is refused at once.
  // Connect clears the flag.
  if (deaf_) {
    *failure =
        CommandReport::Fail(Outcome::kConnectionError,
                            "the server no longer listens to this connection; reconnect to go on");
    return false;
  }
  std::string error;
  switch (wire_.Exchange(request, timeoutMs_, reply, &error)) {
    case WireClient::Status::kOk:
      // Lets Login tell a connection that closed without a single answer from one that was lost
      // later.
      answered_ = true;
      return true;
    case WireClient::Status::kTimeout:
      *failure = CommandReport::Fail(
          Outcome::kConnectionError,
          "no answer from the server within " + Seconds(timeoutMs_) + " (" + silenceReason + ")");
      return false;
    case WireClient::Status::kClosed:
    case WireClient::Status::kFailed:
      wire_.Close();
      memberId_.clear();
      *failure = CommandReport::Fail(Outcome::kConnectionError, error);
      return false;
  }
  return false;
}

// Counts as well as building the text, so it must be called exactly once for each rejected
// request. The count can pass the limit, because most rejections leave the connection open;
// std::max then shows 0 instead of a negative number.
std::string MemberSession::CountBadRequest() {
  ++badRequests_;
  const int left = std::max(0, kAnsweredBadRequests - badRequests_);
  return "tries left before the server stops listening to this connection: " +
         std::to_string(left) + (left == 0 ? " (reconnect to start over)" : "");
}

CommandReport MemberSession::NeedsLogin() const {
  return CommandReport::Fail(Outcome::kUsageError,
                             "not logged in: log in first (the server answers nothing "
                             "else before a log-in)");
}

CommandReport MemberSession::Login(const std::string& id, const std::string& password) {
  if (IsLoggedIn())
    return CommandReport::Fail(Outcome::kUsageError, "already logged in as " + memberId_);
  CommandReport result;
  std::string wireId;
  if (!ToWire("the member id", id, &wireId, &result)) return result;
  // The password goes byte for byte as typed, the way tav-admin stored it.
  Message request, reply;
  const std::string bad = RequestBuilder::Auth(wireId, password, &request);
  if (!bad.empty()) return CommandReport::Fail(Outcome::kUsageError, bad);
  // RES_AUTH_FAIL closes the connection once the limit is reached, so an open one gets here with
  // its tries used up only through the default branch below, which counts without closing.
  const bool lastTry = badRequests_ >= kAnsweredBadRequests;
  if (!Exchange(&request,
                lastTry ? "a third failed log-in on this connection gets no answer and the "
                          "server stops listening; or its database is down"
                        : "the server may be full, or its database may be down",
                &reply, &result)) {
    // Silence on the last try is taken as the server having stopped listening. The connection is
    // still open then, so IsConnected() alone would let later requests through to wait for
    // nothing.
    if (lastTry && result.outcome == Outcome::kConnectionError && wire_.IsConnected()) deaf_ = true;
    // A connection closed before the server said anything on it: the
    // server had no seat for it, or was limiting this address.
    if (!answered_ && result.outcome == Outcome::kConnectionError && !wire_.IsConnected())
      result.message = kClosedBeforeAnswering;
    return result;
  }
  switch (reply.GetCommand()) {
    case RES_AUTH_OK: {
      memberId_ = id;
      // memberId_ keeps the id as typed, for messages; wireId_ keeps its wire bytes, which
      // FriendChange compares and Say measures.
      wireId_ = wireId;
      presenceOn_ = false;
      presence_.clear();
      // With no wish set, nothing is sent. The answer is not awaited here: it arrives among the
      // incoming messages as RES_FEATURES, and presenceOn_ stays false until ReadIncoming meets
      // it.
      const uint32_t wanted = (wantPresence_ ? FEATURE_PRESENCE : 0) |
                              (wantKeptEcho_ ? FEATURE_KEPT_ECHO : 0) |
                              (wantKeptLines_ ? FEATURE_KEPT_LINES : 0);
      if (wanted != 0) {
        Message ask = FeatureMask::BuildRequest(wanted);
        std::string error;
        wire_.SendOnly(&ask, &error);  // a failed send shows at the next read
      }
      return result;
    }
    case RES_AUTH_FAIL: {
      // Must run before the comparison, which has to include this failure.
      const std::string count = CountBadRequest();
      if (badRequests_ < kAnsweredBadRequests)
        return CommandReport::Fail(Outcome::kRefused, std::string(kLoginRefused) + "; " + count);
      // Another failed log-in would get no answer at all: end the
      // connection here rather than let the next try wait for nothing.
      wire_.Close();
      memberId_.clear();
      return CommandReport::Fail(Outcome::kRefused, std::string(kLoginRefused) +
                                                        "; that was the last try on this "
                                                        "connection, which is now closed "
                                                        "(reconnect to start over)");
    }
    default:
      return CommandReport::Fail(Outcome::kRefused,
                                 "the server rejected the log-in request; " + CountBadRequest());
  }
}

CommandReport MemberSession::Friends() {
  if (!IsLoggedIn()) return NeedsLogin();
  CommandReport result;
  // Page after page: each reply says whether entries are left.
  for (int first = 0;;) {
    Message request, reply;
    RequestBuilder::FriendList(first, &request);
    if (!Exchange(&request, "its database may be down", &reply, &result)) return result;
    if (reply.GetCommand() == RES_ERROR)
      return CommandReport::Fail(Outcome::kRefused,
                                 "the server rejected the request; " + CountBadRequest());
    FriendList list;
    if (!FriendList::Parse(reply, &list))
      result.message = "the friend list arrived damaged; showing the entries that could be read";
    for (FriendList::Entry entry : list.Entries()) {
      entry.id = codec_->ToLocal(entry.id);
      entry.group = codec_->ToLocal(entry.group);
      result.friends.push_back(entry);
    }
    // A damaged page ends the loop after its readable entries were taken. An empty page ends it
    // even when More() is true, since first would not move and the same request would be sent for
    // ever.
    if (!result.message.empty() || !list.More() || list.Entries().empty()) break;
    // The page's own length moves the start, so pages may differ in size: after 20 and then 15
    // entries the next request begins at 35.
    first += static_cast<int>(list.Entries().size());
    // Reached only when the server has more, so a list that ends exactly at the limit gets no
    // message. The check also bounds the loop if More() stays true, and keeps first within
    // kMaxFirstEntry.
    if (first >= kMaxFriendEntries || first > RequestBuilder::kMaxFirstEntry) {
      result.message = "showing the first " + std::to_string(first) +
                       " entries of the friend list; the server has more";
      break;
    }
  }
  return result;
}

CommandReport MemberSession::FriendChange(bool add, const std::string& friendId) {
  if (!IsLoggedIn()) return NeedsLogin();
  CommandReport result;
  std::string wireId;
  if (!ToWire("the friend id", friendId, &wireId, &result)) return result;
  Message request, reply;
  const std::string bad = add ? RequestBuilder::AddFriend(wireId, &request)
                              : RequestBuilder::DeleteFriend(wireId, &request);
  if (!bad.empty()) return CommandReport::Fail(Outcome::kUsageError, bad);
  if (!Exchange(&request, "its database may be down", &reply, &result)) return result;
  const uint32_t answer = reply.GetCommand();
  // Either success code is accepted; the wording follows what was asked, not which code came back.
  if (answer == RES_ADD_OK || answer == RES_DELETE_OK) {
    result.message = add ? friendId + " added" : friendId + " is not on your list any more";
    return result;
  }
  // The reply carries no reason, so the one cause the client can recognise itself is tested before
  // the general message. The comparison uses wire bytes, the form in which the id was sent.
  if (answer == RES_ADD_FAIL && wireId == wireId_)
    return CommandReport::Fail(Outcome::kRefused,
                               friendId + " not added: you cannot be your own friend");
  if (answer == RES_ADD_FAIL)
    return CommandReport::Fail(Outcome::kRefused, friendId +
                                                      " not added: no such member, already on "
                                                      "your list, or the database refused it");
  if (answer == RES_DELETE_FAIL)
    return CommandReport::Fail(Outcome::kRefused, friendId +
                                                      " not deleted: no such member, or the "
                                                      "database refused it");
  // The failures above are answers to a request the server understood and leave badRequests_
  // alone; only a reply of another kind uses up a try.
  return CommandReport::Fail(Outcome::kRefused,
                             "the server rejected the request; " + CountBadRequest());
}

CommandReport MemberSession::Add(const std::string& friendId) {
  return FriendChange(true, friendId);
}

CommandReport MemberSession::Delete(const std::string& friendId) {
  return FriendChange(false, friendId);
}

CommandReport MemberSession::Say(const std::vector<std::string>& recipients,
                                 const std::string& text) {
  if (!IsLoggedIn()) return NeedsLogin();
  CommandReport result;
  std::vector<std::string> wireRecipients;
  // One id that cannot be converted stops the whole line before anything is sent. The order is
  // kept, so index i means the same recipient in both vectors when the echo is matched below.
  for (const std::string& id : recipients) {
    std::string wireId;
    if (!ToWire("the recipient id " + id, id, &wireId, &result)) return result;
    wireRecipients.push_back(wireId);
  }
  std::string wireText;
  if (!ToWire("the text", text, &wireText, &result)) return result;
  Message request, reply;
  const std::string bad =
      RequestBuilder::Chat(wireRecipients, wireText, static_cast<int>(wireId_.size()), &request);
  if (!bad.empty()) return CommandReport::Fail(Outcome::kUsageError, bad);
  if (!Exchange(&request, "its database may be down", &reply, &result)) return result;
  if (reply.GetCommand() == RES_ERROR)
    return CommandReport::Fail(Outcome::kRefused,
                               "the server rejected the line; " + CountBadRequest());
  ChatEcho echo;
  if (!ChatEcho::Parse(reply, &echo)) result.message = "the server's echo arrived damaged";
  // Recipients not named in the echo were reached, each named one once;
  // unless the echo had no room to name them all.
  std::vector<std::string> unreachedWire = echo.Unreached();
  std::vector<bool> keptWire = echo.Kept();
  // Each name in the echo accounts for one recipient only: for bob, bob, cid with bob named once,
  // the first bob counts as unreached, the second bob and cid as reached.
  for (size_t i = 0; i < recipients.size(); ++i) {
    bool missed = false;
    for (size_t u = 0; u < unreachedWire.size(); ++u) {
      if (unreachedWire[u] == wireRecipients[i]) {
        // A kept recipient is entered in unreached as well, so kept is a part of that list and not
        // a fourth group.
        if (keptWire[u]) result.kept.push_back(recipients[i]);
        // Both vectors lose the same index, or the kept flags would no longer belong to their
        // names.
        unreachedWire.erase(unreachedWire.begin() + static_cast<std::ptrdiff_t>(u));
        keptWire.erase(keptWire.begin() + static_cast<std::ptrdiff_t>(u));
        missed = true;
        break;
      }
    }
    if (missed)
      result.unreached.push_back(recipients[i]);
    else if (echo.Cut())
      result.unknown.push_back(recipients[i]);
    else
      result.reached.push_back(recipients[i]);
  }
  if (!result.unreached.empty() || !result.unknown.empty()) {
    // Holds even when the line was kept for each recipient missed; result.kept and the message
    // tell the cases apart.
    result.outcome = Outcome::kRefused;
    // Unreached without the kept ones: with bob and cid unreached and cid kept, the message is
    // "not reached (not logged in): bob; kept for cid (away)".
    std::vector<std::string> lost;
    for (const std::string& id : result.unreached)
      if (std::find(result.kept.begin(), result.kept.end(), id) == result.kept.end())
        lost.push_back(id);
    result.message =
        lost.empty() ? std::string() : "not reached (not logged in): " + CommaList(lost);
    if (!result.kept.empty())
      result.message += std::string(result.message.empty() ? "" : "; ") + "kept for " +
                        CommaList(result.kept) + " (away)";
    if (!result.unknown.empty())
      result.message +=
          std::string(result.message.empty() ? "" : "; ") +
          "the server's echo was cut, not known whether reached: " + CommaList(result.unknown);
  }
  return result;
}

CommandReport MemberSession::ReadIncoming(std::vector<TalkLine>* lines) {
  CommandReport result;
  std::string error;
  // The status is acted on only after the queue is emptied, so lines that came before the
  // connection ended still reach the caller along with the failure.
  const WireClient::Status status = wire_.ReadAvailable(&error);
  Message message;
  while (wire_.PopTalk(&message)) {
    if (message.GetCommand() == RES_FEATURES) {
      presenceOn_ = (FeatureMask::Read(message) & FEATURE_PRESENCE) != 0;
      continue;
    }
    KeptMessage kept;
    if (KeptMessage::Parse(message, &kept)) {
      TalkLine line{codec_->ToLocal(kept.Sender()), codec_->ToLocal(kept.Text())};
      line.kept = true;
      line.sentAt = kept.SentAt();
      lines->push_back(line);
      continue;
    }
    PresenceMessage presence;
    if (PresenceMessage::Parse(message, &presence)) {
      const std::string id = codec_->ToLocal(presence.FriendId());
      const auto known = presence_.find(id);
      // Must be settled before presence_[id] is written, since that insert makes the friend known.
      const bool first = known == presence_.end();
      if (!first && known->second == presence.Online()) continue;
      presence_[id] = presence.Online();
      // A friend first heard of as away is recorded without a line. So away, online, online, away
      // gives two lines: the first is silent, the third is dropped above as no change.
      if (!first || presence.Online()) lines->push_back({id, "", true, presence.Online()});
      continue;
    }
    TalkMessage talk;
    // The last form tried; a message that is not a talk line either is skipped without ending the
    // loop.
    if (!TalkMessage::Parse(message, &talk)) continue;
    lines->push_back({codec_->ToLocal(talk.Sender()), codec_->ToLocal(talk.Text())});
  }
  if (status != WireClient::Status::kOk) {
    // Any status but kOk ends the log-in as well, so the member has to connect and log in again.
    wire_.Close();
    memberId_.clear();
    return CommandReport::Fail(Outcome::kConnectionError, error);
  }
  return result;
}
