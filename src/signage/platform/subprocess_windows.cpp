/*
 * Starts a child with CreateProcessW and wraps its process handle and the parent's ends of two
 * pipes in an object that waits, kills and reads lines. Start joins the quoted arguments into one
 * command line, sets the extra variables in this process for the child to inherit, and passes the
 * child's pipe ends as its standard handles. WindowsChild then owns the remaining three handles
 * and closes them in its destructor. Once Wait has stored the exit code, Kill does nothing.
 */
#include <windows.h>

#include <string>

#include "signage/platform/subprocess.h"
#include "signage/platform/win32_text.h"

namespace signage {
namespace {

using win32::systemMessage;
using win32::wide;

// One argument quoted the way the C runtime's command-line parser reads it
// back: backslashes doubled only where they precede a quote.
std::wstring quoteArg(const std::wstring& arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1, the odd one escaping the quote: one backslash
    // and a quote become three and a quote. Before any other character they stay as they are.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // Trailing backslashes come right before the closing quote, so they are doubled to keep it from
  // being read as escaped.
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

class WindowsChild final : public Subprocess {
 public:
  WindowsChild(HANDLE process, HANDLE input, HANDLE output)
      : process_(process), input_(input), output_(output) {}

  ~WindowsChild() override {
    if (!exit_code_) {
      Kill();
      ::WaitForSingleObject(process_, INFINITE);
    }
    CloseInput();
    ::CloseHandle(output_);
    ::CloseHandle(process_);
  }

  std::optional<int> Wait(std::chrono::milliseconds timeout) override {
    if (exit_code_) return exit_code_;
    if (::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0) {
      DWORD code = 0;
      ::GetExitCodeProcess(process_, &code);
      exit_code_ = static_cast<int>(code);
    }
    return exit_code_;
  }

  void CloseInput() override {
    if (input_ != nullptr) ::CloseHandle(input_);
    input_ = nullptr;
  }

  void Kill() override {
    // 137 is the code the POSIX side reports for a killed child, 128 + 9.
    if (!exit_code_) ::TerminateProcess(process_, 137);
  }

  std::optional<std::string> ReadLine() override {
    for (;;) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        // Text-mode output on Windows ends lines with CR LF, so the CR goes too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char buf[4096];
      DWORD n = 0;
      // ReadFile fails with a broken-pipe error once the write end is closed and the pipe is
      // drained, so failure here is the usual end of output.
      if (!::ReadFile(output_, buf, sizeof buf, &n, nullptr) || n == 0) {
        if (pending_.empty()) return std::nullopt;
        return std::exchange(pending_, {});
      }
      pending_.append(buf, n);
    }
  }

 private:
  // The open handle keeps the exit code readable after the child has ended.
  const HANDLE process_;
  HANDLE input_;
  const HANDLE output_;
  std::optional<int> exit_code_;
  std::string pending_;  // read, not yet returned; ReadLine's thread only
};

}  // namespace

Result<std::unique_ptr<Subprocess>> Subprocess::Start(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env) {
  const auto failed = [&exe](DWORD err) {
    return Error::Unavailable("start " + exe.string() + ": " + systemMessage(err));
  };
  // The command line begins with the program name, which the child's runtime takes as argv[0].
  std::wstring command = quoteArg(exe.wstring());
  for (const std::string& a : args) {
    const std::optional<std::wstring> w = wide(a);
    if (!w) return Error::InvalidArgument("start " + exe.string() + ": argument is not UTF-8");
    command += L" " + quoteArg(*w);
  }
  // The variables are set here and inherited: the supervisor runs no other
  // thread that reads its environment.
  for (const auto& [name, value] : env) {
    const std::optional<std::wstring> n = wide(name);
    const std::optional<std::wstring> v = wide(value);
    if (!n || !v || !::SetEnvironmentVariableW(n->c_str(), v->c_str())) {
      return failed(::GetLastError());
    }
  }

  // Makes both ends of each pipe inheritable; the parent's ends lose that flag below, since a
  // child that inherited in_write would keep its own input from ending.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, &inherit, 0)) return failed(::GetLastError());
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(in_read);
    ::CloseHandle(in_write);
    return failed(err);
  }
  // The parent's ends stay here.
  ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = out_write;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  // Handle inheritance must be TRUE for the standard handles to reach the child.
  const BOOL ok = ::CreateProcessW(exe.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // Read before the CloseHandle calls, which may change the last error.
  const DWORD err = ::GetLastError();
  ::CloseHandle(in_read);
  ::CloseHandle(out_write);
  if (!ok) {
    ::CloseHandle(in_write);
    ::CloseHandle(out_read);
    return failed(err);
  }
  ::CloseHandle(pi.hThread);
  return std::unique_ptr<Subprocess>(new WindowsChild(pi.hProcess, in_write, out_read));
}

void waitForInputEnd() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  char buf[256];
  DWORD n = 0;
  // Input is discarded until a read fails or returns nothing; without a standard input handle the
  // function returns at once.
  while (in != nullptr && in != INVALID_HANDLE_VALUE && ::ReadFile(in, buf, sizeof buf, &n, nullptr) &&
         n > 0) {
  }
}

}  // namespace signage
