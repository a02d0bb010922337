/*
 * Drives the agent program from the desktop app. It finds the agent's executable and decodes its
 * `status --json` reply field by field. Start, stop and update go through pkexec, and only after
 * the resolved agent file and every folder above it pass a root-only check. Tokens are cut down to
 * a fixed ASCII set and passed on standard input, and the status's address list is sorted into the
 * window's three slots.
 */
#include "desktop/agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <type_traits>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "desktop/desktop_tools.h"

namespace nolvane::desktop {

namespace {

constexpr const char* kAgentName = "nolvane";
constexpr const char* kAgentFallback = "/usr/local/bin/nolvane";

// Fills one field from the record; a wrong type is a decoding error, a
// missing key or null leaves the zero value.
template <class T>
std::optional<Error> take(const Json& obj, std::string_view key, T& field) {
  // An absent key or a JSON null returns before any type check, so the field keeps its default.
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  // Type mismatches are thrown as invalid_argument, so they share the catch below with anything
  // get throws; the message reads like "status: field running: not a boolean".
  try {
    if constexpr (std::is_same_v<T, bool>) {
      if (!v->is_boolean()) throw std::invalid_argument("not a boolean");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v->is_string()) throw std::invalid_argument("not a string");
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      if (!v->is_number_unsigned()) throw std::invalid_argument("not an unsigned integer");
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (!v->is_number_integer()) throw std::invalid_argument("not an integer");
    } else {
      // The remaining case, the address list, accepts only an array whose every element is a
      // string.
      if (!v->is_array()) throw std::invalid_argument("not a list");
      for (const auto& e : *v)
        if (!e.is_string()) throw std::invalid_argument("not a list of strings");
    }
    field = v->get<T>();
  } catch (const std::exception& e) {
    return Error(fmt::format("status: field {}: {}", key, e.what()));
  }
  return std::nullopt;
}

Status runElevated(std::vector<std::string> args, const std::string& input) {
  // rootSafeAgent runs first, so pkexec is given the symlink-free path of a root-only file, or
  // nothing runs.
  auto agent = rootSafeAgent(agentBin());
  if (!agent) return fail(agent.error());
  std::vector<std::string> argv = {"pkexec", *agent};
  argv.insert(argv.end(), args.begin(), args.end());
  // No deadline: the authentication dialog takes as long as the user does.
  auto run = runCommand(Context::background(), argv, input);
  if (run.error) return fail(*run.error);
  return {};
}

}  // namespace

std::string agentBin() {
  char self[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    // Keeps the trailing slash: "/opt/n/bin/nolvane-desktop" becomes "/opt/n/bin/", and the
    // candidate is "/opt/n/bin/nolvane".
    dir.erase(dir.rfind('/') + 1);
    std::string beside = dir + kAgentName;
    struct stat st {};
    if (::stat(beside.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return beside;
  }
  if (auto found = lookPath(kAgentName); !found.empty()) return found;
  return kAgentFallback;
}

StatusReply decodeAgentStatus(std::string_view text) {
  StatusReply reply;
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    reply.error = Error("status: not a JSON object");
    return reply;
  }
  AgentStatus& s = reply.status;
  // The braced list evaluates every take in order before the loop. All fields are therefore
  // decoded even after a bad one, and only the first error is kept.
  for (auto err : {take(j, "running", s.running), take(j, "connected", s.connected), take(j, "version", s.version),
                   take(j, "account", s.account), take(j, "device", s.device), take(j, "plan", s.plan),
                   take(j, "endpoint", s.endpoint), take(j, "addresses", s.addresses),
                   take(j, "rx_bytes", s.rxBytes), take(j, "tx_bytes", s.txBytes),
                   take(j, "last_handshake", s.lastHandshake)})
    if (err && !reply.error) reply.error = err;
  return reply;
}

StatusReply queryStatus(const Context& ctx) {
  // Standard error is discarded, so the output holds only the JSON from standard output.
  auto run = runCommand(ctx, {agentBin(), "status", "--json"}, {}, true);
  if (run.error) return {AgentStatus{}, run.error};
  return decodeAgentStatus(run.output);
}

Status connectWithToken(std::string_view token) {
  std::string clean = sanitizeToken(token);
  if (clean.empty()) return failf("empty token");
  // On standard input only: an argument would show in every process listing.
  return runElevated({"start", "--token=-"}, clean + "\n");
}

Status elevatedAgent(std::string_view subcommand) { return runElevated({std::string(subcommand)}, {}); }

Result<std::string> rootSafeAgent(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  // realpath resolves every symlink, so the checks below and pkexec see the same file; its buffer
  // is malloc'd, hence the free.
  if (!real) return fail(sysError("agent " + path, errno));
  std::string resolved(real);
  std::free(real);
  auto rootOnly = [](const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; };
  bool safe = false;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && rootOnly(st)) {
    safe = true;
    // Every folder up to the root: one that others can write (a sticky /tmp
    // included) lets them rename the agent away and put their own in place.
    for (std::string dir = resolved; safe && dir != "/";) {
      // Walks up one folder at a time: "/usr/local/bin/nolvane" checks /usr/local/bin, /usr/local,
      // /usr and finally "/", after which the loop stops.
      dir.erase(dir.rfind('/'));
      if (dir.empty()) dir = "/";
      safe = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && rootOnly(st);
    }
  }
  if (safe) return resolved;
  notify(fmt::format("Nolvane agent at {} is not safely installed (it must be owned by root and not writable by others).",
                     path));
  return failf("agent {}: not safely installed", path);
}

std::string sanitizeToken(std::string_view raw) {
  // UTF-8 never uses ASCII bytes inside a multi-byte character, so keeping
  // allowed ASCII bytes drops every other character whole.
  std::string out;
  for (char c : raw) {
    // A pasted "abc 123\n" becomes "abc123".
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-' || c == '=' || c == ':';
    if (keep) out.push_back(c);
  }
  return out;
}

AddressSlots classifyAddrs(const std::vector<std::string>& addrs) {
  AddressSlots slots;
  for (const auto& entry : addrs) {
    std::string a = entry.substr(0, entry.find('/'));
    // The ":ffff:" test comes first because such addresses also contain a colon. Only the first
    // address of each kind fills its slot, and an entry with neither colon nor dot is ignored.
    if (a.find(":ffff:") != std::string::npos) {
      if (slots.tunnel6.empty()) slots.tunnel6 = a;
    } else if (a.find(':') != std::string::npos) {
      if (slots.public6.empty()) slots.public6 = a;
    } else if (a.find('.') != std::string::npos) {
      if (slots.tunnel4.empty()) slots.tunnel4 = a;
    }
  }
  return slots;
}

}  // namespace nolvane::desktop
