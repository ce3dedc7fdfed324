// TextCodec: converts text between the local encoding (the terminal's, from
// the locale) and the wire encoding the server and its database speak (CP949
// unless told otherwise). Everything a member types goes to the wire through
// ToWire, which refuses what the wire encoding cannot say; everything the
// server sends comes back through ToLocal, which never drops a message for a
// bad byte. Owns its two iconv descriptors (on Windows: two code pages, for
// the system's own conversions); one thread at a time.
#pragma once

#include <memory>
#include <string>

#if defined(_WIN32)
using TextConverter = unsigned int;  // the code page converted to
#else
#include <iconv.h>
using TextConverter = iconv_t;
#endif

class TextCodec {
 public:
  // Encoding names as iconv knows them ("UTF-8", "CP949"). Null with *error
  // set when iconv cannot convert between the two.
  static std::unique_ptr<TextCodec> Create(const std::string& localEncoding,
                                           const std::string& wireEncoding, std::string* error);

  // The locale's character encoding; setlocale(LC_ALL, "") must have run.
  static std::string LocaleEncoding();

  // Maps a --encoding value (cp949, utf-8, case-insensitive) to its iconv
  // name; empty for a value the client does not offer.
  static std::string WireEncodingName(const std::string& option);

  ~TextCodec();
  TextCodec(const TextCodec&) = delete;
  TextCodec& operator=(const TextCodec&) = delete;

  // Strict: false, with *error naming the first character that does not
  // convert, when the text is not valid in the local encoding or has a
  // character the wire encoding lacks.
  bool ToWire(const std::string& local, std::string* wire, std::string* error);

  // Lenient: each byte that does not decode becomes '?'.
  std::string ToLocal(const std::string& wire);

  const std::string& LocalEncoding() const { return localEncoding_; }
  const std::string& WireEncoding() const { return wireEncoding_; }

 private:
  TextCodec(TextConverter toWire, TextConverter toLocal, std::string localEncoding,
            std::string wireEncoding);
  // Why the local text from offset on does not convert.
  std::string DescribeFailure(const std::string& local, size_t offset) const;

  TextConverter toWire_;
  TextConverter toLocal_;
  std::string localEncoding_;
  std::string wireEncoding_;
};
