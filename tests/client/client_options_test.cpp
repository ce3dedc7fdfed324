// Reading the command line: what is accepted, and the usage errors.
#include "client/client_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client_command.h"

namespace {

// Builds the argc and argv pair that ClientOptions::Parse takes, with a program name at index 0 so
// that the words under test start at index 1. The insert has to come before the pointers are
// collected: it moves the strings, and short strings keep their characters inside the object, so
// earlier pointers would dangle. args is a copy that lives until Parse returns.
bool Parse(std::vector<std::string> args, ClientOptions* options, std::string* error) {
  args.insert(args.begin(), "tav-client");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return ClientOptions::Parse(static_cast<int>(argv.size()), argv.data(), options, error);
}

// Each row is one command line. A refused row names only a fragment of the error, so the wording
// around it can change without breaking the test, but the part that tells the user what to mend
// has to stay.
TEST(ClientOptionsTest, UsageErrorsAreCaughtBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* errorHolds;  // nullptr: accepted
  } cases[] = {
      {"interactive", {}, nullptr},
      {"scripted say",
       {"--id", "ann", "--password-file", "f", "say", "bob,cid", "hi", "there"},
       nullptr},
      {"options with =", {"--port=2000", "--host=127.0.0.1", "--timeout=0.5"}, nullptr},
      {"command without --id", {"friends"}, "needs --id"},
      {"--id without a password file", {"--id", "ann", "friends"}, "--password-file"},
      {"unknown command", {"--id", "a", "--password-file", "f", "dance"}, "unknown command"},
      {"add without its id", {"--id", "a", "--password-file", "f", "add"}, "usage: add ID"},
      {"say without text", {"--id", "a", "--password-file", "f", "say", "bob"}, "usage: say"},
      {"empty recipient",
       {"--id", "a", "--password-file", "f", "say", "bob,,cid", "hi"},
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
    // Fresh for each row, so an option or error left by one command line cannot decide the next.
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

// Option reading ends at the command word: "--not-an-option" comes after say and so is kept as
// text, while the same kind of word before a command is an unknown option. The options that are
// not given show their defaults.
TEST(ClientOptionsTest, TheCommandKeepsItsWordsAndTheDefaultsHold) {
  ClientOptions options;
  std::string error;
  ASSERT_TRUE(Parse({"--id", "ann", "--password-file", "-", "say", "bob", "--not-an-option"},
                    &options, &error))
      << error;
  EXPECT_EQ(options.command, (std::vector<std::string>{"say", "bob", "--not-an-option"}));
  EXPECT_EQ(options.host, "localhost");
  // The port is held as text, although the parser has already checked its range as a number.
  EXPECT_EQ(options.port, "1000");
  EXPECT_EQ(options.encoding, "cp949");
  EXPECT_FALSE(options.tls);
  EXPECT_EQ(options.caFile, "");
}

// The one command table: each scripted command is in --help, is accepted
// with its fewest arguments and refused with one too many; each interactive
// one is in the interactive help and the summary at the end of --help.
TEST(ClientCommandTest, EveryCommandOfTheTableIsListedAndAccepted) {
  const std::string usage = ClientOptions::Usage();
  const std::string interactive = ClientCommand::InteractiveHelp();
  size_t count = 0;
  const ClientCommand* commands = ClientCommand::All(&count);
  // With an empty table the loop below would check nothing and still pass.
  ASSERT_GT(count, 0u);
  for (size_t i = 0; i < count; ++i) {
    const ClientCommand& command = commands[i];
    SCOPED_TRACE(command.name);
    // The help line as it must appear: two spaces, name, arguments, one space. Nothing is put
    // between name and arguments, so a space there has to come from the table's own arguments
    // text. The closing space keeps a short name from matching the start of a longer one: "  add "
    // is not found in "  address ".
    const std::string shown = std::string("  ") + command.name + command.arguments + " ";
    if (command.scriptedHelp != nullptr) {
      EXPECT_NE(usage.find(shown), std::string::npos);
      // Compares addresses: the lookup must return the table's own entry, not an equal copy.
      EXPECT_EQ(ClientCommand::FindScripted(command.name), &command);
      std::vector<std::string> args = {"--id", "ann", "--password-file", "f", command.name};
      // The same word fills every required argument, so it has to be acceptable in each position,
      // as an id, a recipient or text.
      for (int a = 0; a < command.least; ++a) args.push_back("bob");
      ClientOptions accepted;
      std::string error;
      EXPECT_TRUE(Parse(args, &accepted, &error)) << error;
      // A negative most means that the command has no upper limit, as for free text, so there is
      // no count to exceed.
      if (command.most >= 0) {
        // args already holds the fewest arguments, so this is one too many where least and most
        // are equal. With least 1 and most 1, "bob extra" is refused. An entry with least 1 and
        // most 2 would accept it and fail this check.
        args.push_back("extra");
        ClientOptions refused;
        EXPECT_FALSE(Parse(args, &refused, &error));
        EXPECT_EQ(error, command.Usage());
      }
    } else {
      // A command without scripted help is interactive only, and the scripted lookup must not know
      // it.
      EXPECT_EQ(ClientCommand::FindScripted(command.name), nullptr);
    }
    if (command.interactiveHelp != nullptr) {
      EXPECT_NE(interactive.find(shown), std::string::npos);
      EXPECT_EQ(ClientCommand::FindInteractive(command.name), &command);
      EXPECT_NE(
          ClientCommand::InteractiveSummary().find(std::string(command.name) + command.arguments),
          std::string::npos);
    } else {
      EXPECT_EQ(ClientCommand::FindInteractive(command.name), nullptr);
    }
  }
  EXPECT_NE(usage.find(ClientCommand::InteractiveSummary()), std::string::npos);
  EXPECT_EQ(ClientCommand::FindInteractive("exit"), ClientCommand::FindInteractive("quit"));
  EXPECT_EQ(ClientCommand::FindInteractive("dance"), nullptr);
}

}  // namespace
