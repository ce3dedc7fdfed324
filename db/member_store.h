// Member log-in check against tavu_member, whose `pass` holds a libsodium
// crypto_pwhash_str (argon2id) string.
#pragma once

#include "db/password_check_gate.h"

// Call once at start-up before any password is checked or hashed; false when
// the hashing library could not start.
bool InitPasswordHashing();

// How many password checks may run at once (at least 1), and how long a
// check may wait for its turn, in seconds (0: no bound). Call before any
// check runs; SetDatabaseSettings does, from password_checks and
// login_timeout.
void SetPasswordCheckLimits(int checks, int waitSeconds);

// id and password are NUL-terminated. 1: the member exists and the password
// is right; -1: it exists and the password is wrong (or its stored value is
// not a hash: a line on standard error, once per member, says so); 0: no
// member has this id; 2: the database gave no answer, or the check found no
// place in passwordCheckGate within its wait. The stored hash is read on a
// connection of the pool and verified after, off it, within the gate. Every
// answer but 2 feeds the estimate of a check's time.
int CheckMemberPassword(const char* id, const char* password);

// Waits as long as a password check usually takes (the moving estimate of
// the checks made), without computing anything, for an answer that must not
// tell by its timing that no check was made. The calling thread sleeps.
void SpendPasswordCheckTime(const char* password);

// The verifies made so far (every CheckMemberPassword that got past the
// database makes one, whatever the member), for tests and counters.
long PasswordChecksMade();

// The gate every verify passes through. Never destroyed: threads may still
// use it while the process exits.
extern PasswordCheckGate& passwordCheckGate;
