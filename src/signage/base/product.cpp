#include "signage/base/product.h"

namespace signage {

// The version follows a marker in the executable, so that a copy of a build
// can be given another version of the same length without a build (the
// update tests make their newer releases so). Kept whole by the linker.
[[gnu::used]] extern const char kVersionStamp[] = "directory-version:" DIRECTORY_VERSION;

const char* const kVersion = kVersionStamp + sizeof("directory-version:") - 1;

}  // namespace signage
