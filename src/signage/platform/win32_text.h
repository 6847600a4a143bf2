// Text helpers for the Windows sources of the platform seams: UTF-8 to and
// from the system's UTF-16, and the system's message for an error code in
// the lower-case form the program's errors use, and a file error built on it. Windows builds only.
//
// Stateless; safe to call from any thread.
#pragma once

#include <windows.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "signage/base/ascii.h"
#include "signage/base/result.h"

namespace signage::win32 {

// text as UTF-16; nothing when it is not valid UTF-8 or holds a NUL
// character, which no system name may hold.
inline std::optional<std::wstring> wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n);
  return out;
}

// UTF-16 text as UTF-8; unpaired surrogates become U+FFFD.
inline std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// The system's text for err (from module when given, e.g. WinHTTP's), first
// letter in lower case, without the final full stop and line break.
inline std::string systemMessage(DWORD err, HMODULE module = nullptr) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  const DWORD n = ::FormatMessageW(flags, module, err, 0, reinterpret_cast<LPWSTR>(&buffer), 0,
                                   nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = utf8(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "system error " + std::to_string(err);
  return LowerFirstAscii(std::move(text));
}

// "<op> <what>: <system message>", coded kNotFound for a missing file or
// folder, kPermission for a refused, write-protected or locked one,
// kInternal otherwise.
inline Error fileError(std::string_view op, std::string_view what, DWORD err) {
  const ErrorCode code = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
                             ? ErrorCode::kNotFound
                         : (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT ||
                            err == ERROR_SHARING_VIOLATION)
                             ? ErrorCode::kPermission
                             : ErrorCode::kInternal;
  return Error(code, std::string(op) + " " + std::string(what) + ": " + systemMessage(err));
}

}  // namespace signage::win32
