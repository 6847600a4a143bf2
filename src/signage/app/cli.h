// Run: the command dispatcher of the `directory` executable. It picks the
// command from the first argument, parses the flags, catches the stop signals
// for the length of the command and calls the command's entry point
// (server/serve.h, player/run.h, player/service_host.h), or works on the state store itself for `reset-admin`.
//
// Run is meant for the main thread and, because it catches the process's stop
// signals, for one call at a time in a process.
#pragma once

#include <functional>
#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "signage/base/result.h"
#include "signage/platform/console.h"

namespace signage {

inline constexpr char kUsageError[] =
    "usage: directory serve | player | pair | service | reset-admin | version";

// The standard streams of a command. Not owned; they must outlive the Run call.
struct CliIO {
  // Reads the pairing code's line; the stop signal interrupts the wait.
  std::function<Result<std::string>(std::stop_token)> read_line = readStdinLine;
  std::ostream* out = &std::cout;  // command output meant for the user
  std::ostream* err = &std::cerr;  // flag errors and usage listings
};

// Runs the command that args (the arguments after the program name) name and
// returns its outcome; the caller logs a failure and sets the exit status.
//
//   - no arguments: fails with kUsageError, nothing else happens;
//   - `version`: prints the version and a line feed; the rest is not read;
//   - otherwise SIGINT/SIGTERM are caught into a stop signal until Run
//     returns, the flags are parsed (a flag error or help request is returned
//     as the parser's error, see flags.h) and the command runs: `serve`,
//     `player`, `pair`, `service`, `reset-admin`; any other word fails with
//     "unknown command". A command's own error is returned unchanged.
Status Run(const std::vector<std::string>& args, CliIO& io);

}  // namespace signage
