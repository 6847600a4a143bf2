/*
 * Turns an error into an exception that keeps its message but not its code.
 */
#include "signage/base/result.h"

#include <stdexcept>

namespace signage {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

}  // namespace signage
