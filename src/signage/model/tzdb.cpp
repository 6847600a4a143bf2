#include "signage/model/tzdb.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace signage {
namespace {

#include "signage/model/tzdb_names.inc"

// Binary search needs the generated list strictly ascending by bytes; a
// hand edit or a generator fault that breaks that fails the build.
static_assert(std::adjacent_find(std::begin(kTzdbNames), std::end(kTzdbNames),
                                 std::greater_equal<>()) == std::end(kTzdbNames),
              "tzdb_names.inc must be sorted by bytes without duplicates");

}  // namespace

bool IsZoneName(std::string_view name) {
  return std::binary_search(std::begin(kTzdbNames), std::end(kTzdbNames), name);
}

std::string_view TzdbRelease() { return kTzdbRelease; }

}  // namespace signage
