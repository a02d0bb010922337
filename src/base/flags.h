#pragma once
// One flag set with the classic rules: -name and --name are the same flag,
// values as --name=value or --name value, booleans by name alone or with
// =value, parsing stops at the first non-flag argument or after "--".
#include <map>
#include <string>
#include <vector>

namespace nolvane {

class FlagSet {
 public:
  enum class Kind { String, Bool, Int };
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void addString(const std::string& name, const std::string& def, const std::string& help);
  void addBool(const std::string& name, bool def, const std::string& help);
  void addInt(const std::string& name, long long def, const std::string& help);

  // Help: "-help"/"-h" reached the parser and no such flag is defined.
  // Error: error() holds a one-line complaint.
  Outcome parse(const std::vector<std::string>& args);

  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  const std::vector<std::string>& positional() const { return positional_; }

  std::string getString(const std::string& name) const;
  bool getBool(const std::string& name) const;
  long long getInt(const std::string& name) const;
  // Whether the flag was given on the command line.
  bool isSet(const std::string& name) const;

  // One entry per flag in name order: "  -name type\n    \thelp (default ...)\n".
  std::string defaults() const;

 private:
  struct Flag {
    Kind kind;
    std::string help;
    std::string defText;
    std::string value;
    bool set = false;
  };
  bool setValue(const std::string& name, Flag& f, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> positional_;
  std::string error_;
};

}  // namespace nolvane
