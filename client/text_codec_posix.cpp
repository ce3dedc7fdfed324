/*
 * Converts text between the local and the wire encoding through two iconv descriptors, one per
 * direction. Create opens both or neither, and the destructor closes them. ToWire stops at the
 * first failure and has DescribeFailure tell bytes that are invalid locally from a character the
 * wire encoding lacks; ToLocal puts '?' for a bad byte and goes on. Both begin by resetting their
 * descriptor, because iconv keeps its state between calls.
 */
#include "client/text_codec.h"

#include <langinfo.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace {

// iconv_open reports failure with this value, not with null.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, so the lambda takes unsigned
  // char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Up to eight bytes of text from offset, as hex, for an error message.
std::string HexAround(const std::string& text, size_t offset) {
  std::string out;
  // Four bytes at most: offset 2 of a ten-byte text shows bytes 2 to 5, and fewer appear near the
  // end.
  for (size_t i = offset; i < text.size() && i < offset + 4; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(text[i]));
    if (!out.empty()) out += ' ';
    out += byte;
  }
  return out;
}

// Length of the one character at the start of bytes in encoding, or 0 when
// the bytes do not start with a valid character.
size_t CharacterLength(const std::string& encoding, const char* bytes, size_t length) {
  iconv_t decoder = iconv_open("WCHAR_T", encoding.c_str());
  if (decoder == kNoConverter) return 0;
  char* in = const_cast<char*>(bytes);
  size_t inLeft = length;
  wchar_t one;
  char* out = reinterpret_cast<char*>(&one);
  // Room for a single wchar_t makes iconv stop after one character, so the input it used up is
  // that character's length: UTF-8 C3 A9 21 gives 2. Nothing written means no valid start.
  size_t outLeft = sizeof one;
  iconv(decoder, &in, &inLeft, &out, &outLeft);
  iconv_close(decoder);
  if (outLeft != 0) return 0;
  return length - inLeft;
}

}  // namespace

std::unique_ptr<TextCodec> TextCodec::Create(const std::string& localEncoding,
                                             const std::string& wireEncoding, std::string* error) {
  iconv_t toWire = iconv_open(wireEncoding.c_str(), localEncoding.c_str());
  if (toWire == kNoConverter) {
    *error = "cannot convert from " + localEncoding + " to " + wireEncoding;
    return nullptr;
  }
  iconv_t toLocal = iconv_open(localEncoding.c_str(), wireEncoding.c_str());
  if (toLocal == kNoConverter) {
    // The first descriptor has no owner yet, so it is closed here.
    iconv_close(toWire);
    *error = "cannot convert from " + wireEncoding + " to " + localEncoding;
    return nullptr;
  }
  return std::unique_ptr<TextCodec>(new TextCodec(toWire, toLocal, localEncoding, wireEncoding));
}

std::string TextCodec::LocaleEncoding() { return nl_langinfo(CODESET); }

std::string TextCodec::WireEncodingName(const std::string& option) {
  const std::string name = Lower(option);
  if (name == "cp949" || name == "euc-kr" || name == "uhc") return "CP949";
  if (name == "utf-8" || name == "utf8") return "UTF-8";
  return "";
}

TextCodec::TextCodec(iconv_t toWire, iconv_t toLocal, std::string localEncoding,
                     std::string wireEncoding)
    : toWire_(toWire),
      toLocal_(toLocal),
      localEncoding_(std::move(localEncoding)),
      wireEncoding_(std::move(wireEncoding)) {}

std::string TextCodec::DescribeFailure(const std::string& local, size_t offset) const {
  const size_t length =
      CharacterLength(localEncoding_, local.data() + offset, local.size() - offset);
  if (length == 0)
    return "the text is not valid " + localEncoding_ + " (bytes " + HexAround(local, offset) + ")";
  return "the character '" + local.substr(offset, length) + "' cannot be sent in " + wireEncoding_;
}

TextCodec::~TextCodec() {
  iconv_close(toWire_);
  iconv_close(toLocal_);
}

bool TextCodec::ToWire(const std::string& local, std::string* wire, std::string* error) {
  iconv(toWire_, nullptr, nullptr, nullptr, nullptr);
  wire->clear();
  char* in = const_cast<char*>(local.data());
  size_t inLeft = local.size();
  char buffer[256];
  while (inLeft > 0) {
    char* out = buffer;
    size_t outLeft = sizeof buffer;
    const size_t done = iconv(toWire_, &in, &inLeft, &out, &outLeft);
    // Output made before a stop counts too, so it is kept before the result is looked at. A full
    // buffer (E2BIG) just means another round from where in now points; after a real failure *wire
    // holds the part that converted.
    wire->append(buffer, out - buffer);
    if (done != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    *error = DescribeFailure(local, local.size() - inLeft);
    return false;
  }
  // With no input, iconv writes whatever an encoding with shift states needs to return to its
  // initial state.
  char* out = buffer;
  size_t outLeft = sizeof buffer;
  iconv(toWire_, nullptr, nullptr, &out, &outLeft);
  wire->append(buffer, out - buffer);
  return true;
}

std::string TextCodec::ToLocal(const std::string& wire) {
  iconv(toLocal_, nullptr, nullptr, nullptr, nullptr);
  std::string local;
  char* in = const_cast<char*>(wire.data());
  size_t inLeft = wire.size();
  char buffer[256];
  while (inLeft > 0) {
    char* out = buffer;
    size_t outLeft = sizeof buffer;
    const size_t done = iconv(toLocal_, &in, &inLeft, &out, &outLeft);
    local.append(buffer, out - buffer);
    if (done != static_cast<size_t>(-1) || errno == E2BIG) continue;
    // EILSEQ or EINVAL: show the byte as '?' and go on after it.
    local += '?';
    // Skips a single byte, not a whole character, so decoding can pick up at the very next one:
    // UTF-8 41 FF 42 comes out as A?B.
    ++in;
    --inLeft;
    iconv(toLocal_, nullptr, nullptr, nullptr, nullptr);
  }
  char* out = buffer;
  size_t outLeft = sizeof buffer;
  iconv(toLocal_, nullptr, nullptr, &out, &outLeft);
  local.append(buffer, out - buffer);
  return local;
}
