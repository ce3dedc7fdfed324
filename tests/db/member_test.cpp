/*
 * Runs CheckMemberPassword against a real database and holds it to its four answers: 1 for a
 * match, -1 for a member whose password does not match, 0 for an unknown id and 2 for a database
 * error. The suite fills the member table once and the tests share those rows, so a test that
 * disturbs the table has to put it back. Most tests go through Check, which also captures standard
 * error; the threaded one calls the function directly. Beyond the answers, the tests cover what is
 * written to standard error and how long an answer takes.
 */
#include "db/member_store.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/password_hash.h"
#include "tests/db/database_test_support.h"

namespace {

// An absent pass becomes the bare SQL word NULL, which differs from both the empty string and the
// quoted text 'NULL'; the cases below tell these apart.
void AddMember(const std::string& id, const std::optional<std::string>& pass) {
  AdminExecute("insert into tavu_member (id, pass) values (" + AdminQuote(id) + ", " +
               (pass ? AdminQuote(*pass) : std::string("NULL")) + ")");
}

// EXPECT is used because googletest's ASSERT macros return without a value and so do not compile
// in a function that returns a string.
std::string Hash(const std::string& password) {
  std::string hash;
  EXPECT_TRUE(HashPassword(password, false, hash));
  return hash;
}

// An argon2i (not argon2id) string: a valid hash, of a format not taken.
std::string Argon2iHash(const std::string& password) {
  // libsodium accepts no fewer than 3 passes for argon2i. The memory, 19 << 20 = 19,922,944 bytes,
  // equals the m=19456 KiB written in the badhash row. The result ends in a NUL, so the array
  // converts to a string.
  char out[crypto_pwhash_STRBYTES];
  EXPECT_EQ(0, crypto_pwhash_str_alg(out, password.data(), password.size(), 3, 19u << 20,
                                     crypto_pwhash_ALG_ARGON2I13));
  return out;
}

const std::string kQuoteId = "a'b\"c\\d";
// Two characters of two bytes each; the bytes are not valid UTF-8, so the id matches only if it
// passes through unconverted.
const std::string kCp949Id = "\xB1\xE8\xC3\xB6";

class MemberPasswordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitPasswordHashing());
    SetDatabaseSettings(ServerSettings());
    ASSERT_EQ(1, ConnectDatabase());
    AdminExecute("delete from tavu_member");
    AddMember("abc", Hash("Right1"));
    AddMember(kQuoteId, Hash("q"));
    AddMember(kCp949Id, Hash("kor"));
    AddMember("plaintext", std::string("secret"));
    AddMember("nullpass", std::nullopt);
    AddMember("emptypass", std::string());
    // The prefix and parameters are well formed and only the rest is damaged, so this row looks
    // like a hash at its start but can't be verified.
    AddMember("badhash", std::string("$argon2id$v=19$m=19456,t=2,p=1$garbage"));
    AddMember("bcrypt",
              std::string("$2y$10$abcdefghijklmnopqrstuuJ0Hc1ZqEjzUFz9KqGv2RxWnEWwQ5hS."));
    AddMember("argon2i", Argon2iHash("right"));
  }

  // The result, with whatever went to standard error kept apart.
  static int Check(const std::string& id, const std::string& password, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    // Googletest allows one standard error capture at a time, so Check must not be called from
    // several threads.
    const int result = CheckMemberPassword(id.c_str(), password.c_str());
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = text;
    return result;
  }
};

// Many SQL collations ignore letter case or trailing spaces in a comparison, so the "ABC" and "abc
// " rows show that ids are matched by their bytes. Ids with quotes must be found as data: "a'b"
// gives 0 although a longer id starts with it.
TEST_F(MemberPasswordTest, ResultsFollowTheStoredHash) {
  const struct {
    std::string id;
    std::string password;
    int want;
    const char* label;
  } cases[] = {
      {"abc", "Right1", 1, "right password"},
      {"abc", "Right2", -1, "wrong password"},
      {"abc", "right1", -1, "letter case differs"},
      {"abc", "Right1 ", -1, "trailing space"},
      {"abc", "", -1, "empty password"},
      {"ABC", "Right1", 0, "ids compare byte for byte"},
      {"abc ", "Right1", 0, "id with a trailing space"},
      {"zzz", "Right1", 0, "unknown id"},
      {kQuoteId, "q", 1, "quotes and backslash in the id"},
      {"a'b", "q", 0, "a prefix up to the quote"},
      {"' or '1'='1", "Right1", 0, "injection attempt"},
      {"abc' -- ", "Right1", 0, "comment attempt"},
      {"\\", "x", 0, "a lone backslash"},
      {kCp949Id, "kor", 1, "CP949 id"},
      {"plaintext", "secret", -1, "plain text stored never matches"},
      {"nullpass", "", -1, "NULL stored, empty given"},
      {"nullpass", "NULL", -1, "NULL stored is not the text NULL"},
      {"emptypass", "", -1, "empty stored, empty given"},
      {"badhash", "garbage", -1, "damaged argon2id string"},
      {"bcrypt", "x", -1, "another algorithm's format"},
      {"argon2i", "right", -1, "argon2i is not taken"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, Check(c.id, c.password)) << c.label;
}

// Each member whose stored value is no hash is reported once, by id only.
TEST_F(MemberPasswordTest, WarnsOncePerMemberWithoutTheValue) {
  const std::string controlId = "warn\x01id";
  // These members are added here, not in the suite set-up, because a warning comes once per member
  // and a check in another test would already have used it up.
  AddMember("warnplain", std::string("s3cr3t"));
  AddMember("warnnull", std::nullopt);
  AddMember(controlId, std::string("s3cr3t"));
  const struct {
    std::string id;
    std::string shown;
  } cases[] = {
      {"warnplain", "warnplain"},
      {"warnnull", "warnnull"},
      {controlId, "warn\\x01id"},  // a control byte never reaches the terminal raw
  };
  for (const auto& c : cases) {
    std::string first, second;
    // The password given equals the stored plain text, so the search for it further down would
    // catch either one being printed.
    EXPECT_EQ(-1, Check(c.id, "s3cr3t", &first));
    EXPECT_EQ(-1, Check(c.id, "s3cr3t", &second));
    EXPECT_EQ(1, std::count(first.begin(), first.end(), '\n')) << c.shown << ": " << first;
    EXPECT_NE(std::string::npos, first.find("member " + c.shown + ":")) << first;
    EXPECT_NE(std::string::npos, first.find("tav-admin set-password " + c.shown)) << first;
    EXPECT_EQ(std::string::npos, first.find("s3cr3t")) << first;
    EXPECT_EQ("", second) << c.shown;
  }
  std::string quiet;
  EXPECT_EQ(0, Check("nosuchid", "x", &quiet));
  EXPECT_EQ(-1, Check("abc", "wrong", &quiet));
  EXPECT_EQ("", quiet) << "only non-hash values are reported";
}

// An unknown id and a stored value that is no hash cost a verify too, so
// that timing tells neither existence nor storage form.
TEST_F(MemberPasswordTest, EveryAnswerCostsAVerify) {
  // The fastest of several tries of each, taken in turns, so that a busy
  // machine slows all of them alike.
  const std::string ids[] = {"abc", "zzz", "plaintext", "nullpass"};
  std::map<std::string, std::chrono::steady_clock::duration> fastest;
  for (const std::string& id : ids) fastest[id] = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 5; ++round) {
    for (const std::string& id : ids) {
      const auto start = std::chrono::steady_clock::now();
      Check(id, "wrong");
      fastest[id] = std::min(fastest[id], std::chrono::steady_clock::now() - start);
    }
  }
  const auto member = fastest["abc"];
  // An answer made from the query alone would be far quicker than one with a verify; doubling
  // leaves room for noise, so 30 ms for a member demands over 15 ms here.
  EXPECT_GT(fastest["zzz"] * 2, member) << "unknown id";
  EXPECT_GT(fastest["plaintext"] * 2, member) << "plain text stored";
  EXPECT_GT(fastest["nullpass"] * 2, member) << "NULL stored";
}

TEST_F(MemberPasswordTest, MissingTableIsADatabaseError) {
  AdminExecute("rename table tavu_member to tavu_member_away");
  const int got = Check("abc", "Right1");
  // The table is renamed back before anything is compared, since the other tests use the same
  // rows.
  AdminExecute("rename table tavu_member_away to tavu_member");
  EXPECT_EQ(2, got);
  EXPECT_EQ(1, Check("abc", "Right1")) << "the connection still serves";
}

// Checks from several threads share the one connection under databaseLock.
TEST_F(MemberPasswordTest, ConcurrentChecksGetTheirOwnAnswers) {
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &wrongAnswers] {
      const bool right = t % 2 == 0;
      for (int i = 0; i < 3; ++i) {
        // Threads 0 and 4 give the right password, 1 and 3 a wrong one, and 2 and 5 an unknown id.
        // The expected answers 1, -1 and 0 all differ, so a thread that received the answer to
        // another kind of check would be counted.
        const int got = t % 3 == 2 ? CheckMemberPassword("zzz", "x")
                                   : CheckMemberPassword("abc", right ? "Right1" : "nope");
        const int want = t % 3 == 2 ? 0 : (right ? 1 : -1);
        if (got != want) ++wrongAnswers;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrongAnswers.load());
}

}  // namespace
