#pragma once

// The one place that reads and writes JSON. Every byte the bridge writes to a file, a line of
// standard error or a request body comes from `write` or `writeIndented`, so that files, lines
// and hashes come out byte for byte the same everywhere.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace bridge::json {

struct Member;

// A JSON value. Numbers keep their literal text. Objects keep their members in order and know
// whether they are a map (written with keys sorted byte-wise) or a record (written in the order
// the members were added). A raw value holds JSON text that is written compacted in place.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kRaw };

  // Declared here and defaulted below, once Member is complete.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  static Value boolean(bool b);
  static Value integer(std::int64_t n);
  // `literal` must be a JSON number literal; it is written exactly as given.
  static Value number(std::string literal);
  static Value string(std::string text);
  static Value array(std::vector<Value> items = {});
  static Value map();
  static Value record();
  // JSON text embedded as it is (it is checked when written).
  static Value raw(std::string text);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isBool() const { return kind_ == Kind::kBool; }
  bool isNumber() const { return kind_ == Kind::kNumber; }
  bool isString() const { return kind_ == Kind::kString; }
  bool isArray() const { return kind_ == Kind::kArray; }
  bool isObject() const { return kind_ == Kind::kObject; }

  bool asBool() const { return bool_; }
  // The string's text, the number's literal, or the raw text.
  const std::string& text() const { return text_; }
  // The number as an integer, when its literal is an integer in range.
  std::optional<std::int64_t> asInt64() const;

  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  bool sortedKeys() const { return sorted_; }

  // The member named exactly `key` (the last one, if the text held duplicates).
  const Value* find(std::string_view key) const;
  // Sets `key`, replacing an existing member in place or appending a new one.
  Value& set(std::string key, Value value);
  void push(Value value) { items_.push_back(std::move(value)); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  bool sorted_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::~Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;

// Parses one JSON document. Objects come back as maps, numbers as their literal text, and
// invalid UTF-8 inside strings as U+FFFD. Text after the value (other than white space) fails.
Result<Value> parse(std::string_view text);

// Parses one JSON object or array a single level deep, keeping each member's value (an object
// comes back as a map whose members keep the order written, duplicates included) or each
// element (an array) as a raw value that holds its exact text. Where a value is carried along
// rather than read, this keeps it as it was sent. Any other value comes back as from parse;
// the whole text is checked as parse checks it.
Result<Value> parseShallow(std::string_view text);

// The compact encoding: no spaces, keys of maps sorted, <, >, & and U+2028/U+2029 escaped.
Result<std::string> write(const Value& value);
// The same encoding indented by two spaces per level with ": " after keys, no trailing newline.
Result<std::string> writeIndented(const Value& value);
// Appends `text` as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Typed records. A record lists its fields once, in declared order, for both directions:
//
//   struct Origin {
//     std::string id;
//     template <class V, class Self> static void fields(V& v, Self& self) {
//       v("id", self.id);
//     }
//   };
//
// Each field is written unless it is marked kOmitEmpty and is empty (false, zero, empty text,
// empty list or map, absent optional, null value). Reading ignores unknown keys, lets the last
// of duplicate keys win, leaves a field at its default for null, accepts an integer field only
// from an in-range integer literal, and matches keys exactly, else case-insensitively.

enum Omit { kKeep, kOmitEmpty };

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// A map from text keys walked in key order: std::map, or a type that wraps one and says so
// with the same member types.
template <class T, class = void>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<
    T, std::void_t<typename T::key_type, typename T::mapped_type, typename T::key_compare>>
    : std::is_same<typename T::key_type, std::string> {};

bool equalFold(std::string_view a, std::string_view b);
Error typeError(std::string_view expected, const Value& got);
}  // namespace detail

template <class T>
Value toValue(const T& value);
template <class T>
Error fromValue(const Value& value, T& out);

template <class T>
bool isEmpty(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_integral_v<T>) {
    return value == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return value.isNull();
  } else if constexpr (detail::IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
    return value.empty();
  } else {
    return false;  // a nested record by value is always written
  }
}

// Builds a record's object.
class RecordWriter {
 public:
  template <class T>
  void operator()(std::string_view key, const T& field, Omit omit = kKeep) {
    if (omit == kOmitEmpty && isEmpty(field))
      return;
    object_.members().push_back(Member{std::string(key), toValue(field)});
  }
  Value take() { return std::move(object_); }

 private:
  Value object_ = Value::record();
};

// Fills a record from an object, stopping at the first field that fails to decode.
class RecordReader {
 public:
  RecordReader(const Value& object, std::vector<std::string_view> declared)
      : object_(object), declared_(std::move(declared)) {}

  template <class T>
  void operator()(std::string_view key, T& field, Omit = kKeep) {
    if (error_)
      return;
    const Value* source = lookup(key);
    if (!source || source->isNull())
      return;
    if (Error err = fromValue(*source, field)) {
      error_ = Error::wrap("json: field " + std::string(key) + ": " + err.text(), err);
    }
  }
  Error error() const { return error_; }

 private:
  const Value* lookup(std::string_view key) const;
  const Value& object_;
  std::vector<std::string_view> declared_;
  Error error_;
};

// Collects a record's declared keys (for the case-insensitive match).
class KeyCollector {
 public:
  template <class T>
  void operator()(std::string_view key, T&, Omit = kKeep) {
    keys.push_back(key);
  }
  std::vector<std::string_view> keys;
};

template <class T>
Value toValue(const T& value) {
  if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::boolean(value);
  } else if constexpr (std::is_integral_v<T>) {
    return Value::integer(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value::string(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? toValue(*value) : Value();
  } else if constexpr (detail::IsVector<T>::value) {
    Value array = Value::array();
    array.items().reserve(value.size());
    for (const auto& item : value)
      array.push(toValue(item));
    return array;
  } else if constexpr (detail::IsStringMap<T>::value) {
    Value map = Value::map();
    map.members().reserve(value.size());
    for (const auto& [key, item] : value)
      map.members().push_back(Member{key, toValue(item)});
    return map;
  } else {
    RecordWriter writer;
    T::fields(writer, value);
    return writer.take();
  }
}

template <class T>
Error fromValue(const Value& value, T& out) {
  if (value.isNull())
    return {};
  if constexpr (std::is_same_v<T, Value>) {
    out = value;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.isBool())
      return detail::typeError("bool", value);
    out = value.asBool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    std::optional<std::int64_t> n = value.isNumber() ? value.asInt64() : std::nullopt;
    if (!n || *n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (*n > 0 && static_cast<std::uint64_t>(*n) >
                       static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return detail::typeError("integer", value);
    }
    out = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.isString())
      return detail::typeError("string", value);
    out = value.text();
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    typename T::value_type inner{};
    if (Error err = fromValue(value, inner))
      return err;
    out = std::move(inner);
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    if (!value.isArray())
      return detail::typeError("array", value);
    T items;
    items.reserve(value.items().size());
    for (const Value& item : value.items()) {
      typename T::value_type decoded{};
      if (Error err = fromValue(item, decoded))
        return err;
      items.push_back(std::move(decoded));
    }
    out = std::move(items);
    return {};
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!value.isObject())
      return detail::typeError("object", value);
    for (const Member& member : value.members()) {
      typename T::mapped_type decoded{};
      if (Error err = fromValue(member.value, decoded))
        return err;
      out[member.key] = std::move(decoded);
    }
    return {};
  } else {
    if (!value.isObject())
      return detail::typeError("object", value);
    KeyCollector collector;
    T::fields(collector, out);
    RecordReader reader(value, std::move(collector.keys));
    T::fields(reader, out);
    return reader.error();
  }
}

// Writes typed values straight to text, in exactly the bytes `write` (compact) or
// `writeIndented` would give for `toValue(value)`, without building a value tree: the batch
// store is rewritten whole on every change.
class TextWriter {
 public:
  TextWriter(std::string& out, bool indented) : out_(out), indented_(indented) {}

  template <class T>
  void value(const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
      writeValue(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      out_ += std::to_string(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
      appendQuoted(out_, v);
    } else if constexpr (detail::IsOptional<T>::value) {
      if (v) {
        value(*v);
      } else {
        out_ += "null";
      }
    } else if constexpr (detail::IsVector<T>::value) {
      open('[');
      for (const auto& item : v) {
        next();
        value(item);
      }
      close(']');
    } else if constexpr (detail::IsStringMap<T>::value) {
      // std::map walks its keys in byte-wise order, the order maps are written in.
      open('{');
      for (const auto& [key, item] : v)
        member(key, item);
      close('}');
    } else {
      open('{');
      T::fields(*this, v);
      close('}');
    }
  }

  // A record's field.
  template <class T>
  void operator()(std::string_view key, const T& field, Omit omit = kKeep) {
    if (omit == kOmitEmpty && isEmpty(field))
      return;
    member(key, field);
  }

  // The first failure (an invalid raw value), if any.
  Error error() const { return error_; }

 private:
  template <class T>
  void member(std::string_view key, const T& item) {
    next();
    appendQuoted(out_, key);
    out_ += indented_ ? ": " : ":";
    value(item);
  }
  void writeValue(const Value& v);
  void open(char bracket);
  void close(char bracket);
  void next();
  void newline();

  std::string& out_;
  bool indented_;
  int depth_ = 0;
  bool first_ = false;
  Error error_;
};

// The compact or indented encoding of a typed value, written straight from its fields.
template <class T>
Result<std::string> writeTyped(const T& value, bool indented) {
  std::string out;
  TextWriter writer(out, indented);
  writer.value(value);
  if (Error err = writer.error())
    return err;
  return out;
}

// Parses `text` into a record (or any supported type).
template <class T>
Error decode(std::string_view text, T& out) {
  Result<Value> parsed = parse(text);
  if (!parsed)
    return parsed.error();
  return fromValue(*parsed, out);
}

}  // namespace bridge::json
