// Process entry: runs the command and turns its outcome into the exit status,
// logging a failure as one line on standard error.
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "signage/app/cli.h"
#include "signage/base/log.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // glibc gives each thread that allocates an arena of its own, up to eight
  // per core, and freed memory stays in them: a server copying a
  // megabytes-large state on its worker threads held five times its live
  // memory. Two arenas keep it near what is in use.
  mallopt(M_ARENA_MAX, 2);
#endif
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  signage::CliIO io;
  if (signage::Status s = signage::Run(args, io); !s) {
    signage::Log(s.error().message());
    return 1;
  }
  return 0;
}
