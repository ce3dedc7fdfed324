// Password hashes as stored in tavu_member.pass: libsodium crypto_pwhash_str
// strings of argon2id. Needs sodium_init (InitPasswordHashing) first; safe
// from any thread after that.
#pragma once

#include <cstddef>
#include <string>

// Limits of a new hash by default: OWASP's minimum for argon2id.
constexpr unsigned long long kPasswordHashOpsLimit = 2;
constexpr size_t kPasswordHashMemLimit = 19u * 1024 * 1024;

// Hashes password into hash with the default limits, or with libsodium's
// moderate ones; false when hashing failed (out of memory).
bool HashPassword(const std::string& password, bool moderate, std::string& hash);

// True when stored is a well-formed argon2id hash string. Anything else
// (plain text, empty, another algorithm's format) is not.
bool IsPasswordHash(const std::string& stored);

// True when password matches hash, which IsPasswordHash accepts. Costs what
// the hash's own limits say.
bool VerifyPasswordHash(const std::string& hash, const char* password);
