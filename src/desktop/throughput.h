#pragma once
// The THROUGHPUT card's content from one connected status: a rate sample
// for the chart and the two total-and-rate lines.
#include <string>

#include "desktop/agent.h"
#include "desktop/view_state.h"

namespace nolvane::desktop {

struct ThroughputView {
  bool shown = false;  // hidden while the user edits the token
  std::string rx;      // "1.5 MB  (12 KB/s)"
  std::string tx;
};

// Takes a sample when the previous one is at least half a second old (a
// counter lower than before, as after an agent restart, counts as rate 0),
// then remembers the counters and the time in ui.
ThroughputView updateMetrics(Ui& ui, const AgentStatus& status, bool editing, Clock::time_point now);

}  // namespace nolvane::desktop
