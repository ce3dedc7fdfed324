/*
 * Makes, recognises and checks argon2id strings with libsodium. The salt and the limits travel
 * inside the string, so a check needs only the string and the password.
 */
#include "db/password_hash.h"

#include <cstring>

#include <sodium.h>

namespace {

constexpr char kArgon2idPrefix[] = "$argon2id$";

}  // namespace

bool HashPassword(const std::string& password, bool moderate, std::string& hash) {
  const unsigned long long ops = moderate ? crypto_pwhash_OPSLIMIT_MODERATE : kPasswordHashOpsLimit;
  const size_t mem = moderate ? crypto_pwhash_MEMLIMIT_MODERATE : kPasswordHashMemLimit;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    return false;
  // hash is assigned only after success, so a failure leaves the caller's string as it was.
  hash = out;
  return true;
}

// A hash made with other limits, such as the moderate ones, gives 1 below, which still counts as a
// hash.
bool IsPasswordHash(const std::string& stored) {
  if (stored.size() >= crypto_pwhash_STRBYTES) return false;
  // c_str() below ends at the first NUL, so bytes after one would go unchecked.
  if (stored.find('\0') != std::string::npos) return false;
  if (stored.compare(0, sizeof kArgon2idPrefix - 1, kArgon2idPrefix) != 0) return false;
  // needs_rehash decodes the whole string and says -1 when it cannot.
  return crypto_pwhash_argon2id_str_needs_rehash(stored.c_str(), kPasswordHashOpsLimit,
                                                 kPasswordHashMemLimit) != -1;
}

bool VerifyPasswordHash(const std::string& hash, const char* password) {
  return crypto_pwhash_argon2id_str_verify(hash.c_str(), password, std::strlen(password)) == 0;
}
