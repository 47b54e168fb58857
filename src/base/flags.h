#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bridge {

// A named set of command-line flags. Flags are written "-name" or "--name", with the value after
// "=" or as the next argument; a bool flag takes only "-b" or "-b=value". "--" ends the flags
// (and is consumed); a lone "-" or the first argument not starting with "-" stops parsing.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Register a flag and return where its value lives; the reference stays valid for the life of
  // the set. Registering a name twice is a programming error and aborts.
  std::string& addString(const std::string& name, std::string defaultValue, std::string usage);
  bool& addBool(const std::string& name, bool defaultValue, std::string usage);
  std::int64_t& addInt(const std::string& name, std::int64_t defaultValue, std::string usage);

  // Parses `args` (without the program or command name) and returns the arguments left after
  // the flags. On an error the complaint and the usage listing are appended to `errorOutput`
  // (only the listing for "flag: help requested") and the error is returned.
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args,
                                         std::string& errorOutput);

  // True when the last parse set the flag.
  bool wasSet(const std::string& name) const;

  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string usage() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defaultText;  // the default as it is shown in the listing
    std::string stringValue;
    bool boolValue = false;
    std::int64_t intValue = 0;
    bool set = false;
  };

  Flag& add(const std::string& name, Kind kind, std::string usage);
  Error parseOne(const std::vector<std::string>& args, std::size_t& index, bool& done,
                 std::string& errorOutput);
  Error fail(std::string text, std::string& errorOutput) const;

  std::string name_;
  std::map<std::string, Flag> flags_;  // map nodes never move, so value references stay valid
};

}  // namespace bridge
