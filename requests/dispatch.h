// The request path: CheckRequest vets every received block against its
// sender's session and the record's rules, DispatchRequest runs the branch
// for its command, and RecordStrike counts bad requests. Results: 1 send the
// reply, 0 send nothing (for CheckRequest: answer RES_ERROR), -1 stop serving
// the connection. Runs on the sender's processing thread (or its receive
// thread while that one is idle). Members are found and reached through the
// Roster alone, which takes its own locks: nothing here holds one. With own
// (the connection's copy of its session), the sender's session is read from
// there rather than the roster; changes go to both.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/event_handle.h"
#include "platform/win32.h"
#include "protocol/message.h"
#include "requests/pending_echo.h"
#include "session/own_session.h"
#include "session/roster.h"
#include "session/session.h"

enum class StrikeResult { kAnswer, kStop };

// A bad request: strikes 2 -> -3 -> -4, written back; at -4 the answer is
// kStop and nothing changes.
StrikeResult RecordStrike(Session& session, SOCKET clientSocket, Roster& roster);

// Copies the block (length bytes, at most 100 read) into request, zero-filled.
// -1 with "AZ : Session Not Found" when the socket has no session; 0 for a
// bad signature or a field count above 13 (a strike; -1 once they run out);
// else 1.
int CheckRequest(const unsigned char* block, int length, SOCKET clientSocket, Message& request,
                 Roster& roster, OwnSession* own = nullptr);

// The protocol additions this server offers (FEATURE_* bits; all of them
// unless set): REQ_FEATURES turns on those a client asks for among them.
// With none offered, REQ_FEATURES is answered as an unknown command. Set at
// start-up, before the first connection.
void SetOfferedFeatures(uint32_t mask);
uint32_t OfferedFeatures();

// Lines kept for members who are away: at most lines per member (0: none
// kept), each for days days. A chat line to a recipient logged in nowhere
// is kept whoever the sender's client is; only the echo to a client that
// turned FEATURE_KEPT_ECHO on says so. Set at start-up, before the first
// connection.
void SetKeptLines(int lines, int days);
int KeptLinesPerMember();
int KeptLineDays();

// Runs the request; a chat line waits for its recipients on other nodes
// before its echo is made.
int DispatchRequest(const Message& request, SOCKET clientSocket, Message& reply, Roster& roster,
                    OwnSession* own = nullptr);
// The same, except that a chat line whose recipients on other nodes have not
// answered yet returns without waiting for them (1, reply untouched) and
// leaves its echo in echo, for FinishEcho once they have; wake (when not
// null) is set when the last of them answers.
int StartRequest(const Message& request, SOCKET clientSocket, Message& reply, Roster& roster,
                 OwnSession* own, EventHandle* wake, std::unique_ptr<PendingEcho>& echo);
// The RES_ECHO of a chat line left pending, in reply: waits until its line
// is settled (at once when Settled says so).
void FinishEcho(PendingEcho& echo, Message& reply);
