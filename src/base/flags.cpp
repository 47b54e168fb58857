/*
 * Parses command-line flags into values stored in a map sorted by name, where each add call
 * returns a reference to the slot a flag's value lives in. parse clears every set mark, then calls
 * parseOne repeatedly. Each call consumes one flag and its value by advancing a shared index, and
 * reports through done when the flags have ended. Every failure goes through fail, which appends
 * the message and the usage listing to the caller's output. usage walks the map, so the listing is
 * sorted whatever the registration order.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace bridge {

namespace {

// Accepts only these exact spellings, so "yes", "TrUe" or an empty string fail and the caller
// reports a parse error.
bool parseBool(std::string_view text, bool& out) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) {
      out = true;
      return true;
    }
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) {
      out = false;
      return true;
    }
  }
  return false;
}

// Decimal with an optional sign, within the int64 range.
bool parseInt64(std::string_view text, std::int64_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // An empty text or a lone sign has no digits and is rejected.
  if (i == text.size())
    return false;
  // The magnitude may reach INT64_MAX + 1 only when negative, because that is the magnitude of
  // INT64_MIN.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9')
      return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying, so value never wraps. Unsigned 9223372036854775808 reaches its
    // last digit with value 922337203685477580, and (limit - 8) / 10 is 922337203685477579, so it
    // fails. With a minus sign the limit is one higher, and it passes.
    if (value > (limit - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  // 0 - value wraps in unsigned arithmetic, so a magnitude of 2^63 becomes INT64_MIN after the
  // cast. out is written only on success.
  out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return true;
}

}  // namespace

FlagSet::Flag& FlagSet::add(const std::string& name, Kind kind, std::string usage) {
  // try_emplace inserts only when the name is new. A duplicate aborts instead of replacing a flag
  // whose value reference was already handed out.
  auto [it, inserted] = flags_.try_emplace(name);
  if (!inserted) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  it->second.kind = kind;
  it->second.usage = std::move(usage);
  return it->second;
}

std::string& FlagSet::addString(const std::string& name, std::string defaultValue,
                                std::string usage) {
  Flag& flag = add(name, Kind::kString, std::move(usage));
  // Copied before the move on the next line empties defaultValue.
  flag.defaultText = defaultValue;
  flag.stringValue = std::move(defaultValue);
  return flag.stringValue;
}

bool& FlagSet::addBool(const std::string& name, bool defaultValue, std::string usage) {
  Flag& flag = add(name, Kind::kBool, std::move(usage));
  flag.defaultText = defaultValue ? "true" : "false";
  flag.boolValue = defaultValue;
  return flag.boolValue;
}

std::int64_t& FlagSet::addInt(const std::string& name, std::int64_t defaultValue,
                              std::string usage) {
  Flag& flag = add(name, Kind::kInt, std::move(usage));
  flag.defaultText = std::to_string(defaultValue);
  flag.intValue = defaultValue;
  return flag.intValue;
}

bool FlagSet::wasSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (flag.kind == Kind::kString)
      line += " string";
    if (flag.kind == Kind::kInt)
      line += " int";
    // A one-letter bool flag keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      if (c == '\n') {
        // Each continuation line of a multi-line usage gets the same indent as the first line.
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    // Zero defaults (empty string, false and 0) are left out of the listing, and string defaults
    // are quoted.
    switch (flag.kind) {
      case Kind::kString:
        if (!flag.defaultText.empty())
          line += " (default " + quoteText(flag.defaultText) + ")";
        break;
      case Kind::kBool:
        if (flag.defaultText != "false")
          line += " (default " + flag.defaultText + ")";
        break;
      case Kind::kInt:
        if (flag.defaultText != "0")
          line += " (default " + flag.defaultText + ")";
        break;
    }
    out += line + "\n";
  }
  return out;
}

Error FlagSet::fail(std::string text, std::string& errorOutput) const {
  // The complaint comes before the listing. Both are appended, not assigned, so earlier output is
  // kept.
  errorOutput += text + "\n";
  errorOutput += usage();
  return Error(std::move(text));
}

Error FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& index, bool& done,
                        std::string& errorOutput) {
  // Starts as done so that every early return ends parsing. Only a flag parsed in full clears it
  // at the end.
  done = true;
  if (index >= args.size())
    return {};
  const std::string& arg = args[index];
  // Covers "", a lone "-" and any argument not starting with a dash. The index stays on that
  // argument, so it becomes the first remaining argument.
  if (arg.size() < 2 || arg[0] != '-')
    return {};
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags
      ++index;
      return {};
    }
  }
  std::string name = arg.substr(dashes);
  // Rejects "---x", "-=x" and "--=x": a third dash, or an empty name before the equals sign.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail("bad flag syntax: " + arg, errorOutput);
  }
  // Moves past the flag before any value is taken, so a separate value is read from args[index].
  ++index;
  bool hasValue = false;
  std::string value;
  // Splits at the first equals sign, so "-config=a=b" gives the value "a=b".
  if (std::size_t eq = name.find('='); eq != std::string::npos) {
    hasValue = true;
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is recognised only when no flag of that name is defined. Its output carries only the
    // listing, with no complaint line.
    if (name == "help" || name == "h") {
      errorOutput += usage();
      return Error("flag: help requested");
    }
    return fail("flag provided but not defined: -" + name, errorOutput);
  }
  Flag& flag = it->second;
  if (flag.kind == Kind::kBool) {
    // A bare bool flag means true. A following argument is never taken as its value, so "-v false"
    // leaves "false" among the remaining arguments.
    bool parsed = true;
    if (hasValue && !parseBool(value, parsed)) {
      return fail("invalid boolean value " + quoteText(value) + " for -" + name + ": parse error",
                  errorOutput);
    }
    flag.boolValue = parsed;
  } else {
    // The next argument is taken whatever it looks like, so "-config -v" sets config to "-v".
    if (!hasValue && index < args.size()) {
      hasValue = true;
      value = args[index++];
    }
    if (!hasValue)
      return fail("flag needs an argument: -" + name, errorOutput);
    if (flag.kind == Kind::kString) {
      flag.stringValue = value;
    } else if (!parseInt64(value, flag.intValue)) {
      return fail("invalid value " + quoteText(value) + " for flag -" + name + ": parse error",
                  errorOutput);
    }
  }
  flag.set = true;
  done = false;
  return {};
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args,
                                                std::string& errorOutput) {
  // Clears only the set marks, so wasSet reports the latest parse. Values from an earlier parse
  // stay.
  for (auto& [name, flag] : flags_)
    flag.set = false;
  std::size_t index = 0;
  for (;;) {
    bool done = false;
    Error error = parseOne(args, index, done, errorOutput);
    if (error)
      return error;
    if (done)
      break;
  }
  // index points at the first argument not consumed as a flag or a flag's value.
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(index), args.end());
}

}  // namespace bridge
