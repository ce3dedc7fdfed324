// Command codes of the wire protocol: two CP949 characters read as one
// little-endian 32-bit word (bytes 12 to 15 of a Message).
#pragma once

#include <cstdint>

// Requests.
constexpr uint32_t REQ_AUTH = 0xF5C1CEC0;    // log in with id and password
constexpr uint32_t REQ_INFO = 0xB8BAA4C1;    // friend list
constexpr uint32_t REQ_ADD = 0xA1B0DFC3;     // add a friend
constexpr uint32_t REQ_DELETE = 0xA6C1E8BB;  // delete a friend
constexpr uint32_t REQ_CHAT = 0xC3C6A4C3;    // chat line; the value 0 is handled alike
// Additions to the protocol that a client asks for: none of the codes below
// reaches a client that never sends REQ_FEATURES.
constexpr uint32_t REQ_FEATURES = 0xC9B4E2B1;  // the additions a client understands

// Replies.
constexpr uint32_t RES_AUTH_OK = 0xF8B0BABC;
constexpr uint32_t RES_AUTH_FAIL = 0xB2B8B2C6;
constexpr uint32_t RES_ERROR = 0xAFB7A1BF;
constexpr uint32_t RES_FRIENDS = 0xB8B1A3C4;
constexpr uint32_t RES_ADD_OK = 0xD9B4E8BD;
constexpr uint32_t RES_ADD_FAIL = 0xB8BEF8B8;
constexpr uint32_t RES_DELETE_OK = 0xF2BFF6CB;
constexpr uint32_t RES_DELETE_FAIL = 0xF7C1C6BE;
constexpr uint32_t RES_ECHO = 0xDAC4A1BF;
constexpr uint32_t RES_FEATURES = 0xF8BFF6C1;  // the additions now on for the connection

// Sent unasked to a chat recipient.
constexpr uint32_t MSG_TALK = 0xADC8EBB4;
// Sent unasked to a client that turned presence on: a friend came or went.
constexpr uint32_t MSG_PRESENCE = 0xD3BCA2C1;
// Sent unasked to a client that asked for its kept lines: a line kept for
// it while it was away.
constexpr uint32_t MSG_KEPT = 0xFCB0B8BA;

// The additions, as bits of the mask that REQ_FEATURES and RES_FEATURES carry.
constexpr uint32_t FEATURE_PRESENCE = 1u << 0;
// Lines kept for members who are away: the echo says which recipients a
// line was kept for; and, apart, the member's own kept lines are handed over.
constexpr uint32_t FEATURE_KEPT_ECHO = 1u << 1;
constexpr uint32_t FEATURE_KEPT_LINES = 1u << 2;

// Friend states in a RES_FRIENDS entry.
constexpr int FRIEND_ONLINE = 6;
constexpr int FRIEND_OFFLINE = 4;
