// Friend lists in tavu_flist. Each operation takes a database connection
// itself (RunOnDatabase) and turns every database error into its false or 0
// result.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class Message;
class Roster;

// True when tavu_member has a row with this id; false when not or on error.
bool MemberExists(const char* id);
// Appends to reply one page of memberId's list, in the order of FID, then
// GROUP_NAME, from entry firstEntry on: per row a state byte (FRIEND_ONLINE
// when roster has the friend online, here or elsewhere, else
// FRIEND_OFFLINE), the
// friend's id and group (NULL reads as empty; each text up to its first NUL,
// at most 36 bytes). The page ends before the first entry that does not fit;
// an entry too long for a reply of its own has its group cut to fit. Sets
// the reply's reserved byte to 1 when entries are left for a later page,
// else 0 (also past the end of the list). 1 on success (also for an empty
// page), 0 on a database error. Asks the roster once for the whole page,
// after giving the database connection back.
int SendFriendList(const char* memberId, Message& reply, Roster& roster, int firstEntry = 0);
// The friend ids on memberId's list, in the order of FID, at most limit of
// them, each as SendFriendList gives it: into ids (replaced). False on a
// database error.
bool ReadFriendIds(const char* memberId, size_t limit, std::vector<std::string>& ids);
// 1 when the row (memberId, friendId, NULL) was inserted; 0 when friendId is
// no member or the insert failed.
int AddFriend(const char* memberId, const char* friendId);
// 1 when the delete ran, whether or not a row matched; 0 when friendId is no
// member or the statement failed.
int DeleteFriend(const char* memberId, const char* friendId);
