// Member log-in check against tavu_member, whose `pass` holds a libsodium
// crypto_pwhash_str (argon2id) string.
#pragma once

// Call once at start-up before any password is checked or hashed; false when
// the hashing library could not start.
bool InitPasswordHashing();

// id and password are NUL-terminated. 1: the member exists and the password
// is right; -1: it exists and the password is wrong (or its stored value is
// not a hash: a line on standard error, once per member, says so); 0: no
// member has this id; 2: the database gave no answer. The stored hash is read
// on a connection of the pool and verified after, off it.
int CheckMemberPassword(const char* id, const char* password);

// Takes the time of a password check against no member, for an answer that
// must not tell by its timing that no check was made.
void SpendPasswordCheckTime(const char* password);
