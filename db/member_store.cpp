#include "db/member_store.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include <sodium.h>

#include "db/check_time_estimate.h"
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

using Clock = std::chrono::steady_clock;

// How long a check waits for a place in the gate; SetPasswordCheckLimits.
std::atomic<DWORD> checkWaitMs{INFINITE};

CheckTimeEstimate checkTime;
std::atomic<long> checksMade{0};

// A place in the gate for one verify, given back on every way out.
class GatePlace {
 public:
  GatePlace() : entered_(passwordCheckGate.Enter(checkWaitMs.load())) {}
  ~GatePlace() {
    if (entered_) passwordCheckGate.Leave();
  }
  GatePlace(const GatePlace&) = delete;
  GatePlace& operator=(const GatePlace&) = delete;
  bool entered() const { return entered_; }

 private:
  const bool entered_;
};

// The verify of a check, within the gate, and its time without the wait
// for a place; false when no place was found in time. Counted.
bool GatedVerify(const std::string& hash, const char* password, bool& matches,
                 Clock::duration& took) {
  GatePlace place;
  if (!place.entered()) return false;
  const Clock::time_point start = Clock::now();
  matches = VerifyPasswordHash(hash, password);
  took = Clock::now() - start;
  ++checksMade;
  return true;
}

}  // namespace

PasswordCheckGate& passwordCheckGate = *new PasswordCheckGate(1);

void SetPasswordCheckLimits(int checks, int waitSeconds) {
  passwordCheckGate.SetBound(checks);
  checkWaitMs.store(waitSeconds > 0 ? static_cast<DWORD>(waitSeconds) * 1000 : INFINITE);
}

long PasswordChecksMade() { return checksMade.load(); }

bool InitPasswordHashing() {
  if (hashingReady) return true;
  if (sodium_init() < 0) return false;
  if (!warnedLock.Create()) return false;
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  const std::string password(reinterpret_cast<const char*>(random), sizeof random);
  if (!HashPassword(password, false, dummyHash)) return false;
  // The first estimate of a check's time: one verify, before any log-in.
  const Clock::time_point start = Clock::now();
  VerifyPasswordHash(dummyHash, "");
  checkTime.Seed(std::chrono::duration_cast<CheckTimeEstimate::Duration>(Clock::now() - start));
  hashingReady = true;
  return true;
}

int CheckMemberPassword(const char* id, const char* password) {
  if (!hashingReady) return 2;
  // The check's own time (the lookup and the verify), without its wait for
  // a place in the gate.
  const Clock::time_point start = Clock::now();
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
  const Clock::duration lookup = Clock::now() - start;

  const bool hashed = kind == Stored::kValue && IsPasswordHash(stored);
  bool matches = false;
  Clock::duration verify{};
  if (!GatedVerify(hashed ? stored : dummyHash, password, matches, verify)) return 2;
  checkTime.Add(std::chrono::duration_cast<CheckTimeEstimate::Duration>(lookup + verify));
  if (hashed) return matches ? 1 : -1;
  if (kind == Stored::kNoMember) return 0;
  WarnNotAHash(id);
  return -1;
}

void SpendPasswordCheckTime(const char*) {
  if (hashingReady) std::this_thread::sleep_for(checkTime.Get());
}
