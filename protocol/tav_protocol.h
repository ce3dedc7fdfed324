// The request path: CheckRequest vets every received block against its
// sender's session and the record's rules, DispatchRequest runs the branch
// for its command, and RecordStrike counts bad requests. Results: 1 send the
// reply, 0 send nothing (for CheckRequest: answer RES_ERROR), -1 stop serving
// the connection. Runs on the sender's processing thread; every table call
// holds sessionLock for that call only. With own (the connection's copy of
// its session), the sender's session is read from there rather than the
// table; changes go to both.
#pragma once

#include "platform/win32.h"
#include "protocol/message.h"
#include "session/own_session.h"
#include "session/session.h"
#include "session/session_table.h"

enum class StrikeResult { kAnswer, kStop };

// A bad request: strikes 2 -> -3 -> -4, written back; at -4 the answer is
// kStop and nothing changes.
StrikeResult RecordStrike(Session& session, SOCKET clientSocket, SessionTable& table);

// Copies the block (length bytes, at most 100 read) into request, zero-filled.
// -1 with "AZ : Session Not Found" when the socket has no session; 0 for a
// bad signature or a field count above 13 (a strike; -1 once they run out);
// else 1.
int CheckRequest(const unsigned char* block, int length, SOCKET clientSocket, Message& request,
                 SessionTable& table, OwnSession* own = nullptr);

int DispatchRequest(const Message& request, SOCKET clientSocket, Message& reply,
                    SessionTable& table, OwnSession* own = nullptr);

// Hands talk to the connection of the member id logged in here (the first
// one found): true when its outbox took it. Takes sessionLock.
bool HandTalkToMember(const char* id, const Message& talk, SessionTable& table);

// Hands a MSG_TALK to each recipient's connection (here, or on another node
// of the cluster) and fills the RES_ECHO reply with the text and every
// recipient it could not hand one to.
void RelayChat(const Message& request, const Session& sender, Message& reply, SessionTable& table);
