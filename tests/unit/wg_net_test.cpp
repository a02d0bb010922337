// The real system pieces: the UDP bind on loopback, the configuration
// socket in a private folder, and a TUN device in a private network
// namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "wg/tun/tun.h"
#include "wg/uapi/uapi_socket.h"
#include "wg/conn/udp_bind.h"
#include "wg_fakes.h"

using namespace nolvane;
using namespace nolvane::wg;
using namespace nolvane::wg::testing;

namespace {

// A plain kernel UDP socket on the loopback address of the given family. The zeroed address leaves
// port 0, so the kernel picks the port. It plays the remote peer for UdpBind.
struct RawUdp {
  int fd;
  uint16_t port;
  explicit RawUdp(int family) {
    fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    ss.ss_family = static_cast<sa_family_t>(family);
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr = in6addr_loopback;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    // Reads back the kernel's choice so tests can build the peer's expected address.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    // The 5 s receive timeout makes recv return instead of hanging when a datagram never arrives.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawUdp() { close(fd); }
  void sendTo(const Endpoint& ep, const std::string& data) {
    sockaddr_storage ss;
    socklen_t len;
    ep.toSockaddr(ss, len);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  std::string recv() {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A timeout, an error and an empty datagram all come back as an empty string.
    return n > 0 ? std::string(buf, n) : "";
  }
};

// Calls a receive function with one 2048-byte slot. data and from are filled only when the call
// succeeds with at least one datagram; otherwise they are left as they were.
Result<size_t> receiveOne(ReceiveFunc& fn, std::string& data, Endpoint& from) {
  std::vector<uint8_t> buf(2048);
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1];
  Endpoint eps[1];
  auto n = fn(bufs, sizes, eps);
  if (n && *n >= 1) {
    data.assign(bufs[0].begin(), bufs[0].begin() + sizes[0]);  // may be lent, not in buf
    from = eps[0];
  }
  return n;
}

}  // namespace

TEST(WgUdpBind, SendReceiveCloseReopen) {
  UdpBind bind;
  auto opened = bind.open(0);
  ASSERT_TRUE(opened) << opened.error().message();
  // Index 0 is the IPv4 receiver and index 1 the IPv6 one, which the loop below relies on.
  ASSERT_EQ(opened->receivers.size(), 2u);  // IPv4 and IPv6
  uint16_t port = opened->port;
  EXPECT_NE(port, 0);
  // A second open on an already open bind fails with AlreadyOpen.
  EXPECT_EQ(bind.open(0).error().kind(), ErrorKind::AlreadyOpen);

  for (int family : {AF_INET, AF_INET6}) {
    RawUdp peer(family);
    auto& fn = opened->receivers[family == AF_INET ? 0 : 1];
    auto self = *bind.parseEndpoint(family == AF_INET ? fmt::format("127.0.0.1:{}", port) : fmt::format("[::1]:{}", port));
    peer.sendTo(self, "hello");
    std::string data;
    Endpoint from;
    ASSERT_TRUE(receiveOne(fn, data, from));
    EXPECT_EQ(data, "hello");
    // The reported source is the peer's own loopback address and port, so it can be used directly
    // as the reply target.
    EXPECT_EQ(from.dstToString(), family == AF_INET ? fmt::format("127.0.0.1:{}", peer.port)
                                                    : fmt::format("[::1]:{}", peer.port));
    std::vector<uint8_t> a{'o', 'n', 'e'}, b{'t', 'w', 'o'};
    std::span<const uint8_t> batch[2] = {a, b};
    // A batch of two sent in one call arrives as two separate datagrams, in order.
    ASSERT_TRUE(bind.send(batch, from));
    EXPECT_EQ(peer.recv(), "one");
    EXPECT_EQ(peer.recv(), "two");
  }

  // Close wakes a blocked receiver with the closed error.
  auto blocked = std::async(std::launch::async, [&] {
    std::string d;
    Endpoint f;
    return receiveOne(opened->receivers[0], d, f);
  });
  // The pause lets the receiver thread reach its blocking call before close. The 5 s wait bounds
  // how long close may take to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(bind.close());
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Closed));
  EXPECT_TRUE(bind.close());  // idempotent
  std::vector<uint8_t> x{1};
  std::span<const uint8_t> one[1] = {x};
  // Sends fail once the bind is closed.
  EXPECT_FALSE(bind.send(one, *parseIpEndpoint("127.0.0.1:9")));

  // Re-open on the same port (once the old receive functions are gone:
  // they keep their socket until then); a port held by someone else fails.
  opened->receivers.clear();
  auto again = bind.open(port);
  ASSERT_TRUE(again) << again.error().message();
  // Reopening with an explicit port gets exactly that port back.
  EXPECT_EQ(again->port, port);
  UdpBind other;
  auto clash = other.open(port);
  ASSERT_FALSE(clash);
  // A second bind asking for a port this one holds reports the system EADDRINUSE code.
  EXPECT_EQ(clash.error().code(), EADDRINUSE);
  EXPECT_TRUE(bind.setMark(0));

  // Host names are not resolved, and an address without a port is refused.
  EXPECT_FALSE(bind.parseEndpoint("localhost:1"));
  EXPECT_FALSE(bind.parseEndpoint("1.2.3.4"));
  // Only the prefix up to the percent sign is compared, so the printed form of the zone is not
  // pinned.
  EXPECT_EQ(bind.parseEndpoint("[fe80::1%1]:5")->dstToString().substr(0, 9), "[fe80::1%");
}

// A burst of equal-sized datagrams (sent segmented, read coalesced where
// the kernel does so) comes out one datagram per slot, lent where it was
// read: each exactly its own bytes, across calls smaller than the burst,
// and writing into one (the engine opens in place) spoils no other.
TEST(WgUdpBind, BurstComesOutOneDatagramPerSlot) {
  UdpBind rx, tx;
  auto in = rx.open(0);
  ASSERT_TRUE(in) << in.error().message();
  auto out = tx.open(0);
  ASSERT_TRUE(out) << out.error().message();
  auto to = *rx.parseEndpoint(fmt::format("127.0.0.1:{}", in->port));
  // 150 datagrams of 1200 bytes and a shorter last one, each filled with its number.
  std::vector<std::vector<uint8_t>> sent;
  // Sends 150 datagrams of 1200 bytes, then one of 333. Datagram i is filled with the byte i, and
  // i stays below 256, so each datagram can be told apart.
  for (size_t i = 0; i < 151; i++) sent.emplace_back(i < 150 ? 1200 : 333, static_cast<uint8_t>(i));
  std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
  // The whole burst goes out in a single send.
  ASSERT_TRUE(tx.send(spans, to));

  // Seven 2048-byte slots are carved from one buffer, each larger than any datagram.
  std::vector<uint8_t> own(7 * 2048);
  size_t got = 0, lastSize = 0;
  // At most seven datagrams per call means at least 22 calls for 151 datagrams. The 200-call cap
  // ends the loop if datagrams are lost.
  for (int calls = 0; got < sent.size() && calls < 200; calls++) {
    std::span<uint8_t> packets[7];
    // The slots are re-cut on every call because the receive function may replace a slot with a
    // span into its own memory.
    for (size_t k = 0; k < 7; k++) packets[k] = std::span(own).subspan(k * 2048, 2048);
    size_t sizes[7];
    Endpoint eps[7];
    auto n = in->receivers[0](packets, sizes, eps);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_LE(*n, 7u);
    for (size_t k = 0; k < *n; k++, got++) {
      ASSERT_LT(got, sent.size());
      // On return, each slot span is trimmed to exactly the datagram length.
      ASSERT_EQ(packets[k].size(), sizes[k]);
      EXPECT_EQ(eps[k].dstToString(), fmt::format("127.0.0.1:{}", out->port));
      ASSERT_EQ(std::vector<uint8_t>(packets[k].begin(), packets[k].end()), sent[got]) << "datagram " << got;
      // Overwriting each returned slot checks that no two lent spans overlap; if they did, a later
      // datagram would fail its comparison.
      std::fill(packets[k].begin(), packets[k].end(), 0xff);
      lastSize = sizes[k];
    }
  }
  EXPECT_EQ(got, sent.size());
  // The short datagram came last, so the burst kept its order to the end.
  EXPECT_EQ(lastSize, 333u);
}

TEST(WgEndpoint, NamedEndpointsAndPrefixes) {
  auto relay = Endpoint::named("wsrelay");
  EXPECT_EQ(relay.dstToString(), "wsrelay");
  uint8_t b[32];
  // A named endpoint writes its name as its destination bytes and has no valid IP.
  EXPECT_EQ(relay.dstToBytes(b), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 7), "wsrelay");
  EXPECT_FALSE(relay.dstIp().valid());
  EXPECT_EQ(relay, Endpoint::named("wsrelay"));
  EXPECT_EQ(parsePrefix("10.9.0.77/24")->toString(), "10.9.0.0/24");
  EXPECT_EQ(parsePrefix("fd00:9::ff/65")->toString(), "fd00:9::/65");
  EXPECT_EQ(parsePrefix("1.2.3.4/0")->toString(), "0.0.0.0/0");
  // An empty or non-numeric length and a missing address are all refused.
  EXPECT_FALSE(parsePrefix("1.2.3.4/"));
  EXPECT_FALSE(parsePrefix("1.2.3.4/x"));
  EXPECT_FALSE(parsePrefix("/8"));
}

class WgUapiServer : public ::testing::Test {
 protected:
  // Each test gets a fresh private directory for sockets and a device built on memory parts, so
  // nothing touches the host's network.
  void SetUp() override {
    // cryptoInit runs before the Device is built.
    cryptoInit();
    char tmpl[] = "/tmp/wguapi-XXXXXX";
    dir_ = mkdtemp(tmpl);
    dev_ = std::make_unique<Device>(std::make_unique<MemoryTun>(std::make_shared<MemoryTun::Shared>()),
                                    std::make_unique<MemoryBind>(std::make_shared<MemoryNet>(), 1),
                                    Logger(LogLevel::Silent));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Sends one request over the Unix socket at path and returns the reply. It writes the request,
  // shuts the write side so the server sees end of input, and reads until the server closes. A
  // failed connect returns the text "connect failed" rather than an error.
  std::string ask(const std::string& path, const std::string& req) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa is zeroed and at most its size minus one is copied, so the path stays terminated.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return "connect failed";
    }
    EXPECT_EQ(write(fd, req.data(), req.size()), ssize_t(req.size()));
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    close(fd);
    return out;
  }
  std::string dir_;
  std::unique_ptr<Device> dev_;
};

TEST_F(WgUapiServer, ServesRootOnlyAndCleansUp) {
  auto s = UapiServer::start("wgt0", *dev_, Logger(LogLevel::Silent), {dir_, true});
  ASSERT_TRUE(s) << s.error().message();
  std::string path = dir_ + "/wgt0.sock";
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read or write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A set changes the device, and the following get reports the new listen port.
  EXPECT_EQ(ask(path, "set=1\nlisten_port=123\n\n"), "errno=0\n\n");
  EXPECT_EQ(ask(path, "get=1\n\n"), "listen_port=123\nerrno=0\n\n");
  // No temporary leftovers next to the socket.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  // A second engine on the same name while this one lives.
  auto clash = UapiServer::start("wgt0", *dev_, Logger(LogLevel::Silent), {dir_, true});
  // With the last argument true, a name already being served makes start fail with "in use" in the
  // message.
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().message().find("in use"), std::string::npos);
  std::vector<std::string> lines;
  // With false, start succeeds without serving and logs one error line through the given sink,
  // with the configured prefix.
  auto tolerant = UapiServer::start("wgt0", *dev_,
                                    Logger(LogLevel::Error, "nolvane-wg: ", [&](std::string_view l) { lines.emplace_back(l); }),
                                    {dir_, false});
  ASSERT_TRUE(tolerant);
  EXPECT_FALSE((*tolerant)->serving());
  ASSERT_EQ(lines.size(), 1u);
  // rfind at position 0 returns 0 only when the line starts with the prefix.
  EXPECT_EQ(lines[0].rfind("nolvane-wg: ", 0), 0u);
  EXPECT_NE(lines[0].find("in use"), std::string::npos);
  // Dropping the non-serving server must leave the first server's socket in place, which the next
  // get proves.
  tolerant->reset();
  EXPECT_EQ(ask(path, "get=1\n\n"), "listen_port=123\nerrno=0\n\n");  // the first is untouched

  (*s)->close();
  // Closing the serving server removes its socket file.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(WgUapiServer, StaleSocketIsReplacedOtherFilesAreNot) {
  std::string path = dir_ + "/wgt1.sock";
  {  // a socket file whose process is gone
    // Binding and then closing with no listener leaves a socket file that nobody answers on.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(fd);
  }
  auto s = UapiServer::start("wgt1", *dev_, Logger(LogLevel::Silent), {dir_, true});
  ASSERT_TRUE(s) << s.error().message();
  // The stale file is replaced, and the new server answers.
  EXPECT_TRUE((*s)->serving());
  // Nothing is configured on this device, so the reply holds only the errno line.
  EXPECT_EQ(ask(path, "get=1\n\n"), "errno=0\n\n");

  std::string plain = dir_ + "/wgt2.sock";
  { std::ofstream(plain) << "keep"; }
  // A regular file at the socket path makes start fail, and the file keeps its four bytes.
  EXPECT_FALSE(UapiServer::start("wgt2", *dev_, Logger(LogLevel::Silent), {dir_, true}));
  EXPECT_EQ(std::filesystem::file_size(plain), 4u);
  // A name that would leave the directory is refused.
  EXPECT_FALSE(UapiServer::start("../x", *dev_, Logger(LogLevel::Silent), {dir_, true}));
}

TEST(WgTun, CreateNameMtuAndClose) {
  // In a private network namespace (per thread), so the host is untouched.
  auto result = std::async(std::launch::async, []() -> std::string {
    // unshare applies only to the calling thread, so the body runs on its own thread and the test
    // thread's namespace is untouched. Without the needed privilege this returns an error string
    // and the test fails.
    if (unshare(CLONE_NEWNET) != 0) return "unshare: " + std::string(strerror(errno));
    // The test expects the %d pattern to resolve to wgt0 in a fresh namespace.
    auto tun = createTun("wgt%d", 1380);
    if (!tun) return "create: " + tun.error().message();
    auto name = (*tun)->name();
    if (!name || *name != "wgt0") return "name: " + (name ? *name : name.error().message());
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "wgt0", IFNAMSIZ - 1);
    // The MTU is read back from the kernel, so both the interface and the object are checked
    // against 1380.
    int rc = ioctl(s, SIOCGIFMTU, &ifr);
    close(s);
    if (rc != 0 || ifr.ifr_mtu != 1380 || (*tun)->mtu() != 1380) return "mtu";
    // lo exists in every network namespace, so creating it must fail with a message naming it.
    auto lo = createTun("lo", 1420);
    if (lo || lo.error().message().rfind("create interface lo: ", 0) != 0) return "lo accepted";
    // An MTU of 70000 must be refused with a message that mentions MTU.
    auto big = createTun("wgt1", 70000);
    if (big || big.error().message().find("MTU") == std::string::npos) return "mtu 70000 accepted";
    // This name is longer than an interface name may be.
    if (createTun("a-name-that-is-too-long", 1420)) return "long name accepted";
    // A blocked read ends when the device is closed.
    auto reader = std::async(std::launch::async, [&] {
      std::vector<uint8_t> buf(2048);
      std::span<uint8_t> bufs[1] = {buf};
      size_t sizes[1];
      return (*tun)->read(bufs, sizes, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*tun)->close();
    if (reader.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "read not woken";
    auto r = reader.get();
    // A read woken by close must report the closed error, not success.
    if (r || !r.error().is(ErrorKind::Closed)) return "read after close";
    return "ok";
  });
  EXPECT_EQ(result.get(), "ok");
}
