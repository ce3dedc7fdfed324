/*
 * Builds requests and SQL for the member tests, and turns replies and console output of the
 * running server into test results. Most checks rest on ExpectMessage, which takes one message off
 * the connection, so callers must check messages in the order they arrive. Helpers that wait on
 * the console note the output's size before they act and search from there, so that an older line
 * cannot satisfy the wait. Failures are added without ending the test; the return value lets the
 * caller decide whether to go on.
 */
#include "tests/e2e_members/members_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "platform/console_lines.h"

namespace lines = console_lines;

namespace {

// Each ExpectStrikesLeft that gets as far as its last check listens this long for a reply that
// must not come, so a larger value slows each table case.
constexpr int kQuietMs = 50;

}  // namespace

// The byte is changed after the request is built, so everything but the signature stays well
// formed and the signature alone is the reason for the refusal.
Message BadSignature() {
  Message message = MakeRequest(REQ_CHAT, 0, {"x"});
  message.MutableBytes()[0] = 'Y';
  return message;
}

// The param comes back in the echo: ExpectNothingWaiting looks for this same 99.
Message ProbeChat(const std::string& text) { return MakeRequest(REQ_CHAT, 99, {text}); }

std::string HexOf(const std::string& bytes) {
  std::string hex;
  char pair[3];
  // Unsigned, so that a byte such as FF prints as two digits and is not widened as a negative
  // number; pair has room for just two and the terminator.
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", c);
    hex += pair;
  }
  return hex;
}

std::string SqlBytes(const std::string& bytes) {
  return bytes.empty() ? std::string("''") : "X'" + HexOf(bytes) + "'";
}

// A failed query and one without rows both give an empty result. Empty fields are kept: the line
// "a", tab, tab, "b" gives three fields, the middle one empty.
std::vector<std::vector<std::string>> SqlRows(PrivateDatabase& db, const std::string& query) {
  std::vector<std::vector<std::string>> rows;
  std::optional<std::string> out = db.Sql(query);
  if (!out) return rows;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> row;
    size_t from = 0;
    for (;;) {
      size_t tab = line.find('\t', from);
      row.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

CommandResult RunAdmin(PrivateDatabase& db, const std::vector<std::string>& args,
                       const std::string& input) {
  std::vector<std::string> argv = {TAV_MEMBERS_ADMIN_PATH, "--config", db.AdminConfig()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, input);
}

// The id goes through SqlBytes as well, so it may hold quotes or backslashes.
bool InsertMemberRow(PrivateDatabase& db, const std::string& id,
                     const std::optional<std::string>& pass) {
  return db
      .Sql("INSERT INTO tavu_member (id, pass) VALUES (" + SqlBytes(id) + ", " +
           (pass ? SqlBytes(*pass) : std::string("NULL")) + ");")
      .has_value();
}

// Code, param and fields are compared even after one differs, so a single run shows every
// difference. The message is used up either way.
bool ExpectMessage(TestClient& client, uint32_t code, int param,
                   const std::vector<std::string>& fields) {
  std::optional<Message> message = client.Read();
  if (!message) {
    ADD_FAILURE() << "expected " << CommandName(code) << ", nothing came";
    return false;
  }
  bool same = true;
  if (message->GetCommand() != code) {
    ADD_FAILURE() << "expected " << CommandName(code) << ", got "
                  << CommandName(message->GetCommand());
    same = false;
  }
  if (message->GetParam() != param) {
    ADD_FAILURE() << CommandName(code) << ": param " << message->GetParam() << ", expected "
                  << param;
    same = false;
  }
  const std::vector<std::string> got = Fields(*message);
  if (got != fields) {
    std::string shown_got, shown_expected;
    // Brackets keep empty fields and field borders visible: an empty field shows as [].
    for (const std::string& f : got) shown_got += "[" + Hex(f) + "]";
    for (const std::string& f : fields) shown_expected += "[" + Hex(f) + "]";
    ADD_FAILURE() << CommandName(code) << ": fields " << shown_got << ", expected "
                  << shown_expected;
    same = false;
  }
  return same;
}

// Stops at the first message that does not come; seen keeps those read before it.
void ReadWireHex(TestClient& client, int messages, std::vector<std::string>& seen) {
  for (int i = 0; i < messages; ++i) {
    std::optional<Message> m = client.Read();
    if (!m) {
      ADD_FAILURE() << "message " << i << " did not come";
      return;
    }
    seen.push_back(Hex(std::string(reinterpret_cast<const char*>(m->GetBytes()),
                                   static_cast<size_t>(m->GetWireLength()))));
  }
}

bool ExpectNothingWaiting(TestClient& client) {
  if (!client.Send(ProbeChat())) return false;
  return ExpectMessage(client, RES_ECHO, 99, {"probe"});
}

size_t ExpectStrikesLeft(ServerProcess& server, TestClient& client, int answered) {
  for (int i = 0; i < answered; ++i) {
    SCOPED_TRACE(::testing::Message()
                 << "bad request " << i + 1 << " of " << answered << " still answered");
    // When the server does not answer as expected, the current offset is returned, so the caller
    // still has a starting point for CloseAndWait.
    if (!client.Send(BadSignature()) || !ExpectMessage(client, RES_ERROR, 0, {}))
      return server.OutputSize();
  }
  const size_t before = server.OutputSize();
  if (!client.Send(BadSignature())) return before;
  // Waiting for the end of the processing comes first; after that no reply is being prepared, so a
  // short silence is enough.
  EXPECT_TRUE(server.WaitForOutput(lines::Line(lines::kSpsDestroyed), before))
      << "the bad request after " << answered << " answered ones did not stop the processing";
  EXPECT_TRUE(client.ExpectSilence(kQuietMs)) << "the stopping bad request was answered";
  return before;
}

bool SendRawSeparately(ServerProcess& server, TestClient& client, const std::string& bytes) {
  // This block's own line: a bare prefix could match a line of an earlier
  // request that is still on its way from the server's pipe.
  const std::string line = lines::kReceived + LoggedText(bytes, 32) + "\n";
  // Taken before sending, since the server may log the request before WaitForOutput is called.
  const size_t before = server.OutputSize();
  if (!client.SendRaw(bytes)) return false;
  if (!server.WaitForOutput(line, before)) {
    ADD_FAILURE() << "the server did not receive the request";
    return false;
  }
  return true;
}

bool SendSeparately(ServerProcess& server, TestClient& client, const Message& message) {
  return SendRawSeparately(server, client, WireBytes(message));
}

TestClient LoggedIn(int port, const std::string& id, const std::string& password) {
  TestClient client(port);
  std::optional<uint32_t> reply = client.Login(id, password);
  // EXPECT and not ASSERT: GoogleTest's fatal checks need a void function, and this one returns
  // the client, even after a failed log-in.
  EXPECT_TRUE(reply && *reply == RES_AUTH_OK)
      << "log-in as " << id << ": " << (reply ? CommandName(*reply) : "no reply");
  return client;
}

// The awaited line names no connection, so no other connection should be closing meanwhile: its
// line would end the wait too early.
void CloseAndWait(ServerProcess& server, TestClient& client, std::optional<size_t> since) {
  const size_t before = since ? *since : server.OutputSize();
  client.Close();
  EXPECT_TRUE(server.WaitForOutput(lines::Line(lines::kConnectionClosed), before))
      << "the server did not tear the connection down; its output since:\n"
      << server.OutputSince(before);
}

// An empty vector is a valid answer, a member without friends; std::nullopt means that the request
// failed.
std::optional<std::vector<std::string>> FriendList(TestClient& client, int param) {
  if (!client.Send(MakeRequest(REQ_INFO, param))) return std::nullopt;
  std::optional<Message> reply = client.Read();
  if (!reply) {
    ADD_FAILURE() << "no reply to the friend-list request";
    return std::nullopt;
  }
  if (reply->GetCommand() != RES_FRIENDS || reply->GetParam() != param) {
    ADD_FAILURE() << "friend list: " << CommandName(reply->GetCommand()) << " param "
                  << reply->GetParam() << ", expected RES_FRIENDS param " << param;
    return std::nullopt;
  }
  return Fields(*reply);
}
