/*
 * Turns the arguments after a command word into a CommandFlags: the command's defaults come first,
 * each flag then overwrites one field, and whatever follows the flags lands in rest. One table
 * drives lookup, assignment and the usage listing, so a new row reaches all three. Errors and help
 * requests both print the usage to the given stream and come back as InvalidArgument.
 */
#include "signage/app/flags.h"

#include <array>

namespace signage {
namespace {

struct FlagDef {
  std::string_view name;
  std::string_view description;
  // A pointer to member, so parser and listing reach the field without a branch per flag; it fits
  // std::string fields only.
  std::string CommandFlags::*field;
};

// In alphabetical order, which is the order of the usage listing.
constexpr std::array<FlagDef, 4> kFlags = {{
    {"data", "data directory", &CommandFlags::data},
    {"listen", "HTTP listen address", &CommandFlags::listen},
    {"public-url", "public HTTPS origin", &CommandFlags::public_url},
    {"server", "central server HTTPS origin", &CommandFlags::server},
}};

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Double-quoted form of a default, with the escapes a reader expects.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The escape goes in before the character: a\b is listed as "a\\b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Error fail(std::ostream& err, std::string_view command, std::string message) {
  // Print first: the return below moves message away.
  err << message << '\n' << UsageText(command);
  err.flush();
  return Error::InvalidArgument(std::move(message));
}

}  // namespace

CommandFlags DefaultFlags(std::string_view command) {
  CommandFlags flags;
  flags.data = "./data";
  // Only the listen address depends on the command; an unknown command gets the 9870 default here
  // without an error.
  flags.listen =
      (command == "player" || command == "service") ? "127.0.0.1:8765" : "127.0.0.1:9870";
  flags.public_url = "http://127.0.0.1:9870";
  flags.server = kDefaultServerOrigin;
  return flags;
}

std::string UsageText(std::string_view command) {
  const CommandFlags defaults = DefaultFlags(command);
  std::string out = "Usage of " + std::string(command) + ":\n";
  for (const FlagDef& f : kFlags) {
    out += "  -";
    out += f.name;
    out += " string\n    \t";
    out += f.description;
    out += " (default " + quoted(defaults.*f.field) + ")\n";
  }
  return out;
}

Result<CommandFlags> ParseFlags(std::string_view command, std::span<const std::string> args,
                                std::ostream& err) {
  CommandFlags flags = DefaultFlags(command);
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" also stops here and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-flag ends the flags
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses "---data" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(err, command, "bad flag syntax: " + arg);
    }
    ++i;

    bool has_value = false;
    std::string_view value;
    // The name is at least one character, so "=" can only split after it.
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      // Take the value before name is cut, since both are views of the same text. "-data=a=b"
      // gives "a=b", and "-data=" gives an empty value without consuming the next argument.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        err << UsageText(command);
        err.flush();
        return Error::InvalidArgument(kHelpRequested);
      }
      return fail(err, command, "flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      // The next argument is the value, whatever it looks like.
      if (i == args.size()) {
        return fail(err, command, "flag needs an argument: -" + std::string(name));
      }
      value = args[i++];
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    flags.*def->field = std::string(value);
  }
  // For "-data d M F", i is 2 and rest becomes M and F.
  flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return flags;
}

}  // namespace signage
