/*
 * Writes benchmark members into the tavu_member table over an admin connection, with ids made from
 * a prefix and an index. SeedMembers hashes the password once and hands WithAdminConnection a
 * callback that inserts the rows in batches. Failures in settings, hashing or SQL go to Die, which
 * ends the process with status 1.
 */
#include "bench/kit/member_seed.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <mysql++/mysql++.h>

#include "db/database_connection.h"
#include "db/database_settings.h"
#include "db/member_store.h"
#include "db/password_hash.h"

namespace bench {

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench: seeding the database: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

std::string SeededId(char prefix, int i) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (i < 0 || i >= kMaxSeeded) Die("no id for member " + std::to_string(i));
  // Member 100 of prefix 'p' has 100 / 36 = 2 and 100 % 36 = 28, digit 's', so its id is "p2s".
  return std::string{prefix, kDigits[i / 36], kDigits[i % 36]};
}

std::string SeedHash(const std::string& password) {
  if (!InitPasswordHashing()) Die("sodium_init failed");
  std::string hash;
  if (!HashPassword(password, false, hash)) Die("hashing failed");
  return hash;
}

void WithAdminConnection(const std::string& dbDir,
                         const std::function<void(mysqlpp::Connection&)>& write) {
  DatabaseSettings settings;
  std::string error;
  if (!LoadSettingsFile(dbDir + "/admin.conf", settings, error)) Die(error);
  try {
    mysqlpp::Connection admin(true);
    OpenDatabaseConnection(admin, settings);
    // Runs inside the try, so a mysqlpp exception from the callback also ends in Die.
    write(admin);
  } catch (const mysqlpp::Exception& e) {
    Die(std::string("database: ") + e.what());
  }
}

void SeedMembers(const std::string& dbDir, char prefix, int count, const std::string& password) {
  if (count > kMaxSeeded) Die("at most " + std::to_string(kMaxSeeded) + " members a prefix");
  const std::string hash = SeedHash(password);
  WithAdminConnection(dbDir, [&](mysqlpp::Connection& admin) {
    // 1,296 members go in three statements of 500, 500 and 296 rows.
    for (int first = 0; first < count; first += 500) {
      mysqlpp::Query query = admin.query();
      query << "insert into tavu_member (id, pass) values ";
      for (int i = first; i < std::min(count, first + 500); ++i)
        query << (i > first ? ", (" : "(") << mysqlpp::quote << SeededId(prefix, i) << ", "
              << mysqlpp::quote << hash << ")";
      // A row whose key already exists takes the new hash, so the same seeding can run again.
      query << " on duplicate key update pass = values(pass)";
      query.execute();
    }
  });
}

}  // namespace bench
