#include "signage/platform/open_files.h"

namespace signage {

// Sockets and files are bounded by memory alone: there is nothing to raise.
OpenFileLimit raiseOpenFileLimit() { return {}; }

}  // namespace signage
