// ClientOptions: what tav-client was asked to do, read from its arguments.
// Options come first; the first word that is not an option is the command
// and everything after it belongs to the command. A plain value.
#pragma once

#include <string>
#include <vector>

struct ClientOptions {
  std::string host = "localhost";
  std::string port = "1000";
  std::string encoding = "cp949";
  std::string id;
  std::string passwordFile;  // "-" reads the password from standard input
  bool json = false;
  bool tls = false;    // --tls: the server's TLS port, its certificate checked
  std::string caFile;  // --ca: trust only this authority; empty: the system's
  int timeoutMs = 5000;
  bool help = false;
  bool version = false;
  // The command and its arguments; empty for the interactive mode.
  std::vector<std::string> command;

  // False, with *error set, for arguments that make no sense.
  static bool Parse(int argc, const char* const* argv, ClientOptions* options, std::string* error);
  static std::string Usage();

  // The recipients of "say": IDS split at commas, blanks around each id
  // dropped, each id once in the order first named; false for an empty one.
  static bool SplitRecipients(const std::string& ids, std::vector<std::string>* recipients);
  // How many of words, from first on, make up one recipient list: a word
  // that ends with a comma continues into the next ("bob, cid").
  static size_t RecipientWords(const std::vector<std::string>& words, size_t first);
};
