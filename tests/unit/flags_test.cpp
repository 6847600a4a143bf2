/*
 * Runs the command-line parser over a table of argument lists, then pins the usage text character
 * by character. Each row goes through ParseFlags with a fresh error stream: a row that expects an
 * error is checked for its message, code and printed output, and the others for the four flag
 * values and the leftover arguments. Error rows build their expected output from UsageText, so the
 * table proves only that the parser prints that text, while the last test holds its wording.
 */
#include "signage/app/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace signage {
namespace {

// The initial values are what "serve" must give with no arguments, so a row names only what
// differs, and the empty first row tests the defaults themselves. Rows use designated
// initializers, which must follow the order of declaration: moving a field here can stop the table
// from compiling.
struct FlagCase {
  std::string command = "serve";
  std::vector<std::string> args{};
  std::string error{};  // empty: parsing must succeed with the values below
  bool help = false;    // the error is a help request: usage only on err
  std::string data = "./data";
  std::string listen = "127.0.0.1:9870";
  std::string public_url = "http://127.0.0.1:9870";
  std::string server = "https://directory.example.com";
  std::vector<std::string> rest{};
};

// The brackets make empty arguments visible in a failure trace: {"-data", ""} reads "serve [-data]
// []".
std::string describe(const FlagCase& c) {
  std::string s = c.command;
  for (const std::string& a : c.args) s += " [" + a + "]";
  return s;
}

TEST(ParseFlagsTest, Table) {
  // Only the exact names "player" and "service" change the listen default to port 8765; "Player"
  // and unknown commands keep 9870 and are no error. A flag splits at its first equals sign, so
  // "-data=a=b" gives "a=b". Errors about a flag's name show it with one dash and no value, so
  // "--nope=1" is reported as "-nope", while syntax errors quote the argument whole, as in "--=x".
  const FlagCase kCases[] = {
      // Defaults.
      {},
      {.command = "player", .listen = "127.0.0.1:8765"},
      {.command = "service", .listen = "127.0.0.1:8765"},
      {.command = "Player"},
      {.command = "pair"},
      {.command = "nonsense"},
      // The four forms.
      {.args = {"-data", "d"}, .data = "d"},
      {.args = {"-data=d"}, .data = "d"},
      {.args = {"--data", "d"}, .data = "d"},
      {.args = {"--data=d"}, .data = "d"},
      {.args = {"-data="}, .data = ""},
      {.args = {"-data=a=b"}, .data = "a=b"},
      {.args = {"-data", ""}, .data = ""},
      {.args = {"-data", "a", "-data", "b"}, .data = "b"},
      {.command = "player",
       .args = {"-data", "D", "--listen=0.0.0.0:1", "-public-url", "https://p", "--server",
                "https://s"},
       .data = "D",
       .listen = "0.0.0.0:1",
       .public_url = "https://p",
       .server = "https://s"},
      // A separate value is taken as it stands, even when it looks like a flag.
      {.args = {"-data", "-listen"}, .data = "-listen"},
      {.args = {"-data", "--"}, .data = "--"},
      // Where parsing stops.
      {.args = {"word", "-data", "d"}, .rest = {"word", "-data", "d"}},
      {.args = {"-data", "a", "word", "-nope"}, .data = "a", .rest = {"word", "-nope"}},
      {.args = {"-", "-data", "d"}, .rest = {"-", "-data", "d"}},
      {.args = {"", "-data", "d"}, .rest = {"", "-data", "d"}},
      {.args = {"--", "-data", "d"}, .rest = {"-data", "d"}},
      {.args = {"-data", "a", "--", "--", "-h"}, .data = "a", .rest = {"--", "-h"}},
      {.args = {"word", "-h"}, .rest = {"word", "-h"}},
      // Errors.
      {.args = {"-nope"}, .error = "flag provided but not defined: -nope"},
      {.args = {"--nope=1"}, .error = "flag provided but not defined: -nope"},
      {.args = {"-Data", "d"}, .error = "flag provided but not defined: -Data"},
      {.command = "Version", .args = {"-x"}, .error = "flag provided but not defined: -x"},
      {.args = {"-data"}, .error = "flag needs an argument: -data"},
      {.args = {"-data", "a", "--listen"}, .error = "flag needs an argument: -listen"},
      {.args = {"---x"}, .error = "bad flag syntax: ---x"},
      {.args = {"-=x"}, .error = "bad flag syntax: -=x"},
      {.args = {"--=x"}, .error = "bad flag syntax: --=x"},
      {.args = {"-data", "a", "---"}, .error = "bad flag syntax: ---"},
      // Help requests.
      {.args = {"-h"}, .error = "flag: help requested", .help = true},
      {.args = {"-help"}, .error = "flag: help requested", .help = true},
      {.args = {"--h"}, .error = "flag: help requested", .help = true},
      {.args = {"--help"}, .error = "flag: help requested", .help = true},
      {.args = {"-help=yes"}, .error = "flag: help requested", .help = true},
      {.command = "player",
       .args = {"-data", "a", "-h"},
       .error = "flag: help requested",
       .help = true},
  };
  for (const FlagCase& c : kCases) {
    // All rows fail at the same source lines, so the trace is what tells which row it was.
    SCOPED_TRACE(describe(c));
    std::ostringstream err;
    Result<CommandFlags> got = ParseFlags(c.command, c.args, err);
    if (!c.error.empty()) {
      // An ASSERT returns from the whole test, so the rows after a failing one do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().code(), ErrorCode::kInvalidArgument);
      const std::string usage = UsageText(c.command);
      // A help request prints the usage alone, though the returned error still says "flag: help
      // requested". Any other error prints its message on a line of its own first, so "-nope"
      // gives "flag provided but not defined: -nope" and then "Usage of serve:".
      EXPECT_EQ(err.str(), c.help ? usage : c.error + "\n" + usage);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(got->data, c.data);
    EXPECT_EQ(got->listen, c.listen);
    EXPECT_EQ(got->public_url, c.public_url);
    EXPECT_EQ(got->server, c.server);
    // The "--" that ends the flags is dropped but a second one is kept: "-data a -- -- -h" leaves
    // {"--", "-h"}.
    EXPECT_EQ(got->rest, c.rest);
  }
}

TEST(UsageTextTest, ListsFlagsAlphabeticallyWithTheCommandsDefaults) {
  EXPECT_EQ(UsageText("serve"),
            "Usage of serve:\n"
            "  -data string\n"
            "    \tdata directory (default \"./data\")\n"
            "  -listen string\n"
            "    \tHTTP listen address (default \"127.0.0.1:9870\")\n"
            "  -public-url string\n"
            "    \tpublic HTTPS origin (default \"http://127.0.0.1:9870\")\n"
            "  -server string\n"
            "    \tcentral server HTTPS origin (default \"https://directory.example.com\")\n");
  // Differs from "serve" only in the heading and the listen port; the public origin keeps 9870.
  EXPECT_EQ(UsageText("player"),
            "Usage of player:\n"
            "  -data string\n"
            "    \tdata directory (default \"./data\")\n"
            "  -listen string\n"
            "    \tHTTP listen address (default \"127.0.0.1:8765\")\n"
            "  -public-url string\n"
            "    \tpublic HTTPS origin (default \"http://127.0.0.1:9870\")\n"
            "  -server string\n"
            "    \tcentral server HTTPS origin (default \"https://directory.example.com\")\n");
}

}  // namespace
}  // namespace signage
