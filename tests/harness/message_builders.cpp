/*
 * Turns test data into protocol messages and messages back into strings that gtest can compare and
 * print. MakeRequest fills a Message field by field, Fields reads one back through Field, and
 * WireBytes and RecordBytes copy out its raw bytes. LoggedText, CommandName and Hex produce text
 * for expected log lines and failure messages.
 */
#include "tests/harness/message_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

Message MakeRequest(uint32_t code, int param, const std::vector<std::string>& fields) {
  Message message;
  message.SetCommand(code);
  message.SetParam(param);
  for (const std::string& field : fields) {
    // A field that does not fit is reported and the loop goes on, so the returned message may lack
    // it yet hold later, shorter ones.
    if (message.AppendBytes(field.data(), static_cast<int>(field.size())) < 0) {
      ADD_FAILURE() << "MakeRequest: field of " << field.size() << " bytes does not fit";
    }
  }
  return message;
}

Message MakeRequest(uint32_t code, int param, std::initializer_list<std::string> fields) {
  // Naming std::vector selects the other overload; passing the list on as it is would call this
  // function again.
  return MakeRequest(code, param, std::vector<std::string>(fields));
}

std::string WireBytes(const Message& message) {
  return std::string(reinterpret_cast<const char*>(message.GetBytes()),
                     static_cast<size_t>(message.GetWireLength()));
}

std::string RecordBytes(const Message& message) {
  return std::string(reinterpret_cast<const char*>(message.GetBytes()), Message::kRecordSize);
}

std::string LoggedText(const std::string& bytes, size_t limit) {
  // The limit counts raw bytes and is applied before escaping, so the result can be longer than
  // limit: "ab\x01cd" with limit 3 gives ab\x01, six characters.
  std::string text = bytes.substr(0, std::min(limit, bytes.size()));
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  std::string logged;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      logged += escape;
    } else {
      logged += static_cast<char>(c);
    }
  }
  return logged;
}

std::string Field(const Message& message, int i) {
  std::string field;
  // An empty field and an unreadable one both give ""; the field count tells them apart.
  return message.ReadField(i, &field) ? field : "";
}

std::vector<std::string> Fields(const Message& message) {
  std::vector<std::string> fields;
  for (int i = 0; i < message.GetFieldCount() && i < Message::kMaxFields; ++i) {
    fields.push_back(Field(message, i));
  }
  return fields;
}

std::string CommandName(uint32_t code) {
  struct Named {
    uint32_t code;
    const char* name;
  };
  static const Named kNames[] = {
      {REQ_AUTH, "REQ_AUTH"},
      {REQ_INFO, "REQ_INFO"},
      {REQ_ADD, "REQ_ADD"},
      {REQ_DELETE, "REQ_DELETE"},
      {REQ_CHAT, "REQ_CHAT"},
      {RES_AUTH_OK, "RES_AUTH_OK"},
      {RES_AUTH_FAIL, "RES_AUTH_FAIL"},
      {RES_ERROR, "RES_ERROR"},
      {RES_FRIENDS, "RES_FRIENDS"},
      {RES_ADD_OK, "RES_ADD_OK"},
      {RES_ADD_FAIL, "RES_ADD_FAIL"},
      {RES_DELETE_OK, "RES_DELETE_OK"},
      {RES_DELETE_FAIL, "RES_DELETE_FAIL"},
      {RES_ECHO, "RES_ECHO"},
      {MSG_TALK, "MSG_TALK"},
      {REQ_FEATURES, "REQ_FEATURES"},
      {RES_FEATURES, "RES_FEATURES"},
      {MSG_PRESENCE, "MSG_PRESENCE"},
      {MSG_KEPT, "MSG_KEPT"},
  };
  for (const Named& named : kNames) {
    if (named.code == code) return named.name;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

std::string Hex(const std::string& bytes) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The cast avoids sign extension: where char is signed, byte 0xBF would otherwise print as
    // FFFFFFBF and overrun the two digits planned for.
    std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", static_cast<unsigned char>(bytes[i]));
    text += pair;
  }
  return text;
}
