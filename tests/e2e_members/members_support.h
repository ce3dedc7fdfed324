// Helpers shared by the member tests: fixtures in the private database,
// checks of replies, and handshakes that prove a state instead of waiting
// for it.
//
// Absence is proven with a request whose reply is known: a connection's
// requests are answered in order and its talk messages go out before each
// reply, so a reply that comes first shows that nothing came before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/command_codes.h"
#include "protocol/message.h"
#include "tests/harness/message_builders.h"
#include "tests/harness/private_database.h"
#include "tests/harness/run_command.h"
#include "tests/harness/server_process.h"
#include "tests/harness/test_client.h"

// A request the check rejects: a wrong signature. Answered with RES_ERROR
// and counted as a strike, logged in or not.
Message BadSignature();

// A text-only chat: a logged-in connection gets its echo, nobody else
// anything.
Message ProbeChat(const std::string& text = "probe");

// An SQL literal holding exactly these bytes (X'..', or '' when empty).
std::string SqlBytes(const std::string& bytes);

// The rows of a query, split at tabs and newlines (no escapes expected:
// select HEX() for byte-exact checks).
std::vector<std::vector<std::string>> SqlRows(PrivateDatabase& db, const std::string& query);

// Bytes as upper-case hex without separators, as SQL's HEX() gives them.
std::string HexOf(const std::string& bytes);

// Runs tav-admin with the private database's root settings.
CommandResult RunAdmin(PrivateDatabase& db, const std::vector<std::string>& args,
                       const std::string& input = "");

// A member whose row holds pass as given (NULL when nothing): friend ids
// need only exist, and stored values that are no hash are a case of their own.
bool InsertMemberRow(PrivateDatabase& db, const std::string& id,
                     const std::optional<std::string>& pass);

// The next message, checked: code, param and fields. False (with failures
// added) when it differs or does not come.
bool ExpectMessage(TestClient& client, uint32_t code, int param,
                   const std::vector<std::string>& fields);

// Appends the next messages' wire bytes, in hex, to seen: for comparing
// what a client gets byte for byte. A failure added for one that does not
// come.
void ReadWireHex(TestClient& client, int messages, std::vector<std::string>& seen);

// The first message on a logged-in connection is the echo of a probe: no
// talk message or reply was waiting before it.
bool ExpectNothingWaiting(TestClient& client);

// Proves how many bad requests the connection may still send: answered
// bad requests, each with RES_ERROR, then one that stops its processing
// (the server logs the end of the processing thread) and is not answered.
// The output offset before that last request: the connection may be torn
// down from then on.
size_t ExpectStrikesLeft(ServerProcess& server, TestClient& client, int answered);

// For requests that get no reply: these send one and wait until the server
// has received it (its console shows each record it cuts from the stream).
// Only one connection may be sending meanwhile.
bool SendSeparately(ServerProcess& server, TestClient& client, const Message& message);
bool SendRawSeparately(ServerProcess& server, TestClient& client, const std::string& bytes);

// A connection logged in as id; failures added when the log-in fails.
TestClient LoggedIn(int port, const std::string& id, const std::string& password);

// Closes the client and waits until the server has torn the connection
// down (at or after since, when given: a connection whose processing has
// stopped may go before it is closed), so that its session is gone.
void CloseAndWait(ServerProcess& server, TestClient& client,
                  std::optional<size_t> since = std::nullopt);

// The friend list of a logged-in connection: RES_FRIENDS with param, and its
// fields; nothing when another message or none came.
std::optional<std::vector<std::string>> FriendList(TestClient& client, int param = 0);
