// JSON for the inspector without a JSON library (those stay in
// src/protocol): a writer of compact texts, and a reader of small documents
// (a replay's edits).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowyn::inspect {

// Appends values in order; commas and quotes are its business. Text that is
// not UTF-8 has its bad bytes replaced by U+FFFD.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(int64_t n);
  JsonWriter& value(uint64_t n);
  JsonWriter& value(int n) { return value(static_cast<int64_t>(n)); }
  JsonWriter& value(double d);
  // A text that is JSON already.
  JsonWriter& raw(std::string_view json);
  template <class T>
  JsonWriter& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void comma();
  std::string out_;
  std::vector<bool> first_;  // per open object or array: nothing in it yet
  bool afterKey_ = false;
};

void appendJsonString(std::string& out, std::string_view s);

struct JsonValue {
  enum class Type { null, boolean, number, string, array, object };
  Type type = Type::null;
  bool b = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;  // an array's, or an object's values in order
  std::vector<std::string> keys;  // an object's names, one per item
  // (Two vectors, not one of pairs: a pair cannot hold the type it is in.)
  const JsonValue* find(std::string_view name) const;
};

// The document, or nothing (and `error`) when it is not JSON; nesting at
// most 32 deep.
std::optional<JsonValue> parseJson(std::string_view text, std::string* error = nullptr);

}  // namespace ferrowyn::inspect
