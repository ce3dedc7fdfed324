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

// Sent unasked to a chat recipient.
constexpr uint32_t MSG_TALK = 0xADC8EBB4;

// Friend states in a RES_FRIENDS entry.
constexpr int FRIEND_ONLINE = 6;
constexpr int FRIEND_OFFLINE = 4;
