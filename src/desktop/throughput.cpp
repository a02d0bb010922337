/*
 * Turns two successive readings of the agent's byte counters into receive and send rates, feeds
 * them to the chart, and formats each direction as its total and its rate per second.
 */
#include "desktop/throughput.h"

#include <cmath>

namespace nolvane::desktop {

namespace {

// A counter below its previous value gives rate 0 instead of wrapping the unsigned difference;
// e.g. 3,000,000 bytes more over 2 s gives 1,500,000 per second.
double rate(uint64_t now, uint64_t before, double seconds) {
  return now >= before ? static_cast<double>(now - before) / seconds : 0;
}

std::string line(uint64_t total, double perSecond) {
  // The rate is truncated to whole bytes before formatting.
  return fmtBytes(total) + "  (" + fmtBytes(static_cast<uint64_t>(std::trunc(perSecond))) + "/s)";
}

}  // namespace

ThroughputView updateMetrics(Ui& ui, const AgentStatus& status, bool editing, Clock::time_point now) {
  // While editing, nothing is remembered, so the first sample afterwards spans the whole editing
  // time.
  if (editing) return {};
  double rxRate = 0, txRate = 0;
  if (ui.prevStamp) {
    double elapsed = std::chrono::duration<double>(now - *ui.prevStamp).count();
    // Samples closer than half a second leave both rates at 0 and push nothing to the chart,
    // though the counters and time below are still replaced.
    if (elapsed >= 0.5) {
      rxRate = rate(status.rxBytes, ui.prevRx, elapsed);
      txRate = rate(status.txBytes, ui.prevTx, elapsed);
      ui.chart.push(rxRate, txRate);
    }
  }
  ui.prevRx = status.rxBytes;
  ui.prevTx = status.txBytes;
  ui.prevStamp = now;
  return {true, line(status.rxBytes, rxRate), line(status.txBytes, txRate)};
}

}  // namespace nolvane::desktop
