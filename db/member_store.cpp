#include "db/member_store.h"

#include <cstdio>
#include <set>
#include <string>

#include <sodium.h>

#include "db/database.h"
#include "db/database_pool.h"
#include "db/password_hash.h"
#include "db/printable_bytes.h"

namespace {

// Written once by InitPasswordHashing, before any other thread runs; read
// only after that.
bool hashingReady = false;
// A hash of a random password with the default limits. Unknown ids and
// stored values that are no hash are verified against it, so that the time
// a check takes does not tell whether the member exists or how its password
// is stored.
std::string dummyHash;

// Ids already reported as holding no hash. Lock order: taken alone.
MutexHandle warnedLock;
std::set<std::string> warnedIds GUARDED_BY(warnedLock);

// One line per member and process run, naming the member but never the
// stored value.
void WarnNotAHash(const std::string& id) {
  {
    MutexLock lock(warnedLock);
    if (!warnedIds.insert(id).second) return;
  }
  const std::string shown = PrintableBytes(id);
  std::fprintf(stderr,
               "member %s: the stored password is not a password hash, so log-in fails; "
               "reset it with `tav-admin set-password %s`\n",
               shown.c_str(), shown.c_str());
}

enum class Stored { kNoMember, kValue, kNull };

}  // namespace

bool InitPasswordHashing() {
  if (hashingReady) return true;
  if (sodium_init() < 0) return false;
  if (!warnedLock.Create()) return false;
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  const std::string password(reinterpret_cast<const char*>(random), sizeof random);
  if (!HashPassword(password, false, dummyHash)) return false;
  hashingReady = true;
  return true;
}

int CheckMemberPassword(const char* id, const char* password) {
  if (!hashingReady) return 2;
  Stored kind = Stored::kNoMember;
  std::string stored;
  const bool ran = RunOnDatabase([&](mysqlpp::Connection& connection) {
    mysqlpp::Query query = connection.query();
    query << "select pass from tavu_member where id = " << mysqlpp::quote << std::string(id);
    const mysqlpp::StoreQueryResult result = query.store();
    if (!result.empty()) {
      const mysqlpp::String& pass = result[0][0];
      if (pass.is_null()) {
        kind = Stored::kNull;
      } else {
        kind = Stored::kValue;
        stored.assign(pass.data(), pass.length());
      }
    }
  });
  if (!ran) return 2;

  if (kind == Stored::kValue && IsPasswordHash(stored))
    return VerifyPasswordHash(stored, password) ? 1 : -1;
  VerifyPasswordHash(dummyHash, password);
  if (kind == Stored::kNoMember) return 0;
  WarnNotAHash(id);
  return -1;
}

void SpendPasswordCheckTime(const char* password) {
  if (hashingReady) VerifyPasswordHash(dummyHash, password);
}
