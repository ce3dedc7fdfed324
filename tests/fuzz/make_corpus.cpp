// make_corpus: writes the fuzz targets' seed inputs, built with the protocol's
// own Message and command codes, and the protocol dictionary.
//
//   make_corpus DIR                 DIR/request, DIR/message, DIR/settings
//   make_corpus --dict              the dictionary, on standard output
//   make_corpus --check-dict FILE   fails when FILE is not that dictionary
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/command_codes.h"
#include "protocol/message.h"
#include "tests/fuzz/request_input.h"

namespace {

namespace fs = std::filesystem;

struct NamedCode {
  const char* name;
  uint32_t code;
};

// Dictionary() writes one entry per row in this order, so adding, renaming or moving a row changes
// its output, and --check-dict then fails until the dictionary file is written again.
const NamedCode kCodes[] = {
    {"REQ_AUTH", REQ_AUTH},
    {"REQ_INFO", REQ_INFO},
    {"REQ_ADD", REQ_ADD},
    {"REQ_DELETE", REQ_DELETE},
    {"REQ_CHAT", REQ_CHAT},
    {"REQ_FEATURES", REQ_FEATURES},
    {"RES_AUTH_OK", RES_AUTH_OK},
    {"RES_AUTH_FAIL", RES_AUTH_FAIL},
    {"RES_ERROR", RES_ERROR},
    {"RES_FRIENDS", RES_FRIENDS},
    {"RES_ADD_OK", RES_ADD_OK},
    {"RES_ADD_FAIL", RES_ADD_FAIL},
    {"RES_DELETE_OK", RES_DELETE_OK},
    {"RES_DELETE_FAIL", RES_DELETE_FAIL},
    {"RES_ECHO", RES_ECHO},
    {"RES_FEATURES", RES_FEATURES},
    {"MSG_TALK", MSG_TALK},
    {"MSG_PRESENCE", MSG_PRESENCE},
};

// Each code is set on a fresh Message and read back as the four bytes at kCommandOffset, so the
// entries have the byte order of the wire without this code assuming one. The text depends on
// nothing else, which lets --check-dict compare it byte for byte.
std::string Dictionary() {
  std::ostringstream out;
  out << "# Protocol dictionary for the fuzz targets, written by make_corpus --dict.\n";
  // The signature goes in unescaped, unlike the codes: a quote or a backslash in it would spoil
  // the entry.
  out << "signature=\"" << Message::kSignature << "\"\n";
  for (const NamedCode& entry : kCodes) {
    Message message;
    message.SetCommand(entry.code);
    out << entry.name << "=\"";
    // Holds one escape such as \x0A: four characters and the terminator, five bytes of the eight.
    char hex[8];
    for (int i = 0; i < 4; ++i) {
      std::snprintf(hex, sizeof hex, "\\x%02X", message.GetBytes()[Message::kCommandOffset + i]);
      out << hex;
    }
    out << "\"\n";
  }
  return out.str();
}

// A request as a client builds it; fields may hold any bytes.
Message Request(uint32_t code, int param, const std::vector<std::string>& fields) {
  Message message;
  message.SetCommand(code);
  message.SetParam(param);
  for (const std::string& field : fields)
    if (message.AppendBytes(field.data(), static_cast<int>(field.size())) < 0) {
      // A negative result means the field was refused. Stopping here keeps a seed from being
      // written without one of its fields, though seeds written earlier in the run stay on disk.
      std::cerr << "make_corpus: a seed field does not fit\n";
      std::exit(1);
    }
  return message;
}

// Only the bytes that are sent, as many as GetWireLength() gives; Record() below takes the whole
// fixed-size record instead.
std::string Wire(const Message& message) {
  return std::string(reinterpret_cast<const char*>(message.GetBytes()),
                     static_cast<size_t>(message.GetWireLength()));
}

// One request_fuzz input: the sender's state, then each block as received.
class RequestSeed {
 public:
  // The flags byte has to come first, before any block, so it is written on construction; Block()
  // and Send() then append in the order they are called.
  RequestSeed(bool loggedIn, int idLength) {
    input_.push_back(static_cast<char>(RequestInput::Flags(loggedIn, idLength)));
  }
  // Takes any bytes, so a block may hold just part of a message; Send() is the case of one whole
  // message in one block.
  RequestSeed& Block(const std::string& bytes) {
    RequestInput::AppendBlock(input_, reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size()));
    return *this;
  }
  RequestSeed& Send(const Message& message) { return Block(Wire(message)); }
  // A reference into this object. In the chains below the seed is a temporary that lives until the
  // end of the full expression, long enough for Corpus::Add; keeping the reference any longer
  // would leave it dangling.
  const std::string& bytes() const { return input_; }

 private:
  std::string input_;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  // Binary mode matters because seeds hold arbitrary bytes, and text mode may translate line ends
  // on some platforms.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state and makes write() do nothing, so it is
  // caught here too.
  if (!out) {
    std::cerr << "make_corpus: cannot write " << path << "\n";
    std::exit(1);
  }
}

class Corpus {
 public:
  // Deletes the directory with everything in it, so seeds since renamed or dropped do not linger,
  // and neither does any other file kept there. A directory that does not exist yet is no error;
  // its parents are created as needed.
  explicit Corpus(fs::path dir) : dir_(std::move(dir)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void Add(const std::string& name, const std::string& bytes) {
    char prefix[8];
    // The count is raised before use, so the first seed, "login", becomes 001-login. Numbers
    // follow the order of the Add calls: a seed inserted in the middle renames all that come after
    // it.
    std::snprintf(prefix, sizeof prefix, "%03d-", ++count_);
    WriteFile(dir_ / (prefix + name), bytes);
  }

 private:
  fs::path dir_;
  int count_ = 0;
};

void WriteRequestSeeds(const fs::path& dir) {
  Corpus corpus(dir);
  const std::string one("\x01", 1), two("\x02", 1), three("\x03", 1);

  corpus.Add("login", RequestSeed(false, 0).Send(Request(REQ_AUTH, 0, {"bob", "secret"})).bytes());
  corpus.Add("login-again", RequestSeed(true, 3).Send(Request(REQ_AUTH, 0, {"abc", "pw"})).bytes());
  corpus.Add("login-one-field", RequestSeed(false, 0).Send(Request(REQ_AUTH, 0, {"bob"})).bytes());
  corpus.Add("info", RequestSeed(true, 3).Send(Request(REQ_INFO, 4, {})).bytes());
  corpus.Add("info-not-logged-in", RequestSeed(false, 0).Send(Request(REQ_INFO, 0, {})).bytes());
  corpus.Add("add", RequestSeed(true, 3).Send(Request(REQ_ADD, 1, {"cat"})).bytes());
  corpus.Add("add-no-field", RequestSeed(true, 3).Send(Request(REQ_ADD, 1, {})).bytes());
  corpus.Add("delete", RequestSeed(true, 3).Send(Request(REQ_DELETE, 2, {"cat"})).bytes());
  // The explicit length keeps the three zero bytes; built from the bare literal, the string would
  // end after its first byte.
  corpus.Add(
      "features",
      RequestSeed(true, 3).Send(Request(REQ_FEATURES, 4, {std::string("\x01\0\0\0", 4)})).bytes());
  // The usual shape of a chat: pairs of recipient id and byte field, then the text, so the count
  // is odd. Here three pairs and a text make seven fields. The chat seeds below vary this shape.
  corpus.Add("chat",
             RequestSeed(true, 3)
                 .Send(Request(REQ_CHAT, 7, {"bob", one, "cat", two, "eve", three, "hello"}))
                 .bytes());
  corpus.Add("chat-code-zero",
             RequestSeed(true, 3).Send(Request(0, 5, {"bob", one, "hi"})).bytes());
  corpus.Add("chat-text-only",
             RequestSeed(true, 2).Send(Request(REQ_CHAT, 0, {"just text"})).bytes());
  // Four pairs and a text, among them an empty recipient id and an empty byte field, with a
  // negative parameter.
  corpus.Add("chat-self-and-others",
             RequestSeed(true, 3)
                 .Send(Request(REQ_CHAT, -1, {"abc", one, "dan", two, "", three, "bobby", "", "x"}))
                 .bytes());
  corpus.Add(
      "chat-empty-sender-id",
      RequestSeed(true, 0).Send(Request(REQ_CHAT, 9, {"cat", "long byte field", "t"})).bytes());
  corpus.Add(
      "chat-long-text",
      RequestSeed(true, 3).Send(Request(REQ_CHAT, 3, {"bob", one, std::string(62, 'w')})).bytes());
  // Six pairs and a text make thirteen fields, one fewer than the count forged in tooMany below.
  // The last pair has an empty byte field.
  corpus.Add("chat-echo-overflow",
             RequestSeed(true, 1)
                 .Send(Request(REQ_CHAT, 1,
                               {"zz1", one, "zz2", one, "zz3", one, "zz4", one, "zz5", one, "zz6",
                                "", std::string(40, 'q')}))
                 .bytes());
  // Two fields leave no room for both a full pair and a text.
  corpus.Add("chat-even-count",
             RequestSeed(true, 3).Send(Request(REQ_CHAT, 0, {"bob", "hi"})).bytes());
  corpus.Add("chat-not-logged-in",
             RequestSeed(false, 0).Send(Request(REQ_CHAT, 0, {"bob", one, "hi"})).bytes());
  corpus.Add("unknown-command", RequestSeed(true, 3).Send(Request(RES_ECHO, 0, {"x"})).bytes());

  // Request() builds only well-formed messages, so the malformed seeds start from a valid one and
  // have a single byte overwritten.
  Message badSignature = Request(REQ_INFO, 0, {});
  badSignature.MutableBytes()[3] = '?';
  corpus.Add("three-bad-signatures",
             RequestSeed(true, 3).Send(badSignature).Send(badSignature).Send(badSignature).bytes());
  Message tooMany = Request(REQ_CHAT, 0, {"a"});
  // Claims fourteen fields where one is present, one more than the genuine thirteen-field message
  // sent last in this seed.
  tooMany.MutableBytes()[Message::kFieldCountOffset] = 14;
  Message negativeCount = Request(REQ_CHAT, 0, {"a"});
  // 0x80 is -128 when read as a signed byte.
  negativeCount.MutableBytes()[Message::kFieldCountOffset] = 0x80;
  Message thirteen =
      Request(REQ_CHAT, 0, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"});
  corpus.Add("field-counts",
             RequestSeed(true, 3).Send(tooMany).Send(negativeCount).Send(thirteen).bytes());
  Message negativeSlot = Request(REQ_CHAT, 0, {"bob", one, "text"});
  // 0xF0 is -16 when read as a signed byte.
  negativeSlot.MutableBytes()[Message::kLengthsOffset + 2] = 0xF0;
  corpus.Add("negative-slot", RequestSeed(true, 3).Send(negativeSlot).bytes());
  Message pastEnd = Request(REQ_AUTH, 0, {"bob", "pw"});
  // 100 is more than the 68 data bytes that the full-data seed below fills.
  pastEnd.MutableBytes()[Message::kLengthsOffset + 1] = 100;
  corpus.Add("field-past-end", RequestSeed(false, 0).Send(pastEnd).bytes());

  const std::string chat = Wire(Request(REQ_CHAT, 2, {"cat", two, "split in two"}));
  corpus.Add("short-header", RequestSeed(true, 3).Block(chat.substr(0, 20)).bytes());
  // The two blocks join up to the whole message. Its wire form must be at least 40 bytes long, or
  // the second substr throws.
  corpus.Add("split-request",
             RequestSeed(true, 3).Block(chat.substr(0, 40)).Block(chat.substr(40)).bytes());
  // The password check in db_offline.cpp gives a database error, so this login cannot succeed
  // against it. The next seed starts out logged in and covers follow-up requests from that state.
  corpus.Add("session", RequestSeed(false, 0)
                            .Send(Request(REQ_AUTH, 0, {"abc", "secret"}))
                            .Send(Request(REQ_INFO, 0, {}))
                            .Send(Request(REQ_ADD, 0, {"bob"}))
                            .Send(Request(REQ_CHAT, 1, {"bob", one, "hi bob"}))
                            .Send(Request(REQ_DELETE, 0, {"bob"}))
                            .bytes());
  corpus.Add("session-logged-in", RequestSeed(true, 3)
                                      .Send(Request(REQ_CHAT, 1, {"bob", one, "cat", two, "one"}))
                                      .Send(Request(REQ_CHAT, 2, {"cat", two, "two"}))
                                      .Send(Request(REQ_ADD, 0, {"dan"}))
                                      .Send(Request(0, 3, {"abc", three, "three"}))
                                      .bytes());
}

// message_fuzz input: a 100-byte record, then operations (see message_fuzz).
std::string Record(const Message& message) {
  // The full record whatever the message's length: the operations that follow must start at a
  // fixed offset, and after a shorter record their first bytes would be taken as part of it.
  return std::string(reinterpret_cast<const char*>(message.GetBytes()), Message::kRecordSize);
}

void WriteMessageSeeds(const fs::path& dir) {
  Corpus corpus(dir);
  // Twelve bytes, counted by hand because the literal begins with a zero byte and would otherwise
  // give an empty string.
  const std::string readAll = std::string("\x00\x03\x00\x04\x00\x05\x00\x06\x00\x02\x00\x10", 12);
  corpus.Add("fresh", Record(Message()) + readAll);
  corpus.Add("three-fields", Record(Request(REQ_CHAT, 7, {"bob", "\x01", "hello"})) + readAll);
  corpus.Add("thirteen-fields",
             Record(Request(REQ_CHAT, 0,
                            {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"})) +
                 readAll + std::string("\x01\x01z\x03\x06\x00\x00\x00", 8));
  // 60 and 8 bytes of fields, 68 in all.
  corpus.Add("full-data", Record(Request(REQ_AUTH, 0, {std::string(60, 'p'), "12345678"})) +
                              readAll + std::string("\x02\x05\x00\x00\x00\x00\x00", 7));
  // The literals are split after \x03 and \x06 because a hex escape takes in every hex digit after
  // it, and the a, b and c that follow are such digits. Each count (13, 7, 11, 6) must match its
  // bytes when they are edited: too small drops the tail, too large reads past the literal.
  std::string appends = std::string(
                            "\x01\x03"
                            "abc"
                            "\x02\x06"
                            "a\0b\0c\0",
                            13) +
                        std::string(
                            "\x03\x06\x01\x00\x00"
                            "\x01\x00",
                            7) +
                        std::string(
                            "\x04\xC0\xCE\xC1\xF5"
                            "\x05\xFF\xFF\xFF\xFF"
                            "\x06",
                            11) +
                        std::string(
                            "\x07\x11\x0E"
                            "\x07\x12\x80",
                            6) +
                        readAll;
  corpus.Add("appends", Record(Message()) + appends);
  Message broken = Request(REQ_CHAT, 0, {"x", "yy"});
  // 0xFB is -5 when read as a signed byte. As appends ends with readAll, this seed runs the
  // readAll bytes both before and after the appended ones.
  broken.MutableBytes()[Message::kLengthsOffset] = 0xFB;
  corpus.Add("negative-slot", Record(broken) + readAll + appends);
  // Ends after 17 bytes, well inside the 100-byte record, and so has no operations.
  corpus.Add("short-record", Wire(Request(REQ_INFO, 0, {})).substr(0, 17));
}

void WriteSettingsSeeds(const fs::path& dir) {
  Corpus corpus(dir);
  // The password holds '#', '=' and a space, which elsewhere in the file mark a comment, part a
  // name from its value and pad a line.
  corpus.Add("private-db",
             "# Private database, written by a script.\n"
             "db_name = tavu_db\n"
             "db_host = /tmp/tav/mysqld.sock\n"
             "db_user = tav\n"
             "db_password = 3f#a=b c\n");
  corpus.Add("tcp-host", "db_host = 127.0.0.1:3306\ndb_user=root\ndb_password=\n");
  corpus.Add("crlf-tabs", "\tdb_name\t=\ttavu_db\r\n  # indented comment\r\n\r\ndb_user = x\r\n");
  corpus.Add("later-wins", "db_name = a\ndb_name = b\n");
  corpus.Add("unknown-setting", "db_name = a\nport = 1000\n");
  corpus.Add("no-equals", "db_name = a\njust a password\n");
  corpus.Add("empty-name", "= value\n");
  corpus.Add("no-newline-at-end", "db_password = secret");
  // Fourteen bytes, counting the zero byte inside the value and the newline; without the length
  // the string would stop after "a".
  corpus.Add("nul-inside", std::string("db_user = a\0b\n", 14));
}

}  // namespace

// Exits with 0 on success, 1 when the dictionary differs or a seed cannot be built or written, and
// 2 on wrong usage.
int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--dict") {
    std::cout << Dictionary();
    return 0;
  }
  if (argc == 3 && first == "--check-dict") {
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that cannot be opened leaves the stream failed. An empty one does not, but its empty
    // text differs from the dictionary, so it fails as well.
    if (!in || text.str() != Dictionary()) {
      std::cerr << argv[2] << " is not the current dictionary; regenerate it with\n"
                << "  make_corpus --dict > " << argv[2] << "\n";
      return 1;
    }
    return 0;
  }
  // A leading '-' is refused so that a mistyped option is not taken for DIR. This also catches
  // --check-dict without its FILE.
  if (argc != 2 || first.empty() || first[0] == '-') {
    std::cerr << "usage: make_corpus DIR | --dict | --check-dict FILE\n";
    return 2;
  }
  const fs::path dir(first);
  // Each writer empties just its own subdirectory; anything else under DIR stays.
  WriteRequestSeeds(dir / "request");
  WriteMessageSeeds(dir / "message");
  WriteSettingsSeeds(dir / "settings");
  return 0;
}
