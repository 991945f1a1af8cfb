// A JSON writer that appends text straight to one buffer, for replies too hot to build a
// tree first (the page's calls).
//
// Its texts are Dump's, byte for byte: numbers in the system's form, strings escaped by
// AppendJsonString, invalid UTF-8 replaced, "<", ">", "&" escaped only when asked. Commas
// are placed by the writer; the caller only opens, names and closes:
//
//   std::string out;
//   base::JsonWriter w(out);
//   w.BeginObject();
//   w.Key("id");
//   w.String(id);
//   w.EndObject();
//
// WriteJson(w, value) writes any value ToJson accepts and gives the same text as
// Dump(ToJson(value)). A type may stream its own form by declaring, in its namespace,
//   void PeltoWriteJson(base::JsonWriter&, const T&);
// which WriteJson then prefers to PeltoToJson.
//
// A writer belongs to one thread; it holds a reference to the buffer, which must outlive it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"

namespace pelto::base {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool escape_html = false) : out_(out), escape_html_(escape_html) {}

  void Null() { Literal("null"); }
  void Bool(bool v) { Literal(v ? std::string_view("true") : std::string_view("false")); }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // Non-finite values are written as null, as Dump writes them.
  void Double(double v);
  void String(std::string_view s) {
    Separate();
    AppendJsonString(out_, s, escape_html_);
  }
  // Standard padded Base64, as a string.
  void Base64(std::string_view bytes);
  // A whole tree, as Dump writes it.
  void Value(const Json& v);
  // JSON text the caller vouches for, written as one value.
  void Raw(std::string_view json) { Literal(json); }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // The next member's key; its value follows.
  void Key(std::string_view key);
  // The same for a key the caller knows needs no escaping (letters, digits, "_"), as
  // generated code does: it skips the check.
  void PlainKey(std::string_view key) {
    Put(key.size() + 4, [&](char* o) {
      if (comma_) *o++ = ',';
      *o++ = '"';
      std::memcpy(o, key.data(), key.size());
      o += key.size();
      *o++ = '"';
      *o++ = ':';
      return o;
    });
    comma_ = false;
  }

  std::string& buffer() { return out_; }

 private:
  // A value after another at the same level needs a comma; one after an opening bracket
  // or a key does not. That is all the state the writer needs.
  void Separate() {
    if (comma_) out_ += ',';
    comma_ = true;
  }
  // Writes up to `max` bytes through `fill`, which gets where to start and answers where
  // it stopped. Growing the string once per piece, not once per character, is most of
  // the writer's speed.
  template <typename F>
  void Put(std::size_t max, F fill) {
    const std::size_t at = out_.size();
    out_.resize_and_overwrite(at + max, [&](char* p, std::size_t) { return static_cast<std::size_t>(fill(p + at) - p); });
  }
  void Literal(std::string_view text) {
    Put(text.size() + 1, [&](char* o) {
      if (comma_) *o++ = ',';
      std::memcpy(o, text.data(), text.size());
      return o + text.size();
    });
    comma_ = true;
  }
  void Open(char c) {
    Put(2, [&](char* o) {
      if (comma_) *o++ = ',';
      *o++ = c;
      return o;
    });
    comma_ = false;
  }
  void Close(char c) {
    out_ += c;
    comma_ = true;
  }

  std::string& out_;
  bool escape_html_;
  bool comma_ = false;
};

template <typename T>
concept JsonStreamed = requires(JsonWriter& w, const T& v) { PeltoWriteJson(w, v); };

template <typename T>
void WriteJson(JsonWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    w.Value(value);
  } else if constexpr (JsonStreamed<T>) {
    PeltoWriteJson(w, value);
  } else if constexpr (JsonCustom<T> || JsonCustomAt<T>) {
    w.Value(PeltoToJson(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(value));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.Base64(AsText(value));
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      WriteJson(w, *value);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& v : value) WriteJson(w, v);
    w.EndArray();
  } else if constexpr (IsTuple<T>::value) {
    w.BeginArray();
    std::apply([&](const auto&... v) { (WriteJson(w, v), ...); }, value);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    std::vector<const typename T::value_type*> entries;
    entries.reserve(value.size());
    for (const auto& e : value) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.BeginObject();
    for (auto* e : entries) {
      w.Key(e->first);
      WriteJson(w, e->second);
    }
    w.EndObject();
  } else if constexpr (std::is_enum_v<T>) {
    WriteJson(w, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (JsonRecord<T>) {
    w.BeginObject();
    auto fields = PeltoJsonFields(static_cast<const T*>(nullptr));
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            const auto& member = value.*(field.member);
            if ((field.flags & kOmitEmpty) != 0 && IsEmptyValue(member)) return;
            w.Key(field.key);
            WriteJson(w, member);
          };
          (one(f), ...);
        },
        fields);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare it with PELTO_JSON");
  }
}

}  // namespace pelto::base
