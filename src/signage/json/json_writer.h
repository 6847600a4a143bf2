// Our JSON text output: the string escaping and number formatting rules, and
// a streaming writer that lays out values compact or indented into one
// growing buffer. It knows nothing of records; json_record.h writes those
// through it.
//
// Stateless apart from a JsonWriter, which is a plain value owned by one
// thread at a time; the free functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/base/time.h"

namespace signage {

// Appends JSON text to a string, either compact (no white space between
// tokens) or indented: every member and element on a line of its own, indented
// by one copy of the indent text per level, "key": value, empty containers as
// [] and {} on their member's line, no line feed after the last bracket.
//
// The caller emits a well-formed sequence (a Key before each member value, one
// top-level value, balanced Begin/End); the writer does not check it. Writing
// a time outside the years 0 to 9999 or a number that is not finite fails the
// whole write: the first such error is kept and returned by Finish.
class JsonWriter {
 public:
  // A compact writer.
  JsonWriter() = default;
  // An indented writer; an empty indent still puts every member on its own line.
  explicit JsonWriter(std::string_view indent) : indent_(indent), indented_(true) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  // Starts an object member; the next value written is its value.
  void Key(std::string_view key);
  // As Key, for a key already written as a JSON string with its colon
  // ("id":), which saves escaping a constant key on every write.
  void QuotedKey(std::string_view quoted_with_colon) {
    separate();
    put(quoted_with_colon);
    if (indented_) put(' ');
    after_key_ = true;
  }

  void String(std::string_view s);
  void Int(int64_t v);
  void Number(double v);
  void Bool(bool v) {
    beforeValue();
    put(v ? std::string_view("true") : std::string_view("false"));
  }
  void Null() {
    beforeValue();
    put("null");
  }
  void TimeValue(const Time& t);
  // Writes json, one value already encoded as compact JSON by this writer's
  // rules, as it stands; for text encoded once and sent many times. Only for
  // a compact writer: the text is not re-indented.
  void Raw(std::string_view json) {
    beforeValue();
    put(json);
  }
  // Makes room for n more bytes, for a caller that knows the size ahead.
  void Reserve(std::size_t n) { room(n); }

  bool ok() const { return !failed_; }
  // The text written, or the first error (kInvalidArgument).
  Result<std::string> Finish() &&;

 private:
  // Room for n more bytes at the end; returns where they go.
  char* room(std::size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void lineBreak(std::size_t depth);
  // Before a member or an element: the comma, and in the indented layout the
  // line break and indentation.
  void separate() {
    if (has_items_.back()) {
      put(',');
    } else {
      has_items_.back() = 1;
    }
    if (indented_) lineBreak(has_items_.size());
  }
  void beforeValue() {
    if (after_key_) {
      after_key_ = false;
    } else if (!has_items_.empty()) {
      separate();
    }
  }
  void open(char bracket) {
    beforeValue();
    put(bracket);
    has_items_.push_back(0);
  }
  void close(char bracket) {
    const bool had_items = has_items_.back();
    has_items_.pop_back();
    if (had_items && indented_) lineBreak(has_items_.size());
    put(bracket);
  }
  void fail(Error e);

  std::string buf_;  // sized to its capacity; the text is its first len_ bytes
  std::size_t len_ = 0;
  std::string indent_;
  std::string line_;  // a line feed and the indentation of the deepest level so far
  bool indented_ = false;
  bool after_key_ = false;
  std::string has_items_;  // one flag byte per open container
  bool failed_ = false;
  Error error_;
};

// Appends s as a quoted JSON string under the writer's escaping rules: the
// quote and backslash escaped with a backslash, \b \f \n \r \t, other
// controls as \u00xx, < > & as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, each invalid UTF-8 byte as U+FFFD, all else as
// literal UTF-8.
void AppendJsonString(std::string& out, std::string_view s);

// Appends the shortest decimal text that reads back as v (finite): fixed
// notation, or exponent form (1e-7, 1.5e+21) when |v| < 1e-6 or >= 1e21.
void AppendJsonNumber(std::string& out, double v);

}  // namespace signage
