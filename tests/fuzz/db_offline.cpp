// The member database as request_fuzz sees it: never there. Each of the
// dispatcher's database calls gives its database-error result, as the real
// ones do when a statement fails. (The real ones cannot stand in: quoting a
// value on a connection that never connected crashes inside the client
// library.)
#include "db/friend_store.h"
#include "db/kept_line_store.h"
#include "db/member_store.h"

int CheckMemberPassword(const char*, const char*) { return 2; }

int SendFriendList(const char*, Message&, Roster&, int) { return 0; }

bool ReadFriendIds(const char*, size_t, std::vector<std::string>&) { return false; }

int AddFriend(const char*, const char*) { return 0; }

int DeleteFriend(const char*, const char*) { return 0; }

void SpendPasswordCheckTime(const char*) {}

bool KeepLine(const char*, const KeptLine&, int, int, int64_t, int*) { return false; }

bool RemoveExpiredLinesOfAll(int, int64_t, int) { return false; }
