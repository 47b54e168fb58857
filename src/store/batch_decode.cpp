// Decoding the batch store's file straight into its records. The file grows with every task
// ever held; building a generic value tree first would cost several times the memory and time.

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdint>

#include "base/text.h"
#include "store/batch_codec.h"

namespace bridge::store {

namespace {

constexpr std::size_t kMaxDepth = 10000;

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
  Error (*scalar)(void* target, json::Value::Kind kind, bool b, const std::string& text);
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

Error typeError(std::string_view expected, std::string_view got) {
  return Error("json: cannot decode " + std::string(got) + " as " + std::string(expected));
}

const char* kindName(json::Value::Kind kind) {
  switch (kind) {
    case json::Value::Kind::kBool:
      return "bool";
    case json::Value::Kind::kNumber:
      return "number";
    case json::Value::Kind::kString:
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
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsStringMap<TrackedMap<T>> : std::true_type {};

// Finds a record's field for a key: the field named exactly so, else (when the key names no
// field exactly) the first named so up to case.
class FieldFinder {
 public:
  FieldFinder(std::string_view key, bool folded) : key_(key), folded_(folded) {}

  template <class F>
  void operator()(std::string_view name, F& field, json::Omit = json::kKeep) {
    if (found_.target)
      return;
    if (folded_ ? equalFoldUnicode(name, key_) : name == key_)
      found_ = Slot{&field, &opsFor<F>()};
  }
  Slot found() const { return found_; }

 private:
  std::string_view key_;
  bool folded_;
  Slot found_;
};

template <class T>
Slot findField(T& record, std::string_view key) {
  FieldFinder exact(key, false);
  T::fields(exact, record);
  if (exact.found().target)
    return exact.found();
  FieldFinder folded(key, true);
  T::fields(folded, record);
  return folded.found();
}

// Moves the field found in a fresh record into the same field of the target record.
class FieldReset {
 public:
  explicit FieldReset(void* from) : from_(from) {}
  template <class F>
  void operator()(std::string_view, F& field, json::Omit = json::kKeep) {
    if (&field == target_)
      field = std::move(*static_cast<F*>(from_));
  }
  void* target_ = nullptr;

 private:
  void* from_;
};

template <class T>
Error scalarInto(void* target, json::Value::Kind kind, bool b, const std::string& text) {
  T& out = *static_cast<T*>(target);
  if constexpr (std::is_same_v<T, bool>) {
    if (kind != json::Value::Kind::kBool)
      return typeError("bool", kindName(kind));
    out = b;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_same_v<T, std::int64_t>, "integer fields are 64-bit");
    std::int64_t n = 0;
    const char* end = text.data() + text.size();
    if (kind != json::Value::Kind::kNumber)
      return typeError("integer", kindName(kind));
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || ptr != end)
      return typeError("integer", "number");
    out = n;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind != json::Value::Kind::kString)
      return typeError("string", kindName(kind));
    out = text;
    return {};
  } else {
    return typeError(IsVector<T>::value ? "array" : "object", kindName(kind));
  }
}

template <class T>
const Ops& opsFor() {
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> ||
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
                           Item& item = (*static_cast<T*>(target))[key];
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

// The parser's handler: a stack of the objects and arrays being filled.
class Decoder {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  Decoder(BatchDisk& disk, BatchFileNulls& nulls)
      : root_{&disk, &opsFor<BatchDisk>()}, nulls_(nulls) {}

  Error error() const { return error_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code& ec) {
    Slot slot = valueSlot();
    if (slot.target && slot.ops->shape != Shape::kRecord && slot.ops->shape != Shape::kMap)
      return fail(ec, typeError(slot.ops->name, "object"));
    stack_.push_back(Frame{slot, {}, seen_.size()});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    seen_.resize(stack_.back().seenFrom);
    stack_.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) {
    Slot slot = valueSlot();
    if (slot.target && slot.ops->shape != Shape::kArray)
      return fail(ec, typeError(slot.ops->name, "array"));
    if (slot.target)
      slot.ops->clear(slot.target);
    stack_.push_back(Frame{slot, {}, seen_.size()});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    stack_.pop_back();
    return true;
  }

  bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
    pending_.append(part);
    return true;
  }
  bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
    pending_.append(part);
    Frame& top = stack_.back();
    top.next = Slot{};
    if (top.self.target) {
      keyText_ = clean(pending_);
      if (top.self.ops->shape == Shape::kRecord) {
        top.next = top.self.ops->field(top.self.target, keyText_);
        if (top.next.target) {
          // A repeated key starts over from the field's default, so the last one wins whole.
          auto first = seen_.begin() + static_cast<std::ptrdiff_t>(top.seenFrom);
          if (std::find(first, seen_.end(), top.next.target) != seen_.end()) {
            top.self.ops->resetField(top.self.target, keyText_);
          } else {
            seen_.push_back(top.next.target);
          }
        }
      } else {
        top.next = top.self.ops->entry(top.self.target, keyText_);
      }
    }
    pending_.clear();
    return true;
  }

  bool on_string_part(std::string_view part, std::size_t, boost::system::error_code&) {
    pending_.append(part);
    return true;
  }
  bool on_string(std::string_view part, std::size_t, boost::system::error_code& ec) {
    pending_.append(part);
    std::string text = clean(pending_);
    pending_.clear();
    return scalar(ec, json::Value::Kind::kString, false, text);
  }
  bool on_number_part(std::string_view part, boost::system::error_code&) {
    pending_.append(part);
    return true;
  }
  bool on_int64(std::int64_t, std::string_view part, boost::system::error_code& ec) {
    return number(ec, part);
  }
  bool on_uint64(std::uint64_t, std::string_view part, boost::system::error_code& ec) {
    return number(ec, part);
  }
  bool on_double(double, std::string_view part, boost::system::error_code& ec) {
    return number(ec, part);
  }
  bool on_bool(bool b, boost::system::error_code& ec) {
    return scalar(ec, json::Value::Kind::kBool, b, {});
  }
  bool on_null(boost::system::error_code&) {
    // Null leaves the target at its default; the store cares where it stood.
    Slot slot = stack_.empty() ? Slot{} : stack_.back().next;
    if (stack_.size() == 1 && slot.target && slot.ops->shape == Shape::kMap)
      nulls_.nullMap = true;
    if (stack_.size() == 2 && stack_.back().self.target &&
        stack_.back().self.ops->shape == Shape::kMap) {
      nulls_.nullEntry = true;
    }
    if (!stack_.empty() && stack_.back().self.target &&
        stack_.back().self.ops->shape == Shape::kArray) {
      valueSlot();  // the list still gets its default element
    }
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    Slot self;             // the object or array being filled (none: skipped)
    Slot next;             // the slot of the member whose key was read last
    std::size_t seenFrom;  // where this object's fields start in seen_
  };

  static std::string clean(std::string& raw) {
    return validUTF8(raw) ? std::move(raw) : sanitizeUTF8(raw);
  }

  // The slot of the value starting now, unwrapping optionals that it makes present.
  Slot valueSlot() {
    Slot slot;
    if (stack_.empty()) {
      slot = root_;
    } else {
      Frame& top = stack_.back();
      if (!top.self.target)
        return {};
      slot =
          top.self.ops->shape == Shape::kArray ? top.self.ops->element(top.self.target) : top.next;
    }
    while (slot.target && slot.ops->shape == Shape::kOptional)
      slot = slot.ops->emplace(slot.target);
    return slot;
  }

  bool number(boost::system::error_code& ec, std::string_view part) {
    pending_.append(part);
    std::string literal = std::move(pending_);
    pending_.clear();
    return scalar(ec, json::Value::Kind::kNumber, false, literal);
  }

  bool scalar(boost::system::error_code& ec, json::Value::Kind kind, bool b,
              const std::string& text) {
    Slot slot = valueSlot();
    if (!slot.target)
      return true;
    if (Error err = slot.ops->scalar(slot.target, kind, b, text))
      return fail(ec, err);
    return true;
  }

  bool fail(boost::system::error_code& ec, Error err) {
    if (!stack_.empty() && stack_.back().self.target &&
        stack_.back().self.ops->shape != Shape::kArray) {
      err = Error::wrap("json: field " + keyText_ + ": " + err.text(), err);
    }
    error_ = std::move(err);
    ec = boost::json::error::syntax;
    return false;
  }

  Slot root_;
  BatchFileNulls& nulls_;
  std::vector<Frame> stack_;
  std::string pending_;
  std::string keyText_;      // the key read last
  std::vector<void*> seen_;  // the fields each open record has read, innermost last
  Error error_;
};

}  // namespace

Error decodeBatchDisk(std::string_view text, BatchDisk& disk, BatchFileNulls& nulls) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<Decoder> parser(options, disk, nulls);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (Error err = parser.handler().error())
      return err;
    return Error("json: " + ec.message());
  }
  for (std::size_t i = used; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return Error("json: invalid character after top-level value");
  }
  return {};
}

}  // namespace bridge::store
