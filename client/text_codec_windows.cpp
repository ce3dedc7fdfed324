// TextCodec on Windows: the system's code-page conversions, through UTF-16.
// Each converter is the code page it converts to: toWire_ is the wire's,
// toLocal_ the local one.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "client/text_codec.h"

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "UTF-8", "CP949" and other "CP<number>" names; 0 for what Windows lacks.
UINT CodePage(const std::string& encoding) {
  const std::string name = Lower(encoding);
  if (name == "utf-8" || name == "utf8") return CP_UTF8;
  if (name.compare(0, 2, "cp") == 0 && name.size() > 2) {
    char* end = nullptr;
    const unsigned long page = std::strtoul(name.c_str() + 2, &end, 10);
    if (*end == '\0' && page > 0 && page < 65536 && IsValidCodePage(static_cast<UINT>(page)))
      return static_cast<UINT>(page);
  }
  return 0;
}

// Decodes bytes of page; false when strict and a byte sequence is invalid.
bool Widen(UINT page, const std::string& bytes, bool strict, std::wstring* wide) {
  wide->clear();
  if (bytes.empty()) return true;
  const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
  const int length = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(page, flags, bytes.data(), length, nullptr, 0);
  if (n <= 0) return false;
  wide->resize(static_cast<size_t>(n));
  MultiByteToWideChar(page, flags, bytes.data(), length, &(*wide)[0], n);
  return true;
}

// Encodes wide text in page; false when strict and a character has no form
// there (instead of a look-alike or the page's default character).
bool Narrow(UINT page, const wchar_t* wide, int length, bool strict, std::string* bytes) {
  bytes->clear();
  if (length == 0) return true;
  DWORD flags = 0;
  BOOL usedDefault = FALSE;
  BOOL* used = nullptr;
  if (page == CP_UTF8) {
    if (strict) flags = WC_ERR_INVALID_CHARS;
  } else {
    flags = WC_NO_BEST_FIT_CHARS;
    if (strict) used = &usedDefault;
  }
  const char* fallback = page == CP_UTF8 ? nullptr : "?";
  const int n = WideCharToMultiByte(page, flags, wide, length, nullptr, 0, fallback, used);
  if (n <= 0 || usedDefault) return false;
  bytes->resize(static_cast<size_t>(n));
  WideCharToMultiByte(page, flags, wide, length, &(*bytes)[0], n, fallback, used);
  return !usedDefault;
}

}  // namespace

std::unique_ptr<TextCodec> TextCodec::Create(const std::string& localEncoding,
                                             const std::string& wireEncoding, std::string* error) {
  const UINT local = CodePage(localEncoding), wire = CodePage(wireEncoding);
  if (local == 0 || wire == 0) {
    *error = "cannot convert from " + localEncoding + " to " + wireEncoding;
    return nullptr;
  }
  return std::unique_ptr<TextCodec>(new TextCodec(wire, local, localEncoding, wireEncoding));
}

// The console's code page, or the system's when there is no console.
std::string TextCodec::LocaleEncoding() {
  UINT page = GetConsoleOutputCP();
  if (page == 0) page = GetACP();
  return page == CP_UTF8 ? "UTF-8" : "CP" + std::to_string(page);
}

std::string TextCodec::WireEncodingName(const std::string& option) {
  const std::string name = Lower(option);
  if (name == "cp949" || name == "euc-kr" || name == "uhc") return "CP949";
  if (name == "utf-8" || name == "utf8") return "UTF-8";
  return "";
}

TextCodec::TextCodec(TextConverter toWire, TextConverter toLocal, std::string localEncoding,
                     std::string wireEncoding)
    : toWire_(toWire),
      toLocal_(toLocal),
      localEncoding_(std::move(localEncoding)),
      wireEncoding_(std::move(wireEncoding)) {}

TextCodec::~TextCodec() = default;

std::string TextCodec::DescribeFailure(const std::string& local, size_t offset) const {
  std::string hex;
  for (size_t i = offset; i < local.size() && i < offset + 4; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(local[i]));
    if (!hex.empty()) hex += ' ';
    hex += byte;
  }
  return "the text is not valid " + localEncoding_ + " (bytes " + hex + ")";
}

// Where the first byte sequence that does not decode in page starts.
size_t FirstInvalid(UINT page, const std::string& text) {
  size_t offset = 0;
  while (offset < text.size()) {
    size_t length = 1;
    for (; length <= 4 && offset + length <= text.size(); ++length)
      if (MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data() + offset,
                              static_cast<int>(length), nullptr, 0) > 0)
        break;
    if (length > 4 || offset + length > text.size()) return offset;
    offset += length;
  }
  return offset;
}

bool TextCodec::ToWire(const std::string& local, std::string* wire, std::string* error) {
  std::wstring wide;
  if (!Widen(toLocal_, local, true, &wide)) {
    *error = DescribeFailure(local, FirstInvalid(toLocal_, local));
    return false;
  }
  if (Narrow(toWire_, wide.data(), static_cast<int>(wide.size()), true, wire)) return true;
  // Name the first character that the wire encoding lacks (a surrogate pair
  // is one character).
  for (size_t i = 0; i < wide.size();) {
    const size_t units = (wide[i] >= 0xD800 && wide[i] < 0xDC00 && i + 1 < wide.size()) ? 2 : 1;
    std::string ignored, shown;
    if (!Narrow(toWire_, wide.data() + i, static_cast<int>(units), true, &ignored)) {
      Narrow(toLocal_, wide.data() + i, static_cast<int>(units), false, &shown);
      *error = "the character '" + shown + "' cannot be sent in " + wireEncoding_;
      return false;
    }
    i += units;
  }
  *error = "the text cannot be sent in " + wireEncoding_;
  return false;
}

// Lenient: each byte that does not decode comes out as '?'. Decoded one
// character at a time, since the system maps some bytes that no character
// starts with (0xFF in CP949) to private-use characters instead of failing.
std::string TextCodec::ToLocal(const std::string& wire) {
  std::wstring wide;
  size_t offset = 0;
  while (offset < wire.size()) {
    wchar_t one[2];
    int units = 0;
    size_t length = 1;
    for (; length <= 4 && offset + length <= wire.size(); ++length) {
      units = MultiByteToWideChar(toWire_, MB_ERR_INVALID_CHARS, wire.data() + offset,
                                  static_cast<int>(length), one, 2);
      if (units > 0) break;
    }
    if (units <= 0 || (units == 1 && one[0] >= 0xE000 && one[0] <= 0xF8FF)) {
      wide += L'?';
      ++offset;
      continue;
    }
    wide.append(one, static_cast<size_t>(units));
    offset += length;
  }
  std::string local;
  Narrow(toLocal_, wide.data(), static_cast<int>(wide.size()), false, &local);
  return local;
}
