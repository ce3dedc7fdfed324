// Reading the command line: what is accepted, and the usage errors.
#include "client/client_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

bool Parse(std::vector<std::string> args, ClientOptions* options, std::string* error) {
  args.insert(args.begin(), "tav-client");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return ClientOptions::Parse(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(ClientOptionsTest, UsageErrorsAreCaughtBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* errorHolds;  // nullptr: accepted
  } cases[] = {
      {"interactive", {}, nullptr},
      {"scripted say", {"--id", "ann", "--password-file", "f", "say", "bob,cid", "hi", "there"},
       nullptr},
      {"options with =", {"--port=2000", "--host=127.0.0.1", "--timeout=0.5"}, nullptr},
      {"command without --id", {"friends"}, "needs --id"},
      {"--id without a password file", {"--id", "ann", "friends"}, "--password-file"},
      {"unknown command", {"--id", "a", "--password-file", "f", "dance"}, "unknown command"},
      {"add without its id", {"--id", "a", "--password-file", "f", "add"}, "usage: add ID"},
      {"say without text", {"--id", "a", "--password-file", "f", "say", "bob"}, "usage: say"},
      {"empty recipient", {"--id", "a", "--password-file", "f", "say", "bob,,cid", "hi"},
       "empty recipient"},
      {"port out of range", {"--port", "70000"}, "1 to 65535"},
      {"port not a number", {"--port", "x1"}, "1 to 65535"},
      {"value missing", {"--host"}, "needs a value"},
      {"unknown option", {"--password", "x"}, "unknown option --password"},
      {"timeout zero", {"--timeout", "0"}, "seconds"},
      {"tls with its authority", {"--tls", "--ca", "ca.pem", "--port", "6697"}, nullptr},
      {"--ca without --tls", {"--ca", "ca.pem"}, "--ca is for --tls"},
      {"--ca empty", {"--tls", "--ca="}, "--ca needs the file"},
      {"no way to skip the check", {"--tls", "--insecure"}, "unknown option --insecure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    std::string error;
    const bool accepted = Parse(c.args, &options, &error);
    if (c.errorHolds == nullptr) {
      EXPECT_TRUE(accepted) << error;
    } else {
      EXPECT_FALSE(accepted);
      EXPECT_NE(error.find(c.errorHolds), std::string::npos) << error;
    }
  }
}

TEST(ClientOptionsTest, TheCommandKeepsItsWordsAndTheDefaultsHold) {
  ClientOptions options;
  std::string error;
  ASSERT_TRUE(Parse({"--id", "ann", "--password-file", "-", "say", "bob", "--not-an-option"},
                    &options, &error))
      << error;
  EXPECT_EQ(options.command, (std::vector<std::string>{"say", "bob", "--not-an-option"}));
  EXPECT_EQ(options.host, "localhost");
  EXPECT_EQ(options.port, "1000");
  EXPECT_EQ(options.encoding, "cp949");
  EXPECT_FALSE(options.tls);
  EXPECT_EQ(options.caFile, "");
}

}  // namespace
