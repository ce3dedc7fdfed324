// The lines the server writes to its console, word for word. Operators'
// scripts and the tests match them, so their spelling (typos included) is
// part of the interface: change one here or not at all. Each is the text of
// one line without its '\n'; those ending in ':' or ' : ' are followed on the
// same line by a value (a count, a header as text, an address).
#pragma once

#include <string>

namespace console_lines {

inline constexpr char kConnected[] = "connected";
inline constexpr char kSessCount[] = "Sess_Count : ";    // and the number of sessions
inline constexpr char kReceived[] = "Packet Recieved:";  // and the received header
inline constexpr char kADPing[] = "ADPing";
inline constexpr char kNoSession[] = "AZ : Session Not Found";
inline constexpr char kRespond[] = "Respond:";  // and the reply's header
inline constexpr char kBlocked[] = "SPSThread BLOCKED";
inline constexpr char kSpsDestroyed[] = "SPSThread Destroyed";
inline constexpr char kClosing[] = "Closing:";  // and the connection's address
inline constexpr char kBufferDestroyed[] = "Packet Buffer Destroyed";
inline constexpr char kSessionDeleted[] = "Session Deleted";
inline constexpr char kWaitSps[] = "Wait until SPSThread die";
inline constexpr char kConnectionClosed[] = "Connection Closed";
inline constexpr char kDbConnectionFailed[] = "DB Connection failed!";

// text and its '\n', as written.
inline std::string Line(const std::string& text) { return text + '\n'; }

}  // namespace console_lines
