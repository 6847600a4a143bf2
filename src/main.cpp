// Process entry: runs the command and turns its outcome into the exit status,
// logging a failure as one line on standard error.
#include <string>
#include <vector>

#include "signage/cli.h"
#include "signage/log.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  signage::CliIO io;
  if (signage::Status s = signage::Run(args, io); !s) {
    signage::Log(s.error().message());
    return 1;
  }
  return 0;
}
