// Members for the benchmarks that need more of them than scripts/bench.sh
// makes: written straight into a private database (scripts/private-db.sh)
// through its admin.conf, all under one password, with no friends. Ids are
// three characters, a prefix letter and two base-36 digits, so that each is
// a session id of its own: at most 1,296 members a prefix.
//
//   bench::SeedMembers(dbDir, 'p', 1000, "some-password");
//   bench::SeededId('p', 17)   // "p0h"
//
// A benchmark that writes rows of its own (friends, kept lines) does so
// through WithAdminConnection, with passwords from SeedHash.
//
// Ends the benchmark with a message when the database cannot be written.
#pragma once

#include <functional>
#include <string>

namespace mysqlpp {
class Connection;
}

namespace bench {

constexpr int kMaxSeeded = 36 * 36;

std::string SeededId(char prefix, int i);

// Adds (or gives the password to) members prefix00.. through the count-th;
// the password is at most 16 bytes, as the protocol carries it.
void SeedMembers(const std::string& dbDir, char prefix, int count, const std::string& password);

// The argon2id hash of password, as tav-admin stores one.
std::string SeedHash(const std::string& password);

// Runs write on a connection to the private database in dbDir, made through
// its admin.conf; a database error in it ends the benchmark.
void WithAdminConnection(const std::string& dbDir,
                         const std::function<void(mysqlpp::Connection&)>& write);

}  // namespace bench
