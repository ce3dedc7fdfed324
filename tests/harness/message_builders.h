// Builders and readers for protocol messages in tests: requests as a client
// sends them, fields read back as byte strings, and names of command codes
// for readable failure messages.
//
//   Message login = MakeRequest(REQ_AUTH, 0, {"abc", "secret"});
//   EXPECT_EQ(Fields(reply), (std::vector<std::string>{"hello"}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "protocol/command_codes.h"
#include "protocol/message.h"

// A request with the signature, code, param and the fields in order (each
// may hold any bytes, NULs included). A failure when they do not fit.
Message MakeRequest(uint32_t code, int param, std::initializer_list<std::string> fields = {});
Message MakeRequest(uint32_t code, int param, const std::vector<std::string>& fields);

// The first GetWireLength() bytes, as sent.
std::string WireBytes(const Message& message);

// All 100 bytes of the record: the message and the zeros after it, as a
// block that one receive takes whole even when blocks arrive back to back.
std::string RecordBytes(const Message& message);

// Bytes as the server logs them: up to the first zero byte, at most limit,
// control bytes (0x01 to 0x1F, 0x7F) written as \xNN.
std::string LoggedText(const std::string& bytes, size_t limit);

// Field i as bytes; empty when it cannot be read.
std::string Field(const Message& message, int i);
// All fields present, in order.
std::vector<std::string> Fields(const Message& message);

// "REQ_AUTH", "RES_ERROR"..., or the value in hex for any other code.
std::string CommandName(uint32_t code);

// Bytes as hex pairs separated by spaces ("BF A1 B7 AF").
std::string Hex(const std::string& bytes);
