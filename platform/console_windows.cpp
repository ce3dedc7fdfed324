#include <windows.h>

#include "platform/console.h"

void ConsoleWrite(const std::string& text) {
  // One WriteFile per text, straight to the standard output handle (a
  // console, a pipe or a file under a service manager): no C runtime buffer
  // to flush or lock, so nothing waits when the output is a pipe.
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;  // no console: serving goes on
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const DWORD chunk = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(out, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}
