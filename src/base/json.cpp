/*
 * Holds a JSON value model whose numbers keep their literal text, reads text into it through an
 * event-driven boost::json parser, and writes it back compact or indented. The Builder gets the
 * parser's events and keeps a stack of open containers. Keys, strings and numbers gather in one
 * pending buffer across split parts, and invalid UTF-8 in keys and strings is replaced.
 * parseShallow first parses the text to validate it, then rescans the top level and keeps each
 * member as raw text. Writing escapes strings, revalidates and compacts raw values and sorts the
 * keys of map-made objects; indentation is a second pass over the compact text.
 */
#include "base/json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <unordered_map>

#include "base/text.h"

namespace bridge::json {

// ---------------------------------------------------------------------------------------------
// Value

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::integer(std::int64_t n) {
  Value v;
  v.kind_ = Kind::kNumber;
  // The decimal text is stored, so integer(-5) equals number("-5") and writes the same bytes.
  v.text_ = std::to_string(n);
  return v;
}

Value Value::number(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  // The literal is kept unchecked and is written exactly as given.
  v.text_ = std::move(literal);
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(text);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::map() {
  Value v;
  v.kind_ = Kind::kObject;
  // Parsed objects are made here too, so they are also written with sorted keys; record() keeps
  // insertion order.
  v.sorted_ = true;
  return v;
}

Value Value::record() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

// The text is not interpreted; it is validated only when it is written.
Value Value::raw(std::string text) {
  Value v;
  v.kind_ = Kind::kRaw;
  v.text_ = std::move(text);
  return v;
}

// from_chars must consume the whole literal. "1.5" and "1e3" stop early and give nullopt, as does
// a literal outside the int64 range.
std::optional<std::int64_t> Value::asInt64() const {
  if (kind_ != Kind::kNumber)
    return std::nullopt;
  std::int64_t n = 0;
  const char* end = text_.data() + text_.size();
  auto [ptr, ec] = std::from_chars(text_.data(), end, n);
  if (ec != std::errc() || ptr != end)
    return std::nullopt;
  return n;
}

const Value* Value::find(std::string_view key) const {
  // Scanning from the back makes the last of repeated keys win. Members added directly through
  // members() can repeat.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key)
      return &it->value;
  }
  return nullptr;
}

Value& Value::set(std::string key, Value value) {
  // An existing key is replaced in place, keeping its position. The returned reference lasts until
  // members_ next grows.
  for (Member& member : members_) {
    if (member.key == key) {
      member.value = std::move(value);
      return member.value;
    }
  }
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

bool operator==(const Value& a, const Value& b) {
  // Every field is compared whatever the kind, and members are compared in order, so the same
  // members in another order are unequal. sorted_ takes no part.
  return a.kind_ == b.kind_ && a.bool_ == b.bool_ && a.text_ == b.text_ && a.items_ == b.items_ &&
         a.members_ == b.members_;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Deep enough for any document a peer sends; the default of 32 is too shallow for event payloads.
constexpr std::size_t kMaxDepth = 10000;

// Of duplicate keys the last value wins, in the place of the first. Linear in the number of
// members, since the batch store's objects hold thousands of them.
void mergeDuplicates(std::vector<Member>& members) {
  // target[i] is the index of the first member with member i's key. For keys a, b, a, target is 0,
  // 1, 0: member 2's value moves into member 0, and compaction leaves a (last value), b.
  const std::size_t n = members.size();
  if (n < 2)
    return;
  std::vector<std::size_t> target(n);
  bool duplicates = false;
  // Small objects use a quadratic scan and skip the hash map's allocation. Comparing only with
  // first occurrences (target[j] == j) mirrors what the map records.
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
    // The map's keys view the members' strings; nothing moves until after the map is destroyed.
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
  // Moves run in increasing order, so with three copies of a key the last one's value is the final
  // one.
  for (std::size_t i = 0; i < n; ++i) {
    if (target[i] != i)
      members[target[i]].value = std::move(members[i].value);
  }
  std::size_t kept = 0;
  // Compaction keeps the first occurrences in their original order.
  for (std::size_t i = 0; i < n; ++i) {
    if (target[i] != i)
      continue;
    if (kept != i)
      members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
}

// Invalid UTF-8 becomes U+FFFD; valid text is moved, not copied.
std::string cleanText(std::string& raw) {
  // A valid string is moved out, leaving raw moved-from; that is why callers clear pending_
  // afterwards.
  return validUTF8(raw) ? std::move(raw) : sanitizeUTF8(raw);
}

class Builder {
 public:
  // basic_parser reads these limits from its handler; the largest size_t sets no bound beyond the
  // parser's own.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    // Each open container gets a Frame. In an object frame, key holds the key whose value has not
    // come yet.
    stack_.push_back(Frame{Value::map(), {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    // Duplicate keys are merged when the object closes, before it joins its parent.
    mergeDuplicates(stack_.back().value.members());
    return close();
  }
  bool on_array_begin(boost::system::error_code&) {
    stack_.push_back(Frame{Value::array(), {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  // A token split across buffers arrives in parts, with the last part in the final call. Only one
  // token is open at a time, so one buffer serves keys, strings and numbers.
  bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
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
    add(Value::string(cleanText(pending_)));
    pending_.clear();
    return true;
  }
  bool on_number_part(std::string_view part, boost::system::error_code&) {
    pending_.append(part);
    return true;
  }
  bool on_int64(std::int64_t, std::string_view part, boost::system::error_code&) {
    // The value boost converted is ignored and the literal text is kept, so 1.0 and 1e0 stay
    // distinct and large integers keep every digit.
    return number(part);
  }
  bool on_uint64(std::uint64_t, std::string_view part, boost::system::error_code&) {
    return number(part);
  }
  bool on_double(double, std::string_view part, boost::system::error_code&) { return number(part); }
  bool on_bool(bool b, boost::system::error_code&) {
    add(Value::boolean(b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    // The default-constructed Value serves as null.
    add(Value());
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

  Value take() { return std::move(result_); }

 private:
  struct Frame {
    Value value;
    std::string key;
  };

  bool number(std::string_view part) {
    pending_.append(part);
    // pending_ is moved out, then cleared so that the next token starts empty.
    add(Value::number(std::move(pending_)));
    pending_.clear();
    return true;
  }

  void add(Value value) {
    // With no open container the value is the whole document.
    if (stack_.empty()) {
      result_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.isArray()) {
      top.value.push(std::move(value));
    } else {
      // Moving the key out of the frame leaves the frame ready for the next key.
      top.value.members().push_back(Member{std::move(top.key), std::move(value)});
    }
  }

  bool close() {
    // The finished container goes into its parent, or becomes the result when it was the
    // outermost.
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    add(std::move(done));
    return true;
  }

  std::vector<Frame> stack_;
  std::string pending_;
  Value result_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  boost::json::parse_options options;
  // allow_invalid_utf8 lets bad bytes through to cleanText, which replaces them instead of failing
  // the parse.
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> parser(options);
  boost::system::error_code ec;
  // With more set to false the text is taken as complete. The returned count ends after the first
  // value, so the trailing check below rejects "1 2".
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec)
    return Error("json: " + ec.message());
  for (std::size_t i = used; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return Error("json: invalid character after top-level value");
    }
  }
  return parser.handler().take();
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isSpace(text[at]))
    ++at;
  return at;
}

// Where the value that starts at `at` ends. The text must be valid JSON (parse checked it), so
// only strings need care: a bracket inside one is text.
std::size_t skipValue(std::string_view text, std::size_t at) {
  // A backslash skips the escaped character, so \" does not end the string. The result is just
  // past the closing quote.
  if (text[at] == '"') {
    for (++at; text[at] != '"'; ++at) {
      if (text[at] == '\\')
        ++at;
    }
    return at + 1;
  }
  if (text[at] == '{' || text[at] == '[') {
    // Both bracket kinds share one depth count, and strings are skipped whole, so in [{"a":"]"}]
    // only the last ] closes the value.
    int depth = 0;
    while (true) {
      char c = text[at];
      if (c == '"') {
        at = skipValue(text, at);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at + 1;
      }
      ++at;
    }
  }
  // A scalar (number, true, false, null) ends at white space, a comma or a closing bracket.
  while (at < text.size() && !isSpace(text[at]) && text[at] != ',' && text[at] != '}' &&
         text[at] != ']')
    ++at;
  return at;
}

}  // namespace

Result<Value> parseShallow(std::string_view text) {
  // The full parse validates everything, so the scan below may assume valid JSON. Errors and
  // scalar documents are returned as parse gives them.
  Result<Value> checked = parse(text);
  if (!checked || (!checked->isObject() && !checked->isArray()))
    return checked;
  std::size_t at = skipSpace(text, 0);
  const bool object = text[at] == '{';
  Value out = object ? Value::map() : Value::array();
  at = skipSpace(text, at + 1);
  if (text[at] == (object ? '}' : ']'))
    return out;
  while (true) {
    std::string key;
    if (object) {
      std::size_t end = skipValue(text, at);
      // The key is parsed as a string literal to undo its escapes. The text was validated, so this
      // parse succeeds.
      key = parse(text.substr(at, end - at))->text();
      // Skips the spaces before the colon, the colon itself, and the spaces after it.
      at = skipSpace(text, skipSpace(text, end) + 1);  // past the ':'
    }
    std::size_t end = skipValue(text, at);
    // Each value is kept as its exact text, inner white space included. Repeated keys are not
    // merged here.
    Value raw = Value::raw(std::string(text.substr(at, end - at)));
    if (object) {
      out.members().push_back(Member{std::move(key), std::move(raw)});
    } else {
      out.push(std::move(raw));
    }
    at = skipSpace(text, end);
    // After valid JSON, anything other than a comma is the closing bracket.
    if (text[at] != ',')
      return out;
    at = skipSpace(text, at + 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += kHex[(code >> shift) & 0xF];
}

// Bytes written as they are: printable ASCII other than the quote, the backslash and <, >, &.
constexpr bool plainByte(unsigned char c) {
  // Bytes from 0x80 up are left out, so UTF-8 goes through decodeRune below.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The table is built at compile time, so the scanning loop costs one lookup per byte.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c)
      plain[c] = plainByte(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable kPlain;

// Writes the string's characters with the escapes every file and line of the bridge uses,
// copying runs of plain bytes at once.
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t start = i;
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
        default:
          appendUnicodeEscape(out, c);  // other control characters and <, >, &
      }
      ++i;
      continue;
    }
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
}

// Copies JSON text without insignificant white space, escaping inside strings what the writer
// escapes everywhere. The text must already be valid JSON.
void appendCompacted(std::string& out, std::string_view raw) {
  // White space is dropped only outside strings, so string contents stay intact.
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        continue;
      if (c == '"')
        inString = true;
      out += c;
      continue;
    }
    // An escape pair is copied whole, so an escaped quote does not end the string.
    if (c == '\\') {
      out += c;
      out += raw[++i];
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<' || c == '>' || c == '&') {
      appendUnicodeEscape(out, static_cast<unsigned char>(c));
    } else if (raw.compare(i, 3, "\xE2\x80\xA8") == 0 || raw.compare(i, 3, "\xE2\x80\xA9") == 0) {
      appendUnicodeEscape(out, raw[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += c;
    }
  }
}

Error appendValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return {};
    case Value::Kind::kBool:
      out += value.asBool() ? "true" : "false";
      return {};
    case Value::Kind::kNumber:
      out += value.text();
      return {};
    case Value::Kind::kString:
      appendQuoted(out, value.text());
      return {};
    case Value::Kind::kRaw: {
      // Raw text is validated on every write; invalid text fails the whole write.
      if (Result<Value> checked = parse(value.text()); !checked) {
        return Error("json: invalid raw value: " + checked.error().text());
      }
      appendCompacted(out, value.text());
      return {};
    }
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& item : value.items()) {
        if (!first)
          out += ',';
        first = false;
        // The first error stops writing; write() then discards the partial output.
        if (Error err = appendValue(out, item))
          return err;
      }
      out += ']';
      return {};
    }
    case Value::Kind::kObject: {
      // Pointers are sorted, leaving the members untouched. stable_sort keeps repeated keys in
      // their original order, and std::string's < compares bytes.
      std::vector<const Member*> order;
      order.reserve(value.members().size());
      for (const Member& member : value.members())
        order.push_back(&member);
      if (value.sortedKeys()) {
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
      }
      out += '{';
      bool first = true;
      for (const Member* member : order) {
        if (!first)
          out += ',';
        first = false;
        appendQuoted(out, member->key);
        out += ':';
        if (Error err = appendValue(out, member->value))
          return err;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Re-lays compact JSON text with two-space indentation, as if it stood at `depth`; empty
// objects and arrays stay `{}` and `[]`.
void appendIndented(std::string& out, std::string_view compact, int depth) {
  // Doubling the size is only a capacity guess for the added white space.
  out.reserve(out.size() + compact.size() * 2);
  bool inString = false;
  bool needIndent = false;  // an opening bracket was written; indent before the next token
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // The first token after an opening bracket starts a line one level deeper. A closing bracket
    // right after it leaves the pair empty.
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      newline(out, ++depth);
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty: `{}` or `[]`
        } else {
          // For {"a":[1,2]} the ] goes on its own line at depth 1 and the } at depth 0.
          newline(out, --depth);
        }
        out += c;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  appendEscaped(out, text);
  out += '"';
}

Result<std::string> write(const Value& value) {
  std::string out;
  if (Error err = appendValue(out, value))
    return err;
  return out;
}

// The compact form is built first, so errors surface before any indentation is done.
Result<std::string> writeIndented(const Value& value) {
  Result<std::string> compact = write(value);
  if (!compact)
    return compact.error();
  std::string out;
  appendIndented(out, *compact, 0);
  return out;
}

void TextWriter::writeValue(const Value& v) {
  std::string compact;
  // Only the first error is kept. The failing value writes nothing, and later writes carry on.
  if (Error err = appendValue(compact, v)) {
    if (!error_)
      error_ = err;
    return;
  }
  if (indented_) {
    // Indenting from the current depth_ lines a nested value up with the writer's own layout.
    appendIndented(out_, compact, depth_);
  } else {
    out_ += compact;
  }
}

// first_ means nothing has been written inside the innermost open container.
void TextWriter::open(char bracket) {
  out_ += bracket;
  ++depth_;
  first_ = true;
}

void TextWriter::close(char bracket) {
  --depth_;
  // A container with no items closes directly, as {} or [].
  if (!first_)
    newline();
  // The closed container counts as an item of its parent, so the next item gets a comma.
  first_ = false;
  out_ += bracket;
}

void TextWriter::next() {
  if (!first_)
    out_ += ',';
  first_ = false;
  newline();
}

void TextWriter::newline() {
  // Without indentation no white space is written at all.
  if (!indented_)
    return;
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

// ---------------------------------------------------------------------------------------------
// Records

namespace detail {

bool equalFold(std::string_view a, std::string_view b) {
  return equalFoldUnicode(a, b);
}

Error typeError(std::string_view expected, const Value& got) {
  // The names are indexed by the kind's underlying value, so they rely on Value::Kind's
  // enumerators being declared in this order.
  static constexpr const char* kNames[] = {"null",  "bool",   "number", "string",
                                           "array", "object", "raw"};
  return Error(std::string("json: cannot decode ") + kNames[static_cast<int>(got.kind())] + " as " +
               std::string(expected));
}

}  // namespace detail

namespace {

// Keys that begin with two ASCII characters that differ even up to case cannot be equal up to
// case: the case partners of ASCII letters outside ASCII (the Kelvin sign, the long s) are not
// ASCII bytes, so the shortcut is taken only when both first bytes are ASCII.
bool differentFirstLetter(std::string_view a, std::string_view b) {
  // With an empty key the shortcut declines, and the full fold comparison decides.
  if (a.empty() || b.empty())
    return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  const auto x = static_cast<unsigned char>(a.front()), y = static_cast<unsigned char>(b.front());
  // "Name" against "id" compares n with i and skips the fold. A non-ASCII first byte, such as that
  // of the Kelvin sign, always gets the full comparison.
  return x < 0x80 && y < 0x80 && lower(x) != lower(y);
}

}  // namespace

// Every member is scanned, and the last match wins, whether it matched exactly or by case folding.
const Value* RecordReader::lookup(std::string_view key) const {
  const Value* found = nullptr;
  for (const Member& member : object_.members()) {
    if (member.key == key) {
      found = &member.value;
    } else if (!differentFirstLetter(member.key, key) && detail::equalFold(member.key, key) &&
               std::find(declared_.begin(), declared_.end(), member.key) == declared_.end()) {
      found = &member.value;
    }
  }
  return found;
}

}  // namespace bridge::json
