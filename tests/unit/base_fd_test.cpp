/*
 * Tests for the descriptor helpers: UniqueFd's ownership through move, release and close;
 * writeAll's delivery of whole data across short and interrupted writes, and its errno on failure;
 * and pollFd's results for ready, idle, cancelled, expired and hung-up descriptors. Each test
 * makes its own pipe or socket pair and wraps the ends in UniqueFd, so they close when the test
 * ends. Signal dispositions a test changes are saved first and restored afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fd.h"

using namespace nolvane;
using namespace std::chrono_literals;

namespace {

// Calling F_GETFD on a closed descriptor number fails with -1, so this shows whether a close
// really happened.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// An empty handler installed without SA_RESTART, so that a blocked write in the target thread
// returns early instead of restarting.
void onSignal(int) {}

}  // namespace

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  {
    UniqueFd a(raw[0]), b(raw[1]);
    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get(), raw[0]);
    moved = std::move(b);  // the read end is closed here, the write end taken over
    EXPECT_FALSE(isOpen(raw[0]));
    EXPECT_TRUE(isOpen(raw[1]));
    int kept = moved.release();
    EXPECT_EQ(kept, raw[1]);
  }
  EXPECT_TRUE(isOpen(raw[1]));  // released: not closed by anyone
  UniqueFd last(raw[1]);
  EXPECT_TRUE(last.close());
  EXPECT_FALSE(isOpen(raw[1]));
  EXPECT_TRUE(last.close());  // nothing left to close
}

// A full pipe makes the writer block; signals without SA_RESTART then cut
// its writes short or interrupt them, and every byte must still arrive once.
TEST(WriteAll, WholeDataAcrossShortAndInterruptedWrites) {
  struct sigaction sa {}, old {};
  sa.sa_handler = onSignal;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  ::fcntl(wr.get(), F_SETPIPE_SZ, 4096);

  // One MiB whose byte values depend on both position and 4096-byte block, so a dropped, repeated
  // or reordered chunk changes the content and not only the length.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::atomic<bool> done = false;
  Status st;
  std::thread writer([&] {
    st = writeAll(wr.get(), data);
    done = true;
  });
  pthread_t wt = writer.native_handle();
  std::string got;
  char buf[1000];
  // Each round signals the writer while it still runs, then reads up to 1000 bytes. The
  // 100000-round cap stops a stuck writer from hanging the test, and a read of zero or an error
  // ends the loop.
  for (int i = 0; got.size() < data.size() && i < 100000; ++i) {
    if (!done) ::pthread_kill(wt, SIGUSR1);
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, ErrorKeepsTheErrno) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]);
  ::close(sv[1]);
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  auto st = writeAll(a.get(), "to nobody");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), EPIPE);
  EXPECT_EQ(st.error().message(), "write: broken pipe");
}

TEST(PollFd, ReadyTimeoutCancelAndDeadline) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);

  auto idle = pollFd(Context::background(), a.get(), POLLIN, 20ms);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, 0);

  ASSERT_EQ(::write(b.get(), "x", 1), 1);
  auto ready = pollFd(Context::background(), a.get(), POLLIN, 1h);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready & POLLIN);

  char c;
  // Draining the byte makes the socket idle again, so the next two waits can only end by cancel or
  // deadline.
  ASSERT_EQ(::read(a.get(), &c, 1), 1);
  auto ctx = Context::background().withCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  auto cancelled = pollFd(ctx, a.get(), POLLIN, 1h);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));

  // The context's deadline ends a longer wait, as an error.
  auto late = pollFd(Context::background().withTimeout(30ms), a.get(), POLLIN, 1h);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrorKind::Deadline));

  b.reset();  // hang-up counts as ready, so a reader sees its end
  auto hup = pollFd(Context::background(), a.get(), POLLIN, 1h);
  ASSERT_TRUE(hup);
  EXPECT_TRUE(*hup & (POLLIN | POLLHUP));
}
