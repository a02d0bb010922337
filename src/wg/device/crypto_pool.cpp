/*
 * Runs a batch of index ranges across worker threads and the caller. A caller takes a free job
 * slot, wakes workers and claims chunks itself. Workers sleep on workCv_ until some slot has
 * unclaimed chunks. Chunks are claimed under mu_ and run unlocked, and whoever finishes the last
 * chunk signals doneCv_.
 */
#include "wg/device/crypto_pool.h"

#include <algorithm>

namespace nolvane::wg {

CryptoPool::CryptoPool(size_t workers) {
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; i++) threads_.emplace_back([this] { workerLoop(); });
}

CryptoPool::~CryptoPool() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  workCv_.notify_all();
  for (auto& t : threads_) t.join();
}

CryptoPool::Job* CryptoPool::claimableLocked() {
  for (auto& j : slots_)
    if (j.active && j.next < j.n) return &j;
  return nullptr;
}

void CryptoPool::workerLoop() {
  std::unique_lock l(mu_);
  for (;;) {
    Job* j = nullptr;
    // The predicate stores the claimable job in j as a side effect; stop_ wins even while jobs
    // remain.
    workCv_.wait(l, [&] { return stop_ || (j = claimableLocked()) != nullptr; });
    if (stop_) return;
    size_t b = j->next, e = std::min(b + j->chunk, j->n);
    j->next = e;
    l.unlock();
    j->call(j->ctx, b, e);
    l.lock();
    j->done += e - b;
    if (j->done == j->n) doneCv_.notify_all();
  }
}

bool CryptoPool::runShared(size_t n, size_t chunk, Call call, void* ctx) {
  chunk = std::max<size_t>(chunk, 1);
  if (threads_.empty() || n <= chunk) return false;
  std::unique_lock l(mu_);
  Job* j = nullptr;
  for (auto& s : slots_)
    if (!s.active) {
      j = &s;
      break;
    }
  if (!j) return false;
  *j = Job{call, ctx, n, chunk, 0, 0, true};
  // Wake no more workers than there are chunks left for them.
  size_t wake = std::min(threads_.size(), (n + chunk - 1) / chunk - 1);
  // For n = 10 and chunk = 3 there are 4 chunks; the caller takes one, so at most 3 workers are
  // woken.
  for (size_t i = 0; i < wake; i++) workCv_.notify_one();
  while (j->next < j->n) {
    size_t b = j->next, e = std::min(b + chunk, n);
    j->next = e;
    l.unlock();
    call(ctx, b, e);
    l.lock();
    j->done += e - b;
  }
  // The slot is freed only after every claimed chunk has reported, so no worker still touches it
  // when a later caller reuses it.
  doneCv_.wait(l, [&] { return j->done == j->n; });
  j->active = false;
  return true;
}

}  // namespace nolvane::wg
