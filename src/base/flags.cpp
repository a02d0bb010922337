/*
 * Parses command-line flags of three kinds into a map from name to Flag, each keeping its value as
 * text. parse reads arguments up to the first non-flag word or "--", takes "-name=value" or "-name
 * value" (booleans only the first form) and leaves the rest as positional arguments. Getters
 * convert the stored text back; a failure leaves its message in error_.
 */
#include "base/flags.h"

#include <cerrno>
#include <cstdlib>

#include "base/format.h"

namespace nolvane {

namespace {

// Only these spellings are accepted; anything else, such as "yes", is a parse error.
bool parseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return out = true, true;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return out = false, true;
  return false;
}

bool parseInt(const std::string& s, long long& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the C prefixes: "0x10" is 16 and "010" is 8; trailing text or an out-of-range
  // number fails.
  out = std::strtoll(s.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}

}  // namespace

void FlagSet::addString(const std::string& name, const std::string& def, const std::string& help) {
  flags_[name] = Flag{Kind::String, help, def, def};
}
void FlagSet::addBool(const std::string& name, bool def, const std::string& help) {
  flags_[name] = Flag{Kind::Bool, help, def ? "true" : "false", def ? "true" : "false"};
}
void FlagSet::addInt(const std::string& name, long long def, const std::string& help) {
  flags_[name] = Flag{Kind::Int, help, std::to_string(def), std::to_string(def)};
}

bool FlagSet::setValue(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::Bool: {
      bool b;
      if (!parseBool(value, b)) {
        error_ = "invalid boolean value " + quote(value) + " for -" + name + ": parse error";
        return false;
      }
      f.value = b ? "true" : "false";
      break;
    }
    case Kind::Int: {
      long long n;
      if (!parseInt(value, n)) {
        error_ = "invalid value " + quote(value) + " for flag -" + name + ": parse error";
        return false;
      }
      // Stored in canonical decimal, so "0x10" is kept as "16" for getInt's stoll.
      f.value = std::to_string(n);
      break;
    }
    case Kind::String:
      f.value = value;
  }
  // Marks explicit setting even when the value equals the default; isSet reports it.
  f.set = true;
  return true;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  positional_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Flag parsing stops for good here; later "-x" words are positional too.
    if (arg.size() < 2 || arg[0] != '-') break;  // "" , "-" and words end the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--"
      ++i;
      break;
    }
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::Error;
    }
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h ask for help only while not defined as flags.
      if (name == "help" || name == "h") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      // A boolean never takes the next argument: "-v false" sets v and leaves "false" positional.
      if (!setValue(name, f, hasValue ? value : "true")) return Outcome::Error;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // The next argument is taken even when it starts with a dash: "-o -x" sets o to "-x".
      value = args[++i];
    }
    if (!setValue(name, f, value)) return Outcome::Error;
  }
  // An error return leaves positional_ empty, as cleared at the start.
  positional_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::getString(const std::string& name) const { return flags_.at(name).value; }
bool FlagSet::getBool(const std::string& name) const { return flags_.at(name).value == "true"; }
long long FlagSet::getInt(const std::string& name) const { return std::stoll(flags_.at(name).value); }
bool FlagSet::isSet(const std::string& name) const { return flags_.at(name).set; }

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::String) out += " string";
    if (f.kind == Kind::Int) out += " int";
    out += "\n    \t" + f.help;
    // Zero-like defaults ("", "false", "0") are not shown; a string default is quoted.
    bool zero = f.defText.empty() || f.defText == "false" || f.defText == "0";
    if (!zero) out += " (default " + (f.kind == Kind::String ? quote(f.defText) : f.defText) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace nolvane
