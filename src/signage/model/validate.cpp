/*
 * Checks a Directory field by field and tidies it in the same pass, returning at the first
 * failure. Small predicates judge single values, while trimInPlace and sortRows do the rewriting.
 * Text is trimmed before it is measured, so a title or name of spaces alone counts as empty and
 * fails. Sorting comes last, once no check can fail any more.
 */
#include "signage/model/validate.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "signage/base/text.h"
#include "signage/model/tzdb.h"
#include "signage/platform/tokens.h"

namespace signage {
namespace {

constexpr std::size_t kMaxTitle = 64;          // code points
constexpr std::size_t kMaxWeatherLabel = 100;  // bytes
constexpr std::size_t kMaxSuite = 12;          // code points
constexpr std::size_t kMaxName = 80;           // code points
constexpr std::size_t kMaxRowId = 80;          // bytes, all ASCII
constexpr std::size_t kNewRowIdBytes = 8;      // token(8): 16 hex characters

Error invalid(std::string message) { return Error::InvalidArgument(std::move(message)); }

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "^#[0-9a-fA-F]{6}$" over the whole text.
bool isColor(std::string_view s) {
  // The length test comes first, so s[0] and begin() + 1 exist even for an empty text.
  return s.size() == 7 && s[0] == '#' && std::all_of(s.begin() + 1, s.end(), isHexDigit);
}

// "^[a-zA-Z0-9_-]{1,80}$" over the whole text.
bool isRowId(std::string_view s) {
  if (s.empty() || s.size() > kMaxRowId) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool isTimeZone(std::string_view tz) {
  return tz.empty() || tz == "UTC" || tz == "Local" || IsZoneName(tz);
}

// The lower bound of 1 is what makes the title, suite and name required.
bool lengthWithin(std::string_view s, std::size_t max) {
  const std::size_t n = CountCodePoints(s);
  return n >= 1 && n <= max;
}

// Written so that NaN, which fails every comparison, is out of range too.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

// TrimSpace's view points into s, so the result is built as a separate string before s is
// replaced.
void trimInPlace(std::string& s) {
  const std::string_view t = TrimSpace(s);
  if (t.size() != s.size()) s = std::string(t);
}

void sortRows(std::vector<Tenant>& rows) {
  // Upper-case each name once rather than in every comparison.
  std::vector<std::pair<std::string, Tenant>> keyed;
  keyed.reserve(rows.size());
  // ToUpper's result is complete before the pair's constructor moves the tenant, so the name is
  // still intact when it is read.
  for (Tenant& t : rows) keyed.emplace_back(ToUpper(t.name), std::move(t));
  // std::string compares char as unsigned bytes, which is UTF-8 byte order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // Suites compare as text, not as numbers: "1010" comes before "210". Rows equal in both keys
    // keep their input order.
    return a.second.suite < b.second.suite;
  });
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::move(keyed[i].second);
}

}  // namespace

Status Validate(Directory& d) {
  trimInPlace(d.title);
  if (!lengthWithin(d.title, kMaxTitle)) {
    return invalid("Building title must contain 1–64 characters.");
  }
  // Not trimmed first, unlike the title: " UTC" is refused. An empty zone passes.
  if (!isTimeZone(d.timezone)) return invalid("Choose a valid time zone.");
  if (!isColor(d.background) || !isColor(d.foreground)) {
    return invalid("Colors must use six-digit hexadecimal values.");
  }
  if (!within(d.latitude, -90, 90) || !within(d.longitude, -180, 180)) {
    return invalid("Invalid weather coordinates.");
  }
  if (d.weather_label.size() > kMaxWeatherLabel) return invalid("Weather label is too long.");

  // An absent list counts as 0 rows and is refused here, so the dereference below always has a
  // list.
  const std::size_t count = d.tenants ? d.tenants->size() : 0;
  if (count < 1 || count > static_cast<std::size_t>(kMaxTenants)) {
    return invalid("The fixed layout supports 1–" + std::to_string(kMaxTenants) +
                   " tenants. Reduce the list before publishing.");
  }

  std::vector<Tenant>& rows = *d.tenants;
  std::unordered_set<std::string_view> seen;  // views into rows, which do not move here
  for (Tenant& row : rows) {
    trimInPlace(row.suite);
    trimInPlace(row.name);
    // Must come before the insert below: seen keeps a view of this string, which a later
    // assignment would invalidate.
    if (row.id.empty()) row.id = token(kNewRowIdBytes);
    // A malformed id and a repeated one share this message. Ids are not trimmed, so a stray space
    // makes one malformed.
    if (!isRowId(row.id) || !seen.insert(row.id).second) {
      return invalid("Tenant row identifiers must be unique.");
    }
    if (!lengthWithin(row.suite, kMaxSuite) || !lengthWithin(row.name, kMaxName)) {
      return invalid(
          "Each tenant needs a name (up to 80 characters) and a suite (up to 12 characters).");
    }
  }

  // Moves the strings that seen's views point into, so seen must not be used after this.
  sortRows(rows);
  return {};
}

}  // namespace signage
