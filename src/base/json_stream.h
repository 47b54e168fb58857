#pragma once

// Reading a JSON document straight into typed records, without building a value tree first: for
// the large files the bridge keeps (the batch store, the state file), where a tree would cost
// several times the memory and time of the records. The rules are those of json::decode
// (unknown keys ignored, the last of duplicate keys wins, null leaves a field at its default,
// integers only from in-range integer literals, keys matched exactly and else
// case-insensitively, invalid UTF-8 as U+FFFD); malformed JSON or a value of the wrong type fails
// with the innermost field named.
//
// A field declared as Unkept<T> is checked as a field of type T would be and then dropped, so
// that a reader that needs a few fields of a large file still refuses exactly the files the
// whole reader refuses.

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace bridge::json {

template <class T>
struct Unkept {};

// What the document says that its records lose: a top-level map given as null, and null entries
// inside top-level maps.
struct NullMarks {
  bool nullMap = false;
  bool nullEntry = false;
};

namespace stream {

// Where the next value goes: a target and the operations of its type. No target: skip it.
struct Ops;
struct Slot {
  void* target = nullptr;
  const Ops* ops = nullptr;
};

enum class Shape { kScalar, kRecord, kMap, kArray, kOptional };

struct Ops {
  Shape shape;
  const char* name;  // for errors: "bool", "integer", "string", "object", "array"
  // Scalars: takes a bool, a number literal or a string (`kind` says which).
  Error (*scalar)(void* target, Value::Kind kind, bool b, std::string_view text);
  // Records: the slot of a key, or none for an unknown key.
  Slot (*field)(void* target, std::string_view key);
  // Records: puts the field of a key back to its value in a fresh record (for a repeated key).
  void (*resetField)(void* target, std::string_view key);
  // Maps: the entry of a key, reset to its default.
  Slot (*entry)(void* target, const std::string& key);
  // Arrays: a new default element at the end.
  Slot (*element)(void* target);
  // Arrays: empties the list before its elements are read.
  void (*clear)(void* target);
  // Optionals: the value, made present.
  Slot (*emplace)(void* target);
};

inline Error typeError(std::string_view expected, std::string_view got) {
  return Error("json: cannot decode " + std::string(got) + " as " + std::string(expected));
}

inline const char* kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    default:
      return "null";
  }
}

template <class T>
const Ops& opsFor();

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// The maps json.h reads and writes: any ordered map from text keys (see there).
template <class T>
using IsStringMap = detail::IsStringMap<T>;
template <class T>
struct IsUnkept : std::false_type {};
template <class T>
struct IsUnkept<Unkept<T>> : std::true_type {};
template <class T>
struct UnkeptOf;
template <class T>
struct UnkeptOf<Unkept<T>> {
  using type = T;
};
template <class T>
const Ops& unkeptOpsFor();

template <class F>
using AsIs = F;

// Finds a record's field for a key: the field named exactly so, else (when the key names no
// field exactly) the first named so up to case. The field is given as an `As<F>`: itself, or
// (for an unkept record) an unkept field whose target only tells the fields apart.
template <template <class> class As>
class FieldFinderAs {
 public:
  FieldFinderAs(std::string_view key, bool folded) : key_(key), folded_(folded) {}

  template <class F>
  void operator()(std::string_view name, F& field, Omit = kKeep) {
    if (found_.target)
      return;
    if (folded_ ? equalFoldUnicode(name, key_) : name == key_)
      found_ = Slot{&field, &opsFor<As<F>>()};
  }
  Slot found() const { return found_; }

 private:
  std::string_view key_;
  bool folded_;
  Slot found_;
};
using FieldFinder = FieldFinderAs<AsIs>;

// A record type's fields by their exact names, each as its place in the record and the
// operations of its type (of its unkept type for an unkept record): a key is found with one
// hash look-up instead of a comparison with every field's name.
template <class T, bool kUnkept>
class FieldTable {
 public:
  static const FieldTable& get() {
    static const FieldTable table;
    return table;
  }

  Slot find(void* record, std::string_view key) const {
    auto it = byName_.find(key);
    if (it == byName_.end())
      return {};
    return Slot{static_cast<char*>(record) + it->second.offset, it->second.ops};
  }

  template <class F>
  void operator()(std::string_view name, F& field, Omit = kKeep) {
    const auto offset =
        static_cast<std::size_t>(reinterpret_cast<char*>(&field) - reinterpret_cast<char*>(shape_));
    // The first field of a name wins, as with FieldFinder.
    if constexpr (kUnkept)
      byName_.try_emplace(name, Entry{offset, &opsFor<Unkept<F>>()});
    else
      byName_.try_emplace(name, Entry{offset, &opsFor<F>()});
  }

 private:
  struct Entry {
    std::size_t offset;
    const Ops* ops;
  };

  FieldTable() {
    T shape{};
    shape_ = &shape;
    T::fields(*this, shape);
    shape_ = nullptr;
  }

  T* shape_ = nullptr;
  std::unordered_map<std::string_view, Entry> byName_;
};

template <class T>
Slot findField(T& record, std::string_view key) {
  if (Slot exact = FieldTable<T, false>::get().find(&record, key); exact.target)
    return exact;
  FieldFinder folded(key, true);
  T::fields(folded, record);
  return folded.found();
}

// Moves the field found in a fresh record into the same field of the target record.
class FieldReset {
 public:
  explicit FieldReset(void* from) : from_(from) {}
  template <class F>
  void operator()(std::string_view, F& field, Omit = kKeep) {
    if (&field == target_)
      field = std::move(*static_cast<F*>(from_));
  }
  void* target_ = nullptr;

 private:
  void* from_;
};

template <class T>
Error scalarInto(void* target, Value::Kind kind, bool b, std::string_view text) {
  T& out = *static_cast<T*>(target);
  if constexpr (std::is_same_v<T, bool>) {
    if (kind != Value::Kind::kBool)
      return typeError("bool", kindName(kind));
    out = b;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_same_v<T, std::int64_t>, "integer fields are 64-bit");
    std::int64_t n = 0;
    const char* end = text.data() + text.size();
    if (kind != Value::Kind::kNumber)
      return typeError("integer", kindName(kind));
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || ptr != end)
      return typeError("integer", "number");
    out = n;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind != Value::Kind::kString)
      return typeError("string", kindName(kind));
    out.assign(text);
    return {};
  } else {
    return typeError(IsVector<T>::value ? "array" : "object", kindName(kind));
  }
}

template <class T>
const Ops& opsFor() {
  if constexpr (IsUnkept<T>::value) {
    return unkeptOpsFor<typename UnkeptOf<T>::type>();
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> ||
                       std::is_same_v<T, std::string>) {
    static const Ops ops{Shape::kScalar,
                         std::is_same_v<T, bool>          ? "bool"
                         : std::is_same_v<T, std::string> ? "string"
                                                          : "integer",
                         &scalarInto<T>,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr};
    return ops;
  } else if constexpr (IsOptional<T>::value) {
    using Inner = typename T::value_type;
    static const Ops ops{Shape::kOptional,
                         opsFor<Inner>().name,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr,
                         [](void* target) {
                           auto& out = *static_cast<T*>(target);
                           out.emplace();
                           return Slot{&*out, &opsFor<Inner>()};
                         }};
    return ops;
  } else if constexpr (IsVector<T>::value) {
    using Item = typename T::value_type;
    static const Ops ops{Shape::kArray,
                         "array",
                         &scalarInto<T>,
                         nullptr,
                         nullptr,
                         nullptr,
                         [](void* target) {
                           auto& out = *static_cast<T*>(target);
                           out.emplace_back();
                           return Slot{&out.back(), &opsFor<Item>()};
                         },
                         [](void* target) { static_cast<T*>(target)->clear(); },
                         nullptr};
    return ops;
  } else if constexpr (IsStringMap<T>::value) {
    using Item = typename T::mapped_type;
    static const Ops ops{Shape::kMap,
                         "object",
                         &scalarInto<T>,
                         nullptr,
                         nullptr,
                         [](void* target, const std::string& key) {
                           T& map = *static_cast<T*>(target);
                           // The file's maps are written in key order: each new key goes at
                           // the end, without a search.
                           if (map.empty() || map.rbegin()->first < key) {
                             auto added = map.emplace_hint(map.end(), key, Item{});
                             return Slot{&added->second, &opsFor<Item>()};
                           }
                           Item& item = map[key];
                           item = Item{};
                           return Slot{&item, &opsFor<Item>()};
                         },
                         nullptr,
                         nullptr,
                         nullptr};
    return ops;
  } else {
    static const Ops ops{
        Shape::kRecord,
        "object",
        &scalarInto<T>,
        [](void* target, std::string_view key) { return findField(*static_cast<T*>(target), key); },
        [](void* target, std::string_view key) {
          T& record = *static_cast<T*>(target);
          T fresh{};
          FieldReset reset(findField(fresh, key).target);
          reset.target_ = findField(record, key).target;
          T::fields(reset, record);
        },
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return ops;
  }
}

template <class T>
Slot findUnkeptField(std::string_view key) {
  static T shape{};
  if (Slot exact = FieldTable<T, true>::get().find(&shape, key); exact.target)
    return exact;
  // A repeated key is still noticed: the unkept field's target is the field of a record that
  // nothing writes.
  FieldFinderAs<Unkept> folded(key, true);
  T::fields(folded, shape);
  return folded.found();
}

// Checks a scalar as scalarInto would take it into a T, keeping nothing.
template <class T>
Error checkScalar(void*, Value::Kind kind, bool b, std::string_view text) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (kind != Value::Kind::kString)
      return typeError("string", kindName(kind));
    return {};
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
    T scratch{};
    return scalarInto<T>(&scratch, kind, b, text);
  } else {
    return typeError(IsVector<T>::value ? "array" : "object", kindName(kind));
  }
}

// The operations of an unkept T: the shape and the checks of a T, with nothing stored. An
// unkept optional is its unkept value (null is skipped before it is reached).
template <class T>
const Ops& unkeptOpsFor() {
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> ||
                std::is_same_v<T, std::string>) {
    static const Ops ops{Shape::kScalar, opsFor<T>().name, &checkScalar<T>, nullptr, nullptr,
                         nullptr,        nullptr,          nullptr,         nullptr};
    return ops;
  } else if constexpr (IsOptional<T>::value) {
    return opsFor<Unkept<typename T::value_type>>();
  } else if constexpr (IsVector<T>::value) {
    using Item = typename T::value_type;
    static const Ops ops{Shape::kArray,
                         "array",
                         &checkScalar<T>,
                         nullptr,
                         nullptr,
                         nullptr,
                         [](void* target) {
                           return Slot{target, &opsFor<Unkept<Item>>()};
                         },
                         [](void*) {},
                         nullptr};
    return ops;
  } else if constexpr (IsStringMap<T>::value) {
    using Item = typename T::mapped_type;
    static const Ops ops{Shape::kMap,
                         "object",
                         &checkScalar<T>,
                         nullptr,
                         nullptr,
                         [](void* target, const std::string&) {
                           return Slot{target, &opsFor<Unkept<Item>>()};
                         },
                         nullptr,
                         nullptr,
                         nullptr};
    return ops;
  } else {
    static const Ops ops{Shape::kRecord,
                         "object",
                         &checkScalar<T>,
                         [](void*, std::string_view key) { return findUnkeptField<T>(key); },
                         [](void*, std::string_view) {},
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr};
    return ops;
  }
}

// Decodes `text` into the record at `root`.
Error decodeInto(std::string_view text, Slot root, NullMarks& nulls);

}  // namespace stream

// Decodes `text` into `out` (see the top of this file).
template <class T>
Error decodeStreaming(std::string_view text, T& out, NullMarks& nulls) {
  return stream::decodeInto(text, stream::Slot{&out, &stream::opsFor<T>()}, nulls);
}

}  // namespace bridge::json
