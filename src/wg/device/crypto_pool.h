#pragma once
// Crypto workers: the AEAD of one batch spread over a few threads, the
// calling thread taking its share. A batch is cut into chunks claimed one at
// a time, so a worker slow to wake (the cores are busy with other work)
// costs only its wake-up: the caller goes on claiming and waits only for
// chunks a worker has already started. The caller keeps everything that
// needs order (nonces, replay checks, peer state, sends and TUN writes)
// before and after run(); workers touch only the chunk they were given.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nolvane::wg {

class CryptoPool {
 public:
  // `workers` threads beside the callers; 0 runs every batch on its caller.
  explicit CryptoPool(size_t workers);
  ~CryptoPool();  // waits for the workers; no run() may be in progress
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  size_t workers() const { return threads_.size(); }

  // Calls fn(begin, end) over [0, n) in chunks of at most `chunk` and
  // returns once every call has returned. fn must not throw. With no
  // worker, one chunk, or all job slots taken (more callers than slots), fn
  // runs once over the whole range on this thread.
  template <typename F>
  void run(size_t n, size_t chunk, F&& fn) {
    if (n == 0) return;
    auto call = [](void* ctx, size_t b, size_t e) { (*static_cast<std::remove_reference_t<F>*>(ctx))(b, e); };
    if (!runShared(n, chunk, call, &fn)) fn(size_t{0}, n);
  }

 private:
  using Call = void (*)(void* ctx, size_t begin, size_t end);
  // A batch being run; lives in slots_, so a worker never holds a pointer
  // into a caller's stack frame.
  struct Job {
    Call call = nullptr;
    void* ctx = nullptr;
    size_t n = 0, chunk = 0;
    size_t next = 0;  // first index not yet claimed
    size_t done = 0;  // indices whose call has returned
    bool active = false;
  };
  // One per thread that may call run() at once: the TUN reader and one
  // receiver per bind receive function.
  static constexpr size_t kSlots = 4;

  bool runShared(size_t n, size_t chunk, Call call, void* ctx);
  Job* claimableLocked();
  void workerLoop();

  std::mutex mu_;
  std::condition_variable workCv_;  // a job has chunks to claim, or stop_
  std::condition_variable doneCv_;  // a job's last chunk returned
  Job slots_[kSlots];
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nolvane::wg
