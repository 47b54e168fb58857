/*
 * Encodes the batch store's records straight to indented JSON text, and parses large JSON text
 * into a json::Value tree, each in one linear pass. Writing goes through IndentedWriter. It picks
 * a branch at compile time from the value's type, and each record type's static fields() feeds its
 * members back through operator(). appendQuoted escapes every key and string. Reading drives
 * boost::json's basic_parser with Builder as its handler. Builder keeps a stack of open objects
 * and arrays and gathers split keys, strings and numbers in one pending buffer. It folds each
 * finished value into its parent and merges duplicate keys when an object closes.
 */
#include "review/batch_codec.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdint>
#include <unordered_map>

#include "base/text.h"

namespace bridge::review {

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  char buffer[6] = {'\\',
                    'u',
                    kHex[(code >> 12) & 0xF],
                    kHex[(code >> 8) & 0xF],
                    kHex[(code >> 4) & 0xF],
                    kHex[code & 0xF]};
  out.append(buffer, sizeof buffer);
}

// Bytes written as they are: printable ASCII other than the quote, the backslash and <, >, &.
constexpr bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Holds plainByte's answer for all 256 byte values, computed at compile time, so the scanning loop
// in appendQuoted does one array lookup per byte.
struct PlainTable {
  bool plain[256];
  // plain() zero-fills the array, which a constexpr constructor needs before the loop assigns
  // every entry.
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c)
      plain[c] = plainByte(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable kPlain;

// The same escapes as json::appendQuoted, copying runs of plain bytes at once.
void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t start = i;
    // Finds the longest run of plain bytes and copies it with a single append instead of byte by
    // byte.
    while (i < n && kPlain.plain[static_cast<unsigned char>(text[i])])
      ++i;
    out.append(text.data() + start, i - start);
    if (i == n)
      break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:  // other control characters and <, >, &
          appendUnicodeEscape(out, c);
      }
      ++i;
      continue;
    }
    // A byte of 0x80 or above starts a UTF-8 sequence; decodeRune gives its length and code point,
    // and a negative code point for invalid bytes.
    DecodedRune rune = decodeRune(text, i);
    if (rune.codePoint < 0) {
      out += "\\ufffd";
    } else if (rune.codePoint == 0x2028 || rune.codePoint == 0x2029) {
      appendUnicodeEscape(out, static_cast<unsigned>(rune.codePoint));
    } else {
      out.append(text.data() + i, rune.size);
    }
    i += rune.size;
  }
  out += '"';
}

// These traits choose the branch in IndentedWriter::value. Only std::vector, std::optional and
// std::map keyed by std::string match; any other class falls through to the record branch.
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

// Writes values in the layout of json::writeIndented: two spaces per level, ": " after keys,
// `{}` and `[]` for empty objects and arrays, no trailing newline.
class IndentedWriter {
 public:
  // Keeps a reference to out, so the string must outlive the writer.
  explicit IndentedWriter(std::string& out) : out_(out) {}

  template <class T>
  void value(const T& v) {
    // bool is tested before the integral branch because std::is_integral_v<bool> is true; in the
    // other order, true would print as 1.
    if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      // Every integer is widened to int64 before printing, and the longest result,
      // -9223372036854775808, is 20 characters, so it fits the 24-byte buffer.
      char buffer[24];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(v));
      out_.append(buffer, static_cast<std::size_t>(end - buffer));
    } else if constexpr (std::is_same_v<T, std::string>) {
      appendQuoted(out_, v);
    } else if constexpr (IsOptional<T>::value) {
      if (v) {
        value(*v);
      } else {
        out_ += "null";
      }
    } else if constexpr (IsVector<T>::value) {
      // For {1, 2} at depth 0 this writes "[\n  1,\n  2\n]"; an empty vector writes "[]".
      open('[');
      for (const auto& item : v) {
        next();
        value(item);
      }
      close(']');
    } else if constexpr (IsStringMap<T>::value) {
      // std::map walks its keys in byte-wise order, the order the writer sorts maps in.
      open('{');
      for (const auto& [key, item] : v) {
        next();
        appendQuoted(out_, key);
        out_ += ": ";
        value(item);
      }
      close('}');
    } else {
      // Anything else must be a record type with a static fields(writer, value), and json::Value
      // itself is refused at compile time.
      static_assert(std::is_class_v<T> && !std::is_same_v<T, json::Value>,
                    "records, maps, lists, optionals, text, integers and booleans only");
      open('{');
      // fields calls operator() once per field, and members appear in the order it calls them.
      T::fields(*this, v);
      close('}');
    }
  }

  // A record's field.
  template <class T>
  void operator()(std::string_view key, const T& field, json::Omit omit = json::kKeep) {
    // With kOmitEmpty, a field that json::isEmpty reports as empty writes neither key nor value,
    // and it also writes no comma.
    if (omit == json::kOmitEmpty && json::isEmpty(field))
      return;
    next();
    appendQuoted(out_, key);
    out_ += ": ";
    value(field);
  }

 private:
  // first_ is set so the first element after the bracket gets no leading comma.
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  // depth_ drops before the newline so the closing bracket lines up with its opener. If first_ is
  // still true, nothing was written inside, so the result is {} or []. first_ is then cleared
  // because the closed container is itself an element of its parent, and the next sibling needs a
  // comma.
  void close(char bracket) {
    --depth_;
    if (!first_)
      newline();
    first_ = false;
    out_ += bracket;
  }
  // Before an element or member of the innermost open object or array.
  void next() {
    // A comma goes only after an earlier element of the same container.
    if (!first_)
      out_ += ',';
    first_ = false;
    newline();
  }
  void newline() {
    out_ += '\n';
    // Indents two spaces per open level: at depth 3 this adds six spaces.
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  std::string& out_;
  // depth_ counts open containers, and first_ is true while the innermost one has no element yet;
  // at top level it starts false.
  int depth_ = 0;
  bool first_ = false;
};

}  // namespace

std::string encodeBatchDisk(const BatchDisk& disk, std::size_t sizeHint) {
  std::string out;
  // Reserves the hint plus a sixteenth plus 4096 bytes, for example a hint of 1,600,000 reserves
  // 1,704,096.
  out.reserve(sizeHint + sizeHint / 16 + 4096);
  IndentedWriter writer(out);
  writer.value(disk);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// The nesting limit given to the parser; input nested deeper fails with a parse error.
constexpr std::size_t kMaxDepth = 10000;

// Keeps the first place of every key and the last value given for it.
void mergeDuplicates(std::vector<json::Member>& members) {
  const std::size_t n = members.size();
  if (n < 2)
    return;
  // target[i] becomes the index of the first member with the same key as member i.
  std::vector<std::size_t> target(n);
  bool duplicates = false;
  // Small objects use a quadratic scan without hashing. Comparing only against entries with
  // target[j] == j checks first occurrences only. Keys b, a, b give target 0, 1, 0.
  if (n <= 16) {
    for (std::size_t i = 0; i < n; ++i) {
      target[i] = i;
      for (std::size_t j = 0; j < i; ++j) {
        if (target[j] == j && members[j].key == members[i].key) {
          target[i] = j;
          duplicates = true;
          break;
        }
      }
    }
  } else {
    // The string_view keys point into members' own keys, which stay unmoved until this map is no
    // longer used.
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto [it, inserted] = first.emplace(members[i].key, i);
      target[i] = it->second;
      duplicates |= !inserted;
    }
  }
  if (!duplicates)
    return;
  // Values move to their first place in index order, so the last one wins: for b:1, a:2, b:3,
  // member 0 ends with 3.
  for (std::size_t i = 0; i < n; ++i) {
    if (target[i] != i)
      members[target[i]].value = std::move(members[i].value);
  }
  // Compacts the first occurrences in their original order, leaving b:3, a:2 in the example above.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (target[i] == i) {
      if (kept != i)
        members[kept] = std::move(members[i]);
      ++kept;
    }
  }
  members.resize(kept);
}

std::string cleanText(std::string& raw) {
  // Valid text is moved out of raw instead of copied. Invalid text is replaced by its sanitized
  // form. Either way the caller clears raw afterwards.
  return validUTF8(raw) ? std::move(raw) : sanitizeUTF8(raw);
}

class Builder {
 public:
  // Limits that basic_parser reads from its handler; the largest size_t leaves every size
  // unbounded.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    // Each frame keeps its container and the last key read, which waits there until its value
    // arrives.
    stack_.push_back(Frame{json::Value::map(), {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    // Duplicates are merged before the finished object is handed to its parent.
    mergeDuplicates(stack_.back().value.members());
    return close();
  }
  bool on_array_begin(boost::system::error_code&) {
    stack_.push_back(Frame{json::Value::array(), {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
    // Keys, strings and numbers may arrive in several parts. One pending_ buffer serves all three
    // because only one of them is in progress at a time.
    pending_.append(part);
    return true;
  }
  bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
    pending_.append(part);
    stack_.back().key = cleanText(pending_);
    pending_.clear();
    return true;
  }
  bool on_string_part(std::string_view part, std::size_t, boost::system::error_code&) {
    pending_.append(part);
    return true;
  }
  bool on_string(std::string_view part, std::size_t, boost::system::error_code&) {
    pending_.append(part);
    add(json::Value::string(cleanText(pending_)));
    pending_.clear();
    return true;
  }
  bool on_number_part(std::string_view part, boost::system::error_code&) {
    pending_.append(part);
    return true;
  }
  bool on_int64(std::int64_t, std::string_view part, boost::system::error_code&) {
    // The converted number is ignored and the literal text is kept, so 1.50 stays "1.50" and a
    // 23-digit integer survives without overflow.
    return number(part);
  }
  bool on_uint64(std::uint64_t, std::string_view part, boost::system::error_code&) {
    return number(part);
  }
  bool on_double(double, std::string_view part, boost::system::error_code&) { return number(part); }
  bool on_bool(bool b, boost::system::error_code&) {
    add(json::Value::boolean(b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    add(json::Value());
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

  // Moves the root out, so it is meaningful once, after a complete parse.
  json::Value take() { return std::move(result_); }

 private:
  struct Frame {
    json::Value value;
    std::string key;
  };

  bool number(std::string_view part) {
    pending_.append(part);
    add(json::Value::number(std::move(pending_)));
    pending_.clear();
    return true;
  }

  void add(json::Value value) {
    // With no open container, the value is the whole document. Otherwise an array appends it, and
    // an object pairs it with the key stored on the frame.
    if (stack_.empty()) {
      result_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.isArray()) {
      top.value.push(std::move(value));
    } else {
      top.value.members().push_back(json::Member{std::move(top.key), std::move(value)});
    }
  }

  bool close() {
    // Pops the finished container first, so add places it in its enclosing container or makes it
    // the result.
    json::Value done = std::move(stack_.back().value);
    stack_.pop_back();
    add(std::move(done));
    return true;
  }

  // stack_ holds the open containers, innermost last; pending_ collects the parts of the current
  // key, string or number; result_ holds the root.
  std::vector<Frame> stack_;
  std::string pending_;
  json::Value result_;
};

}  // namespace

Result<json::Value> parseLargeJSON(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  // Invalid UTF-8 is let through so that cleanText turns it into U+FFFD instead of failing the
  // parse.
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> parser(options);
  boost::system::error_code ec;
  // more=false marks the text as the whole input, so an unfinished document reports an error; used
  // counts the bytes the parser took.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec)
    return Error("json: " + ec.message());
  // Only JSON whitespace may follow the value, so text such as {"a":1} x is rejected.
  for (std::size_t i = used; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return Error("json: invalid character after top-level value");
  }
  return parser.handler().take();
}

}  // namespace bridge::review
