#include "base/json_stream.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>

namespace bridge::json::stream {

namespace {

constexpr std::size_t kMaxDepth = 10000;

// The parser's handler: a stack of the objects and arrays being filled.
class Decoder {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  Decoder(Slot root, NullMarks& nulls) : root_(root), nulls_(nulls) {}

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
    Frame& top = stack_.back();
    top.next = Slot{};
    if (top.self.target) {
      cleanInto(whole(part), keyText_);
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
    std::string_view text = whole(part);
    bool ok;
    if (validUTF8(text)) {
      ok = scalar(ec, Value::Kind::kString, false, text);
    } else {
      const std::string clean = sanitizeUTF8(text);
      ok = scalar(ec, Value::Kind::kString, false, clean);
    }
    pending_.clear();
    return ok;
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
    return scalar(ec, Value::Kind::kBool, b, {});
  }
  bool on_null(boost::system::error_code&) {
    // Null leaves the target at its default; the caller may care where it stood (NullMarks).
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

  // The whole token whose last part is `part`: the part itself unless earlier parts came (a
  // token that crossed a buffer's end or held escapes), so that most tokens are read in place.
  // pending_ is cleared by the caller once the token is used.
  std::string_view whole(std::string_view part) {
    if (pending_.empty())
      return part;
    pending_.append(part);
    return pending_;
  }

  static void cleanInto(std::string_view raw, std::string& out) {
    if (validUTF8(raw))
      out.assign(raw);
    else
      out = sanitizeUTF8(raw);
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
    bool ok = scalar(ec, Value::Kind::kNumber, false, whole(part));
    pending_.clear();
    return ok;
  }

  bool scalar(boost::system::error_code& ec, Value::Kind kind, bool b, std::string_view text) {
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
  NullMarks& nulls_;
  std::vector<Frame> stack_;
  std::string pending_;
  std::string keyText_;      // the key read last
  std::vector<void*> seen_;  // the fields each open record has read, innermost last
  Error error_;
};

}  // namespace

// Decodes `text` into the record at `root`.
Error decodeInto(std::string_view text, Slot root, NullMarks& nulls) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<Decoder> parser(options, root, nulls);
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

}  // namespace bridge::json::stream
