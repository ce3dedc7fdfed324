#include "cluster/cluster_node.h"

#include <nats/nats.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "cluster/hex_id.h"

ClusterNode clusterNode;

namespace {

// A snapshot goes out in parts of about this many payload bytes, well under
// NATS's smallest usual maximum payload.
constexpr size_t kSnapshotPartBytes = 32 * 1024;
// A talk request older than the sender's wait less this (for the answer's
// way back) is refused: the sender may already have reported it unreached.
constexpr int64_t kAnswerMarginMs = 100;
// How soon an out-of-sync node is asked again for its snapshot.
constexpr std::chrono::milliseconds kSyncRetry{1000};
// How long Stop waits for the library's last callbacks of a closed link.
constexpr std::chrono::seconds kQuietBound{5};
// How soon a link the library gave up on is opened again.
constexpr std::chrono::milliseconds kLinkRetry{2000};
// The library's last callbacks of a link: its closing and the ends of its
// three subscriptions.
constexpr int kCallbackEnds = 4;

int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ParseSigned(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0') return false;
  out = value;
  return true;
}

bool IsSubjectToken(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string RandomKey() {
  std::random_device device;
  std::string key;
  for (int i = 0; i < 8; ++i) key += static_cast<char>(device() & 0xff);
  return HexEncode(key);
}

// The comma-separated URLs, each without the spaces around it; empty ones
// are left out.
std::vector<std::string> SplitUrls(const std::string& urls) {
  std::vector<std::string> list;
  std::istringstream text(urls);
  std::string url;
  while (std::getline(text, url, ',')) {
    const size_t first = url.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    list.push_back(url.substr(first, url.find_last_not_of(" \t") - first + 1));
  }
  return list;
}

// The URLs without any user:password@ part, for messages.
std::string UrlsWithoutCredentials(const std::string& urls) {
  std::string shown;
  std::istringstream list(urls);
  std::string url;
  while (std::getline(list, url, ',')) {
    const size_t scheme = url.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t at = url.find('@', hostStart);
    const size_t slash = url.find('/', hostStart);
    if (at != std::string::npos && (slash == std::string::npos || at < slash))
      url = url.substr(0, hostStart) + url.substr(at + 1);
    if (!shown.empty()) shown += ",";
    shown += url;
  }
  return shown;
}

// Splits a subject's tail at its dots.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::istringstream parts(text);
  std::string token;
  while (std::getline(parts, token, '.')) tokens.push_back(token);
  return tokens;
}

bool ParseNumber(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (*end != '\0') return false;
  out = value;
  return true;
}

void LinkUp(natsConnection*, void* closure) { static_cast<ClusterNode*>(closure)->OnConnected(); }

void LinkDown(natsConnection*, void* closure) {
  static_cast<ClusterNode*>(closure)->OnDisconnected();
}

void LinkClosed(natsConnection*, void* closure) {
  static_cast<ClusterNode*>(closure)->OnCallbacksEnded();
}

void SubscriptionEnded(void* closure) { static_cast<ClusterNode*>(closure)->OnCallbacksEnded(); }

void PresenceArrived(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<ClusterNode*>(closure)->OnPresence(msg);
}

void TalkArrived(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<ClusterNode*>(closure)->OnTalk(nc, msg);
}

void AnswerArrived(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<ClusterNode*>(closure)->OnAnswer(msg);
}

}  // namespace

ClusterNode::~ClusterNode() {
  if (enabled_) Stop();
}

bool ClusterNode::Start(const ClusterSettings& settings, TalkHandler handler, std::string& error) {
  if (!IsSubjectToken(settings.name)) {
    error = "cluster_name must be letters, digits, - and _ only";
    return false;
  }
  if (!settings.password.empty() && !settings.token.empty()) {
    error = "give cluster_password or cluster_token, not both";
    return false;
  }
  if (!settings.password.empty() && settings.user.empty()) {
    error = "cluster_password needs cluster_user";
    return false;
  }
  settings_ = settings;
  handler_ = handler;
  prefix_ = "tav." + settings.name;
  self_ = RandomKey();
  shownUrl_ = UrlsWithoutCredentials(settings.url);
  if (!lock_.Create()) {
    error = "cannot create the cluster lock";
    return false;
  }
  {
    MutexLock hold(lock_);
    remote_.TrackChanges(presenceHandler_ != nullptr);
  }
  if (!wake_.Create(false, false) || !quiet_.Create(false, false)) {
    error = "cannot create the cluster event";
    return false;
  }

  natsOptions* options = nullptr;
  natsStatus s = natsOptions_Create(&options);
  // One URL or several of one NATS cluster, comma-separated as NATS clients
  // take them: the library picks one and moves to another when it fails.
  const std::vector<std::string> urls = SplitUrls(settings.url);
  std::vector<const char*> servers;
  for (const std::string& url : urls) servers.push_back(url.c_str());
  if (s == NATS_OK && servers.empty()) s = NATS_INVALID_ARG;
  if (s == NATS_OK)
    s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(options, ("tav-server " + settings.node).c_str());
  if (s == NATS_OK && !settings.user.empty())
    s = natsOptions_SetUserInfo(options, settings.user.c_str(), settings.password.c_str());
  if (s == NATS_OK && !settings.token.empty())
    s = natsOptions_SetToken(options, settings.token.c_str());
  // Retried for ever, twice a second; a dead link is noticed within about
  // two pings.
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(options, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, 500);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(options, 1000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, 2);
  if (s == NATS_OK) s = natsOptions_SetTimeout(options, 2000);
  // A delivery's answer is awaited by a sender: it goes out at once rather
  // than with the library's next flush.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(options, true);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(options, true, LinkUp, this);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, LinkDown, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options, LinkUp, this);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(options, LinkClosed, this);
  if (s != NATS_OK) {
    natsOptions_Destroy(options);
    error = std::string("NATS options: ") + natsStatus_GetText(s);
    return false;
  }
  options_ = options;
  enabled_ = true;
  std::string reason;
  const int opened = OpenLink(reason);
  if (!thread_.Start(RunThread, this, false)) {
    // As std::thread did: a process that cannot make this one thread ends.
    std::fprintf(stderr, "cannot start the cluster thread: %s\n", std::strerror(errno));
    std::abort();
  }
  if (opened == NATS_OK) {
    OnConnected();
  } else {
    // The library's reason (refused, no route, authorization...) names no
    // credentials.
    std::fprintf(stderr,
                 "cluster: NATS at %s is not reachable (%s); serving this node's members alone "
                 "and joining cluster %s when it is\n",
                 shownUrl_.c_str(), reason.empty() ? "no answer" : reason.c_str(),
                 settings_.name.c_str());
  }
  return true;
}

int ClusterNode::OpenLink(std::string& reason) {
  natsConnection* conn = nullptr;
  natsStatus s = natsConnection_Connect(&conn, options_);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    const char* text = nats_GetLastError(nullptr);
    reason = text != nullptr && text[0] != '\0' ? text : natsStatus_GetText(s);
    return s;
  }
  if (s == NATS_NOT_YET_CONNECTED) {
    const char* text = nullptr;
    natsConnection_GetLastError(conn, &text);
    reason = text != nullptr ? text : "";
  }
  natsSubscription* presence = nullptr;
  natsSubscription* talk = nullptr;
  natsSubscription* answers = nullptr;
  // The answers to this node's offers come to one inbox of its own for the
  // link's life: "<inbox>.<line's ticket>.<recipient's index>".
  std::string replyHead;
  natsInbox* inbox = nullptr;
  natsStatus sub = natsInbox_Create(&inbox);
  if (sub == NATS_OK) {
    replyHead = std::string(inbox) + ".";
    natsInbox_Destroy(inbox);
    sub = natsConnection_Subscribe(&presence, conn, (prefix_ + ".presence.>").c_str(),
                                   PresenceArrived, this);
  }
  if (sub == NATS_OK)
    sub = natsConnection_Subscribe(&talk, conn, (prefix_ + ".talk." + self_ + ".*").c_str(),
                                   TalkArrived, this);
  if (sub == NATS_OK)
    sub =
        natsConnection_Subscribe(&answers, conn, (replyHead + "*.*").c_str(), AnswerArrived, this);
  // Stop waits until the library calls this node no more.
  if (sub == NATS_OK) sub = natsSubscription_SetOnCompleteCB(presence, SubscriptionEnded, this);
  if (sub == NATS_OK) sub = natsSubscription_SetOnCompleteCB(talk, SubscriptionEnded, this);
  if (sub == NATS_OK) sub = natsSubscription_SetOnCompleteCB(answers, SubscriptionEnded, this);
  if (sub != NATS_OK) {
    natsSubscription_Destroy(presence);
    natsSubscription_Destroy(talk);
    natsSubscription_Destroy(answers);
    natsConnection_Destroy(conn);
    reason = std::string("subscription: ") + natsStatus_GetText(sub);
    return sub;
  }
  MutexLock hold(lock_);
  // Only this link's closing counts for Stop (not one given up above).
  callbacksEnded_ = 0;
  conn_ = conn;
  presenceSub_ = presence;
  talkSub_ = talk;
  answersSub_ = answers;
  replyHead_ = replyHead;
  return s;
}

void ClusterNode::Stop() {
  if (!enabled_) return;
  bool wasConnected;
  natsConnection* conn;
  natsSubscription* presence;
  natsSubscription* talk;
  natsSubscription* answers;
  {
    MutexLock hold(lock_);
    stopping_ = true;
    wasConnected = connected_;
    conn = conn_;
    presence = presenceSub_;
    talk = talkSub_;
    answers = answersSub_;
  }
  Wake();
  thread_.Wait();
  if (conn != nullptr) {
    if (wasConnected) {
      natsConnection_PublishString(conn, (prefix_ + ".presence.bye." + self_).c_str(), "");
      natsConnection_FlushTimeout(conn, 500);
    }
    natsSubscription_Unsubscribe(presence);
    natsSubscription_Unsubscribe(talk);
    natsSubscription_Unsubscribe(answers);
    natsConnection_Close(conn);
    // The library's threads may still be in a callback of this node (the
    // link's loss, a message): its last ones say so, within a bound.
    const auto deadline = Clock::now() + kQuietBound;
    for (;;) {
      {
        MutexLock hold(lock_);
        if (callbacksEnded_ >= kCallbackEnds) break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      quiet_.WaitFor(static_cast<DWORD>(left));
    }
    natsSubscription_Destroy(presence);
    natsSubscription_Destroy(talk);
    natsSubscription_Destroy(answers);
    natsConnection_Destroy(conn);
  }
  {
    // Lines still waiting settle at their deadlines as not taken.
    MutexLock hold(lock_);
    offers_.clear();
  }
  natsOptions_Destroy(options_);
  enabled_ = false;
}

void ClusterNode::Wake() { wake_.Set(); }

void ClusterNode::OnCallbacksEnded() {
  // Set inside the hold: once Stop has read the count under lock_, this
  // callback no longer touches the event, and the node may be destroyed.
  MutexLock hold(lock_);
  ++callbacksEnded_;
  quiet_.Set();
}

DWORD WINAPI ClusterNode::RunThread(LPVOID node) {
  static_cast<ClusterNode*>(node)->Run();
  return 0;
}

void ClusterNode::TellPresence(const std::vector<std::string>& changed) {
  if (!changed.empty() && presenceHandler_ != nullptr) presenceHandler_(changed);
}

void ClusterNode::QueueLocked(std::string subject, std::string payload) {
  outgoing_.push_back(Outgoing{std::move(subject), std::move(payload)});
}

void ClusterNode::QueueBeatLocked() {
  std::string heard;
  for (const std::string& node : remote_.ClockedNodes()) heard += (heard.empty() ? "" : " ") + node;
  QueueLocked(prefix_ + ".presence.beat." + self_, std::to_string(seq_) + " " +
                                                       std::to_string(WallMillis()) + " " +
                                                       settings_.node + "\n" + heard);
}

void ClusterNode::QueueSnapshotLocked() {
  const std::string subject = prefix_ + ".presence.snap." + self_;
  std::vector<std::string> parts(1);
  for (const auto& entry : local_) {
    if (parts.back().size() >= kSnapshotPartBytes) parts.emplace_back();
    parts.back() += " " + HexEncode(entry.first);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    QueueLocked(subject, std::to_string(seq_) + " " + std::to_string(i) + " " + (last ? "1" : "0") +
                             "\n" + parts[i]);
  }
}

void ClusterNode::Run() {
  auto nextBeat = Clock::now();
  auto nextSnapshot = nextBeat + kSnapshotInterval;
  auto nextLinkAttempt = nextBeat + kLinkRetry;
  // A silent node is forgotten (and its members' watchers told) as soon as
  // its silence is over, not at the next beat after that.
  auto nextExpiry = Clock::time_point::max();
  for (;;) {
    const auto untilWake = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::min(nextBeat, nextExpiry) - Clock::now())
                               .count();
    wake_.WaitFor(untilWake > 0 ? static_cast<DWORD>(untilWake) : 0);
    std::deque<Outgoing> batch;
    std::vector<std::string> silent;
    std::vector<std::string> changed;
    natsConnection* conn;
    bool openLink = false;
    {
      MutexLock hold(lock_);
      if (stopping_) return;
      const auto now = Clock::now();
      conn = conn_;
      // A link the library gave up on at once (it does, for some refusals)
      // is opened again here.
      if (conn == nullptr && now >= nextLinkAttempt) {
        openLink = true;
        nextLinkAttempt = now + kLinkRetry;
      }
      if (now >= nextBeat) {
        if (connected_) QueueBeatLocked();
        nextBeat = now + kBeatInterval;
      } else if (connected_ && beatWanted_) {
        QueueBeatLocked();
      }
      ForgetExpiredOffersLocked(now);
      silent = remote_.Expire(now, kSilence);
      changed = remote_.TakeChanged();
      nextExpiry = remote_.NextExpiry(kSilence);
      beatWanted_ = false;
      if (connected_ && (snapshotWanted_ || now >= nextSnapshot)) {
        QueueSnapshotLocked();
        // A node that asked has just joined or lost track: it also learns
        // this node's clock at once, to judge talk requests from here.
        if (snapshotWanted_) QueueBeatLocked();
        nextSnapshot = now + kSnapshotInterval;
      }
      snapshotWanted_ = false;
      for (const std::string& node : remote_.TakeSnapshotRequests(now, kSyncRetry))
        QueueLocked(prefix_ + ".presence.sync." + node, "");
      // While the link is down the nodes forget this one; a snapshot
      // follows the next join, so what happened meanwhile is not sent.
      if (connected_ && conn != nullptr) batch.swap(outgoing_);
      outgoing_.clear();
    }
    if (openLink) {
      std::string reason;
      if (OpenLink(reason) == NATS_OK) OnConnected();
    }
    for (const Outgoing& out : batch)
      natsConnection_Publish(conn, out.subject.c_str(), out.payload.data(),
                             static_cast<int>(out.payload.size()));
    for (const std::string& name : silent)
      std::fprintf(stderr, "cluster: node %s went silent; its members count as offline\n",
                   name.c_str());
    TellPresence(changed);
  }
}

void ClusterNode::OnConnected() {
  bool rejoined;
  std::vector<std::string> changed;
  {
    MutexLock hold(lock_);
    rejoined = everConnected_;
    everConnected_ = true;
    connected_ = true;
    remote_.Clear();
    changed = remote_.TakeChanged();
    QueueLocked(prefix_ + ".presence.hello." + self_, "");
    QueueSnapshotLocked();
    QueueBeatLocked();
  }
  Wake();
  TellPresence(changed);
  std::fprintf(stderr, "cluster: %s cluster %s at %s as node %s\n", rejoined ? "back in" : "joined",
               settings_.name.c_str(), shownUrl_.c_str(), settings_.node.c_str());
}

void ClusterNode::OnDisconnected() {
  std::vector<std::string> changed;
  {
    MutexLock hold(lock_);
    // Stop closes the link itself: that is no loss to report.
    if (!connected_ || stopping_) return;
    connected_ = false;
    remote_.Clear();
    changed = remote_.TakeChanged();
  }
  TellPresence(changed);
  std::fprintf(stderr,
               "cluster: lost NATS at %s; members on other nodes count as offline until it "
               "is back\n",
               shownUrl_.c_str());
}

void ClusterNode::OnPresence(natsMsg* msg) {
  const std::string subject = natsMsg_GetSubject(msg);
  const std::string payload(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  const std::string head = prefix_ + ".presence.";
  if (subject.compare(0, head.size(), head) != 0) return;
  const std::vector<std::string> tokens = Tokens(subject.substr(head.size()));
  if (tokens.size() < 2) return;
  const std::string& kind = tokens[0];
  const std::string& node = tokens[1];
  const auto now = Clock::now();
  bool wake = false;
  std::vector<std::string> changed;
  {
    MutexLock hold(lock_);
    if (kind == "sync") {
      if (node == self_) wake = snapshotWanted_ = true;
    } else if (node == self_) {
      return;
    } else if ((kind == "in" || kind == "out") && tokens.size() == 3) {
      std::string id;
      uint64_t seq;
      if (HexDecode(tokens[2], id) && ParseNumber(payload, seq))
        remote_.Change(node, seq, id, kind == "in", now);
    } else if (kind == "beat") {
      // seq, the sender's wall clock in ms, its name (which may hold
      // spaces); then, on a line of its own, the keys of the nodes whose
      // clock it knows.
      const size_t lineEnd = std::min(payload.find('\n'), payload.size());
      const size_t first = payload.find(' ');
      const size_t second = first == std::string::npos ? first : payload.find(' ', first + 1);
      uint64_t seq = 0;
      int64_t sentMs = 0;
      if (second < lineEnd && ParseNumber(payload.substr(0, first), seq) &&
          ParseSigned(payload.substr(first + 1, second - first - 1), sentMs)) {
        // A beat without the line comes from a node that does not say whom
        // it hears: counted as hearing this one, as before it said so.
        bool hearsUs = lineEnd == payload.size();
        std::istringstream heard(payload.substr(lineEnd));
        std::string key;
        while (!hearsUs && heard >> key) hearsUs = key == self_;
        // A node heard for the first time hears this one's beat at once,
        // so that it takes this node's talk before the next beat is due.
        if (remote_.Beat(node, seq, payload.substr(second + 1, lineEnd - second - 1), now,
                         WallMillis() - sentMs, hearsUs))
          wake = beatWanted_ = true;
      }
    } else if (kind == "snap") {
      std::istringstream text(payload);
      std::string seqText, partText, lastText, hex;
      uint64_t seq, part, last;
      if (!(text >> seqText >> partText >> lastText) || !ParseNumber(seqText, seq) ||
          !ParseNumber(partText, part) || !ParseNumber(lastText, last))
        return;
      std::vector<std::string> ids;
      while (text >> hex) {
        std::string id;
        if (HexDecode(hex, id)) ids.push_back(id);
      }
      remote_.SnapshotPart(node, seq, static_cast<int>(part), last == 1, ids, now);
    } else if (kind == "hello") {
      wake = snapshotWanted_ = true;
    } else if (kind == "bye") {
      remote_.Forget(node);
    }
    // What this message changed (the returns above change nothing), told
    // once the lock is let go.
    changed = remote_.TakeChanged();
  }
  if (wake) Wake();
  TellPresence(changed);
}

void ClusterNode::OnTalk(natsConnection* nc, natsMsg* msg) {
  const std::string subject = natsMsg_GetSubject(msg);
  const char* reply = natsMsg_GetReply(msg);
  const std::string payload(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  const std::string head = prefix_ + ".talk." + self_ + ".";
  // Payload: "<sender's node key> <its wall clock in ms>\n", then the record.
  const size_t lineEnd = payload.find('\n');
  const size_t space = payload.find(' ');
  const int length =
      lineEnd == std::string::npos ? -1 : static_cast<int>(payload.size() - lineEnd - 1);
  std::string id;
  int64_t sentMs = 0;
  bool delivered = false;
  if (subject.compare(0, head.size(), head) == 0 && HexDecode(subject.substr(head.size()), id) &&
      id.find('\0') == std::string::npos && space < lineEnd &&
      ParseSigned(payload.substr(space + 1, lineEnd - space - 1), sentMs) &&
      length >= Message::kHeaderSize && length <= Message::kRecordSize) {
    const std::string sender = payload.substr(0, space);
    int64_t offsetMs = 0;
    bool known;
    {
      MutexLock hold(lock_);
      known = remote_.ClockOffset(sender, offsetMs);
    }
    // The request's age by this node's clock, corrected by the sender's
    // clock offset as its heartbeats show it. A sender not heard beating
    // (which it does at once when this node joins) cannot be judged: its
    // request is refused, which the sender reports as not reached.
    const int64_t ageMs = WallMillis() - sentMs - offsetMs;
    if (known && ageMs <= kDeliveryTimeoutMs - kAnswerMarginMs) {
      Message talk;
      talk.Assign(reinterpret_cast<const unsigned char*>(payload.data() + lineEnd + 1), length);
      delivered = handler_ != nullptr && handler_(id.c_str(), talk);
    }
  }
  if (reply != nullptr && reply[0] != '\0')
    natsConnection_PublishString(nc, reply, delivered ? "1" : "0");
  natsMsg_Destroy(msg);
}

void ClusterNode::AnnounceLogin(const char* id) {
  if (!enabled_ || id[0] == '\0') return;
  {
    MutexLock hold(lock_);
    if (++local_[id] != 1) return;
    ++seq_;
    QueueLocked(prefix_ + ".presence.in." + self_ + "." + HexEncode(id), std::to_string(seq_));
  }
  Wake();
}

void ClusterNode::AnnounceLogout(const char* id) {
  if (!enabled_ || id[0] == '\0') return;
  {
    MutexLock hold(lock_);
    const auto it = local_.find(id);
    if (it == local_.end() || --it->second > 0) return;
    local_.erase(it);
    ++seq_;
    QueueLocked(prefix_ + ".presence.out." + self_ + "." + HexEncode(id), std::to_string(seq_));
  }
  Wake();
}

size_t ClusterNode::KnownNodes() {
  if (!enabled_) return 0;
  MutexLock hold(lock_);
  return remote_.NodeCount();
}

bool ClusterNode::Connected() {
  if (!enabled_) return false;
  MutexLock hold(lock_);
  return connected_;
}

bool ClusterNode::OnlineElsewhere(const char* id) {
  if (!enabled_ || id[0] == '\0') return false;
  MutexLock hold(lock_);
  return remote_.Reaches(id, Clock::now(), kSilence);
}

void ClusterNode::ForgetExpiredOffersLocked(Clock::time_point now) {
  // Tickets rise with time and every line waits as long: the oldest go first.
  while (!offers_.empty() && offers_.begin()->second.deadline <= now)
    offers_.erase(offers_.begin());
}

bool ClusterNode::OfferAll(const std::vector<std::string>& ids, const std::vector<Message>& talks,
                           const std::shared_ptr<OfferSink>& sink) {
  if (!enabled_ || talks.size() != ids.size()) return false;
  std::vector<std::vector<std::string>> nodes(ids.size());
  natsConnection* conn;
  std::string replyHead;
  int offers = 0;
  uint64_t ticket;
  {
    MutexLock hold(lock_);
    if (!connected_ || conn_ == nullptr) return false;
    conn = conn_;
    replyHead = replyHead_;
    const auto now = Clock::now();
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!ids[i].empty()) nodes[i] = remote_.ReachableNodesWith(ids[i], now, kSilence);
      offers += static_cast<int>(nodes[i].size());
    }
    if (offers == 0) return false;
    // The line is answered until the sender's wait is over.
    ForgetExpiredOffersLocked(now);
    ticket = ++lastTicket_;
    offers_.emplace(ticket, Offered{sink, now + std::chrono::milliseconds(kDeliveryTimeoutMs)});
  }
  // Every answer is awaited before any offer goes out, so none is missed.
  sink->Expect(offers);
  // One stamp for the whole line: every node judges it against the one
  // wait, so none takes it after the sender stopped waiting. Every node of
  // every recipient is offered its talk before any answer is awaited; one
  // publisher's offers reach each node in the order sent, so a sender's
  // lines stay in order on every session.
  const std::string stamp = self_ + " " + std::to_string(WallMillis()) + "\n";
  const std::string ticketHead = replyHead + std::to_string(ticket) + ".";
  std::string payload;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (nodes[i].empty()) continue;
    payload = stamp;
    payload.append(reinterpret_cast<const char*>(talks[i].GetBytes()),
                   static_cast<size_t>(talks[i].GetWireLength()));
    const std::string subjectTail = "." + HexEncode(ids[i]);
    const std::string replySubject = ticketHead + std::to_string(i);
    for (const std::string& node : nodes[i]) {
      const natsStatus s = natsConnection_PublishRequest(
          conn, (prefix_ + ".talk." + node + subjectTail).c_str(), replySubject.c_str(),
          payload.data(), static_cast<int>(payload.size()));
      if (s != NATS_OK && sink->Unsent()) {
        MutexLock hold(lock_);
        offers_.erase(ticket);
      }
    }
  }
  return true;
}

void ClusterNode::OnAnswer(natsMsg* msg) {
  const std::string subject = natsMsg_GetSubject(msg);
  const bool yes = natsMsg_GetDataLength(msg) == 1 && natsMsg_GetData(msg)[0] == '1';
  natsMsg_Destroy(msg);
  // "<inbox>.<ticket>.<index>": the last two tokens.
  const size_t dot = subject.rfind('.');
  const size_t before =
      dot == std::string::npos || dot == 0 ? std::string::npos : subject.rfind('.', dot - 1);
  uint64_t ticket = 0;
  uint64_t index = 0;
  if (before == std::string::npos ||
      !ParseNumber(subject.substr(before + 1, dot - before - 1), ticket) ||
      !ParseNumber(subject.substr(dot + 1), index))
    return;
  std::shared_ptr<OfferSink> sink;
  {
    MutexLock hold(lock_);
    const auto it = offers_.find(ticket);
    if (it == offers_.end()) return;  // its sender's wait is over
    sink = it->second.sink;
  }
  if (sink->Answer(static_cast<size_t>(index), yes)) {
    MutexLock hold(lock_);
    offers_.erase(ticket);
  }
}
