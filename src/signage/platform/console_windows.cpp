#include <windows.h>

#include <atomic>
#include <string>

#include "signage/platform/console.h"
#include "signage/platform/win32_text.h"

// The read blocks in ReadFile; a stop cancels it with CancelSynchronousIo on
// the reading thread. Where the system cannot cancel it (an old Wine, for
// one) the read goes on until a line or the end of input arrives, and the
// stop is then reported. A console's Ctrl+C ends the read as well: ReadFile
// then returns no bytes with ERROR_OPERATION_ABORTED.

namespace signage {
namespace {

Error systemError(DWORD err) {
  return Error::Unavailable("read standard input: " + win32::systemMessage(err));
}

}  // namespace

Result<std::string> readStdinLine(std::stop_token stop) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return Error::Unavailable("EOF");
  HANDLE self = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                         0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return systemError(::GetLastError());
  }
  std::atomic<bool> reading{false};
  std::string line;
  Result<std::string> result = Error::Unavailable("EOF");
  {
    // Cancels until the read has ended; bounded, in case the system cannot.
    std::stop_callback on_stop(stop, [&] {
      for (int i = 0; i < 200 && reading.load(); ++i) {
        ::CancelSynchronousIo(self);
        ::Sleep(5);
      }
    });
    char buf[4096];
    for (;;) {
      reading.store(true);
      if (stop.stop_requested()) {
        reading.store(false);
        result = Error::Cancelled("interrupted");
        break;
      }
      DWORD n = 0;
      ::SetLastError(ERROR_SUCCESS);
      const BOOL ok = ::ReadFile(in, buf, sizeof buf, &n, nullptr);
      const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      reading.store(false);
      if (stop.stop_requested()) {
        result = Error::Cancelled("interrupted");
        break;
      }
      if (!ok) {
        // A closed pipe is the end of input.
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
        if (err == ERROR_OPERATION_ABORTED) {
          result = Error::Cancelled("interrupted");
          break;
        }
        result = systemError(err);
        break;
      }
      if (n == 0) {
        if (::GetLastError() == ERROR_OPERATION_ABORTED) result = Error::Cancelled("interrupted");
        break;
      }
      const std::string_view chunk(buf, n);
      if (const std::size_t feed = chunk.find('\n'); feed != std::string_view::npos) {
        line.append(chunk.substr(0, feed));
        result = std::move(line);
        break;
      }
      line.append(chunk);
    }
  }
  ::CloseHandle(self);
  return result;
}

}  // namespace signage
