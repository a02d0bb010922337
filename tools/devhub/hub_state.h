#pragma once
// What the development hub knows: enrolment tokens and their devices, the
// address pools, the answer's fixed settings, and the fault switches tests
// turn on. One mutex guards it all; handlers run on connection threads.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nolvane::devhub {

struct Pools {
  std::string v4 = "10.66.0.0/16";
  std::string v6;      // the service /48
  std::string v6Link;  // the link-layer /80 inside it
};

// Fixed parts of every bootstrap answer.
struct AnswerSettings {
  std::string hubEndpoint = "127.0.0.1:51820";
  std::string hubEndpointV4;
  std::string hubEndpointV6;
  std::string hubPublicKey;
  std::string relayEndpoint;
  std::vector<std::string> dns;
  int mtu = 0;
  int keepalive = 25;
  std::string accountEmail = "dev@nolvane.example";
  std::string plan = "Developer";
  std::string planCode = "dev";
};

struct Device {
  std::string token;
  std::string name;
  int64_t id = 0;
  int index = 0;          // position in the pools, from 1
  std::string publicKey;  // the key the device is bound to; empty until the first bootstrap
};

// Switches that make the bootstrap answer misbehave until reset.
struct Faults {
  int status = 0;                    // answer with this status (and the normal record) when non-zero
  std::optional<std::string> body;   // answer with this raw body
  size_t bodySize = 0;               // pad the answer body to this many bytes (oversized bodies)
  int delayMs = 0;                   // wait this long before answering
  std::string deviceIdForm = "string";  // "string", "number", "null", "fraction", "bool"
};

// The last bootstrap request as it arrived, for tests that check the wire form.
struct SeenRequest {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Addresses {
  std::string v4;          // "10.66.0.2/32"
  std::string v6Customer;  // "/128" from the service pool
  std::string v6Link;      // "/128" inside the link-layer prefix
};

// Address number `index` of each pool (0 is the hub, devices count from 1);
// an error when a pool is malformed or full.
Result<Addresses> assignAddresses(const Pools& pools, int index);

class HubState {
 public:
  HubState(Pools pools, AnswerSettings answer) : pools_(std::move(pools)), answer_(std::move(answer)) {}

  // Registers a token; a token that exists keeps its device.
  void addToken(const std::string& token, const std::string& name = {});
  // True when the token is registered (the relay's authentication check).
  bool hasToken(const std::string& token) const;
  // Tokens from a JSON file: ["tok", ...] or [{"token": "...", "name": "..."}, ...].
  Status loadTokens(const std::string& path);

  enum class BindOutcome { Bound, UnknownToken, Conflict };
  struct Binding {
    BindOutcome outcome;
    Device device;
  };
  // Binds the token's device to publicKey; a device bound to another key
  // moves only when forceRebind is set.
  Binding bind(const std::string& token, const std::string& publicKey, bool forceRebind);

  const Pools& pools() const { return pools_; }
  const AnswerSettings& answer() const { return answer_; }

  Faults faults() const;
  void setFaults(Faults f);

  // Addresses announced to the token's device instead of its pool ones, so
  // tests can move a running device to a new assignment.
  void setAddressOverride(const std::string& token, std::vector<std::string> addresses);
  std::optional<std::vector<std::string>> addressOverride(const std::string& token) const;

  // Called after every successful binding with the addresses announced.
  using BoundHook = std::function<void(const Device&, const std::vector<std::string>&)>;
  void setBoundHook(BoundHook hook);
  void notifyBound(const Device& d, const std::vector<std::string>& addresses) const;

  void recordRequest(SeenRequest r);
  std::optional<SeenRequest> lastRequest() const;
  int requestCount() const;

 private:
  mutable std::mutex mu_;
  Pools pools_;
  AnswerSettings answer_;
  std::map<std::string, Device> devices_;  // by token
  int nextIndex_ = 1;
  Faults faults_;
  std::optional<SeenRequest> last_;
  int requests_ = 0;
  std::map<std::string, std::vector<std::string>> addressOverrides_;  // by token
  BoundHook boundHook_;
};

}  // namespace nolvane::devhub
