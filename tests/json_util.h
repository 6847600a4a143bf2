// Small helpers of the JSON tests (json_writer_test, json_reader_test,
// json_record_test): a time in UTC or at an offset, and a record's compact
// text. Header-only; no shared state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "signage/base/time.h"
#include "signage/json/json_record.h"

namespace signage::test {

inline Time utc(int64_t seconds, int32_t nanos = 0, int32_t offset = 0) {
  return Time::FromUnix(seconds, nanos, offset);
}

// WriteJson's text of v; "" and a test failure when the write fails.
template <class T>
std::string compact(const T& v) {
  Result<std::string> s = WriteJson(v);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : std::string();
}

}  // namespace signage::test
