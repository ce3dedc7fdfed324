// The console's output on Windows: straight to the standard output handle
// (a console, a pipe or a file under a service manager).
#include "platform/console_output.h"
#include "platform/win32.h"

namespace console_output {

void WriteAll(const std::string& text) {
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

void Pause(long nanos) { Sleep(static_cast<DWORD>(nanos / (1000 * 1000))); }

}  // namespace console_output
