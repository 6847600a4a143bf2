// The command-line flags: the four text flags that every command accepts, their
// defaults and usage listing, and the parser that reads them.
//
// The parser follows the conventions of a classic single-dash flag parser:
// `-name value`, `-name=value`, each also with two dashes; parsing ends at the
// first argument that is not a flag (a lone "-" is not one) or just after a
// lone "--". Errors are reported to the caller, never by ending the process.
// Everything here is stateless apart from the output stream passed in; safe to
// call from any thread that owns that stream.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signage/base/product.h"
#include "signage/base/result.h"

namespace signage {

// The error text of a help request (-h, -help, --h, --help).
inline constexpr char kHelpRequested[] = "flag: help requested";

// The values of the four flags after parsing, defaults filled in.
struct CommandFlags {
  std::string data;        // -data
  std::string listen;      // -listen
  std::string public_url;  // -public-url
  std::string server;      // -server
  // The arguments after the flags (after a lone "--", or from the first
  // non-flag on); only `release` reads them.
  std::vector<std::string> rest;
};

// The flag values before parsing for the given command word: -listen is
// "127.0.0.1:8765" for exactly `player` and `service`, "127.0.0.1:9870"
// otherwise.
CommandFlags DefaultFlags(std::string_view command);

// The usage listing for the command word: "Usage of <command>:" and then each
// flag in alphabetical order as
//   "  -name string\n    \t<description> (default \"<default>\")\n".
std::string UsageText(std::string_view command);

// Parses args (the arguments after the command word) into the flags of
// `command`. A flag given more than once keeps its last value.
//
// On a malformed argument writes the message and then the usage listing to
// err, and fails with kInvalidArgument and that message:
//   "flag provided but not defined: -<name>", "flag needs an argument: -<name>",
//   "bad flag syntax: <argument>".
// On -h, -help, --h or --help (with or without "=value") writes only the usage
// listing and fails with kInvalidArgument and kHelpRequested.
Result<CommandFlags> ParseFlags(std::string_view command, std::span<const std::string> args,
                                std::ostream& err);

}  // namespace signage
