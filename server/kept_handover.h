// The hand-over of a member's kept lines to the one connection that asked
// for them (REQ_FEATURES with FEATURE_KEPT_LINES): on its processing thread, right
// after the RES_FEATURES reply, oldest first, in batches. Each batch is
// written as one block through the connection's outbox, and its lines are
// removed from the database only once the socket took every byte of it, so
// a crash between the write and the removal hands them again at the next
// log-in rather than losing them. A batch the socket did not take whole
// stays kept; the connection is failing, and the member gets the lines the
// next time.
#pragma once

#include "session/outbox.h"

// Hands member's kept lines (at most offline_lines of them, the most a
// member has) to outbox's connection. False when the connection fell
// behind while they were written.
bool HandKeptLines(Outbox& outbox, const char* member);
