/*
 * Turns a finished command's report, or one line that came in, into the text to show, without
 * writing it. In JSON mode everything goes to out, errors and notes as objects of their own, so a
 * program reads a single stream. In text mode out holds the results, while failures, notes and
 * missed recipients go to err. The command methods hand a failed report to Failure, except that
 * Say shows one that names recipients as a partial result.
 */
#include "client/result_printer.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "client/comma_list.h"
#include "platform/utc_text.h"

namespace {

#ifdef _WIN32
// Windows has no wcwidth: the columns a console gives the wide (East Asian)
// characters, the combining ones and the rest. Windows' wchar_t is UTF-16,
// so a character past the first plane comes as two halves of one column
// each, which a console shows as about that.
int wcwidth(wchar_t c) {
  const unsigned u = static_cast<unsigned>(c);
  // Control characters give -1, as with the POSIX function; DisplayWidth counts them as no column.
  if (u < 0x20 || u == 0x7F) return -1;
  if ((u >= 0x0300 && u <= 0x036F) || u == 0x200B) return 0;
  const bool wide = (u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0xA4CF) ||
                    (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xF900 && u <= 0xFAFF) ||
                    (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFF60) ||
                    (u >= 0xFFE0 && u <= 0xFFE6);
  return wide ? 2 : 1;
}
#endif

using Outcome = CommandReport::Outcome;

// These words appear as kind in the JSON error objects, so a program may depend on them.
const char* KindName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kConnectionError:
      return "connection";
    case Outcome::kUsageError:
      return "usage";
  }
  return "error";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += ResultPrinter::JsonString(items[i]);
  }
  return out + "]";
}

std::string PadTo(const std::string& text, int width) {
  // A text already at or past the width comes back whole, and the test on pad keeps a negative
  // count from turning into a huge size.
  const int pad = width - ResultPrinter::DisplayWidth(text);
  return text + std::string(pad > 0 ? pad : 0, ' ');
}

// What others sent, made safe for a terminal: control bytes shown as '?'.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up stay, or multi-byte characters would break; one byte replaces one, so the
    // length holds.
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return out;
}

}  // namespace

// Bytes from 0x80 up pass through as they are, so the JSON is in the encoding the text came in.
std::string ResultPrinter::JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// mbrtowc follows the process's locale, so the count is right only where that matches the text. In
// a UTF-8 locale an 'a' and one Hangul syllable are 4 bytes and 1 + 2 = 3 columns.
int ResultPrinter::DisplayWidth(const std::string& text) {
  std::mbstate_t state{};
  const char* p = text.data();
  size_t left = text.size();
  int width = 0;
  while (left > 0) {
    wchar_t wide;
    const size_t used = std::mbrtowc(&wide, p, left, &state);
    // -1 is an invalid sequence, -2 one cut off by the end of the text; after either, state is of
    // no further use and has to start over.
    if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
      // Not a character here: count the byte as one column and go on.
      state = std::mbstate_t{};
      ++width;
      ++p;
      --left;
      continue;
    }
    const int columns = wcwidth(wide);
    width += columns > 0 ? columns : 0;
    // A NUL gives 0 used bytes, and without a step of one the loop would stay on it for ever.
    p += used == 0 ? 1 : used;
    left -= used == 0 ? 1 : used;
  }
  return width;
}

ResultPrinter::Output ResultPrinter::Failure(const CommandReport& result) const {
  Output output;
  if (json_)
    output.out = std::string("{\"type\":\"error\",\"kind\":\"") + KindName(result.outcome) +
                 "\",\"message\":" + JsonString(result.message) + "}\n";
  else
    output.err = "tav-client: " + result.message + "\n";
  return output;
}

ResultPrinter::Output ResultPrinter::Note(const CommandReport& result) const {
  Output output;
  if (result.message.empty()) return output;
  if (json_)
    output.out = "{\"type\":\"note\",\"message\":" + JsonString(result.message) + "}\n";
  else
    output.err = "note: " + result.message + "\n";
  return output;
}

ResultPrinter::Output ResultPrinter::Login(const CommandReport& result,
                                           const std::string& id) const {
  if (!result.Ok()) return Failure(result);
  Output output = Note(result);
  // The login object goes ahead of the note, which already sits in output.out.
  if (json_)
    output.out = "{\"type\":\"login\",\"id\":" + JsonString(id) + "}\n" + output.out;
  else
    output.out = "logged in as " + id + "\n";
  return output;
}

ResultPrinter::Output ResultPrinter::Friends(const CommandReport& result) const {
  if (!result.Ok()) return Failure(result);
  Output output = Note(result);
  if (json_) {
    // An empty list gives no friend objects at all in JSON, just the note if there is one.
    std::string lines;
    for (const FriendList::Entry& entry : result.friends)
      lines += "{\"type\":\"friend\",\"id\":" + JsonString(entry.id) +
               ",\"online\":" + (entry.online ? "true" : "false") +
               ",\"group\":" + JsonString(entry.group) + "}\n";
    output.out = lines + output.out;
    return output;
  }
  if (result.friends.empty()) {
    output.out = "no friends on your list\n";
    return output;
  }
  // Starts at 2, the width of the heading ID. STATE takes 9 columns, two more than "offline"; with
  // a longest id of 5 columns, GROUP begins after 9 + 7 = 16.
  int idWidth = 2;
  for (const FriendList::Entry& entry : result.friends)
    idWidth = std::max(idWidth, DisplayWidth(Printable(entry.id)));
  std::string table = PadTo("STATE", 9) + PadTo("ID", idWidth + 2) + "GROUP\n";
  for (const FriendList::Entry& entry : result.friends) {
    // The last column is not padded, so an empty group would leave the row ending in blanks; they
    // are cut off.
    std::string row = PadTo(entry.online ? "online" : "offline", 9) +
                      PadTo(Printable(entry.id), idWidth + 2) + Printable(entry.group);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    table += row + "\n";
  }
  output.out = table;
  return output;
}

ResultPrinter::Output ResultPrinter::FriendChange(const CommandReport& result,
                                                  const std::string& command,
                                                  const std::string& id) const {
  if (!result.Ok()) return Failure(result);
  Output output;
  if (json_)
    output.out = "{\"type\":" + JsonString(command) + ",\"id\":" + JsonString(id) + "}\n";
  else
    output.out = result.message + "\n";
  return output;
}

ResultPrinter::Output ResultPrinter::Say(const CommandReport& result) const {
  // A line the server echoed is shown as such, the recipients it missed too.
  const bool echoed = result.Ok() || !result.reached.empty() || !result.unreached.empty() ||
                      !result.unknown.empty();
  if (!echoed) return Failure(result);
  // The note is dropped when someone was missed or is in doubt, since the output below names them.
  Output output = result.unreached.empty() && result.unknown.empty() ? Note(result) : Output();
  if (json_) {
    // reached and unreached are present even when empty; unknown and kept appear only with names
    // in them. A recipient the line was kept for is not taken out of unreached here, unlike in the
    // text below.
    output.out = "{\"type\":\"say\",\"reached\":" + JsonList(result.reached) +
                 ",\"unreached\":" + JsonList(result.unreached) +
                 (result.unknown.empty() ? "" : ",\"unknown\":" + JsonList(result.unknown)) +
                 (result.kept.empty() ? "" : ",\"kept\":" + JsonList(result.kept)) + "}\n" +
                 output.out;
    return output;
  }
  if (!result.reached.empty()) output.out = "delivered to " + CommaList(result.reached) + "\n";
  std::vector<std::string> lost;
  // With bob and carol unreached and the line kept for carol, bob alone is called not reached and
  // carol gets the kept line.
  for (const std::string& id : result.unreached)
    if (std::find(result.kept.begin(), result.kept.end(), id) == result.kept.end())
      lost.push_back(id);
  if (!lost.empty()) output.err += "not reached (not logged in): " + CommaList(lost) + "\n";
  if (!result.kept.empty()) output.err += "kept for " + CommaList(result.kept) + " (away)\n";
  if (!result.unknown.empty())
    output.err +=
        "the server's echo was cut; not known whether reached: " + CommaList(result.unknown) + "\n";
  return output;
}

ResultPrinter::Output ResultPrinter::Talk(const MemberSession::TalkLine& line) const {
  Output output;
  // In each of the three forms an empty sender is shown as "(no id)" in text, while JSON passes
  // the empty string on.
  if (line.presence) {
    if (json_)
      output.out = "{\"type\":\"presence\",\"id\":" + JsonString(line.sender) +
                   ",\"online\":" + (line.online ? "true" : "false") + "}\n";
    else
      output.out = (line.sender.empty() ? std::string("(no id)") : Printable(line.sender)) +
                   (line.online ? " is online\n" : " went away\n");
    return output;
  }
  if (line.kept) {
    const std::string sent = UtcText(line.sentAt);
    if (json_)
      output.out = "{\"type\":\"kept\",\"from\":" + JsonString(line.sender) +
                   ",\"text\":" + JsonString(line.text) + ",\"sent\":" + JsonString(sent) + "}\n";
    else
      output.out = "[kept, sent " + sent + "] " +
                   (line.sender.empty() ? std::string("(no id)") : Printable(line.sender)) + ": " +
                   Printable(line.text) + "\n";
    return output;
  }
  if (json_)
    output.out = "{\"type\":\"talk\",\"from\":" + JsonString(line.sender) +
                 ",\"text\":" + JsonString(line.text) + "}\n";
  else
    output.out = (line.sender.empty() ? std::string("(no id)") : Printable(line.sender)) + ": " +
                 Printable(line.text) + "\n";
  return output;
}

ResultPrinter::Output ResultPrinter::Listening(const std::string& id) const {
  Output output;
  // In text mode this goes to err, so that out is left to what comes in.
  if (json_)
    output.out = "{\"type\":\"listening\",\"id\":" + JsonString(id) + "}\n";
  else
    output.err = "listening as " + id + " (Ctrl-C to stop)\n";
  return output;
}
