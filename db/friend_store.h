// Friend lists in tavu_flist. Each operation takes a database connection
// itself (RunOnDatabase) and turns every database error into its false or 0
// result.
#pragma once

class Message;
class SessionTable;

// True when tavu_member has a row with this id; false when not or on error.
bool MemberExists(const char* id);
// Appends to reply, per row of memberId's list: a state byte (FRIEND_ONLINE
// when table has a session for the friend's id, else FRIEND_OFFLINE), the
// friend's id and group (NULL reads as empty; both cut to 36 bytes). Stops
// after the last whole entry that fits. 1 on success (also for an empty
// list), 0 on a database error. Takes sessionLock once, after giving the
// database connection back.
int SendFriendList(const char* memberId, Message& reply, SessionTable& table);
// 1 when the row (memberId, friendId, NULL) was inserted; 0 when friendId is
// no member or the insert failed.
int AddFriend(const char* memberId, const char* friendId);
// 1 when the delete ran, whether or not a row matched; 0 when friendId is no
// member or the statement failed.
int DeleteFriend(const char* memberId, const char* friendId);
