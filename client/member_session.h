// MemberSession: a member's side of one connection: logs in, lists, adds and
// deletes friends, says lines, and hands over the talk lines that arrive, all
// in the local encoding. Knows what the server answers with silence (requests
// before log-in, a database failure) and counts the bad requests this
// connection has made, since the server stops listening after the third.
// Owns its WireClient; borrows the codec. One thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/command_report.h"
#include "client/text_codec.h"
#include "client/wire_client.h"

class MemberSession {
 public:
  // A line that came in: a talk line, or (presence) a friend who came
  // (online) or went away; sender is then the friend's id and text empty.
  // A line kept for this member while away has kept set and the time it
  // was sent (seconds since 1970 UTC).
  struct TalkLine {
    std::string sender;
    std::string text;
    bool presence = false;
    bool online = false;
    bool kept = false;
    int64_t sentAt = 0;
  };

  // Bad requests the server answers on one connection; the next one gets
  // no answer and the server stops listening.
  static constexpr int kAnsweredBadRequests = 2;
  // Friends fetches pages until the list ends or this many entries came, in
  // case the list changes between pages.
  static constexpr int kMaxFriendEntries = 1000;

  MemberSession(TextCodec* codec, int timeoutMs);

  CommandReport Connect(const std::string& host, const std::string& port);
  bool IsConnected() const { return wire_.IsConnected(); }
  const std::string& LoggedInAs() const { return memberId_; }
  bool IsLoggedIn() const { return !memberId_.empty(); }
  // False once the server has stopped listening to this connection.
  bool IsHeard() const { return wire_.IsConnected() && !deaf_; }
  // For poll(); -1 when not connected.
  SOCKET Descriptor() const { return wire_.Descriptor(); }
  // TLS on every connection from now on (see WireClient::UseTls).
  void UseTls(const std::string& caFile) { wire_.UseTls(caFile); }

  // With want, every log-in from now on asks the server for presence
  // (REQ_FEATURES) without waiting for its answer: a server that offers it
  // then tells of friends coming and going (ReadIncoming); one that does
  // not answers nothing, and nothing changes.
  void WantPresence(bool want) { wantPresence_ = want; }
  // With echo, every log-in from now on asks the server to say which
  // recipients of a line it kept the line for (Say reports them); with
  // lines, to hand over the lines kept for this member while away, which
  // then come in as talk lines (ReadIncoming). Asked with presence, in the
  // same request.
  void WantKept(bool echo, bool lines) {
    wantKeptEcho_ = echo;
    wantKeptLines_ = lines;
  }
  // Whether the server said presence is on for this connection.
  bool HasPresence() const { return presenceOn_; }
  // The friends' states as presence last told them (local ids).
  bool KnownOnline(const std::string& id, bool* online) const;

  CommandReport Login(const std::string& id, const std::string& password);
  CommandReport Friends();
  CommandReport Add(const std::string& friendId);
  CommandReport Delete(const std::string& friendId);
  CommandReport Say(const std::vector<std::string>& recipients, const std::string& text);

  // Reads what has arrived without waiting and moves the talk lines queued so
  // far into *lines, in the order they came, with the presence changes among
  // them: a friend's first state after asking only when online (the whole
  // list's state comes at once), later ones whenever told. kConnectionError
  // once the connection is gone.
  CommandReport ReadIncoming(std::vector<TalkLine>* lines);

 private:
  // Converts text to the wire; names what in the refusal.
  bool ToWire(const std::string& what, const std::string& local, std::string* wire,
              CommandReport* refusal);
  // Sends the request; on anything but a reply fills *failure, which says
  // "no answer ... (why)" with silenceReason on a time-out.
  bool Exchange(Message* request, const std::string& silenceReason, Message* reply,
                CommandReport* failure);
  // A RES_ERROR or RES_AUTH_FAIL: counts it and says how many remain.
  std::string CountBadRequest();
  CommandReport FriendChange(bool add, const std::string& friendId);
  CommandReport NeedsLogin() const;

  TextCodec* codec_;
  int timeoutMs_;
  WireClient wire_;
  std::string memberId_;  // local encoding; empty until logged in
  std::string wireId_;    // the same id as sent
  int badRequests_ = 0;
  bool wantPresence_ = false;
  bool wantKeptEcho_ = false;
  bool wantKeptLines_ = false;
  bool presenceOn_ = false;
  std::map<std::string, bool> presence_;  // local id -> online, as last told
  bool deaf_ = false;                     // the server no longer listens to this connection
  bool answered_ = false;                 // the server has answered a request on this connection
};
