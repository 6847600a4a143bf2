// Definitions of the command entry points whose work is not part of this build
// yet. Each fails with a plain message so that the command line, flags and exit
// status can be used and tested already. An entry point moves out of this file
// when its real definition lands.
#include "signage/commands.h"

namespace signage {

Status platformService(const std::string&, const std::string&) {
  return Error::Unavailable("service is not available in this build yet");
}

}  // namespace signage
