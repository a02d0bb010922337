#pragma once
// UDP segmentation offload through control messages: a run of equal-size
// datagrams sent as one message, and a read that carries several at once.
// The kernel cuts or joins them; both ends see ordinary datagrams.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nolvane {

// Room for the segment size of one send, aligned as control messages must be.
union UdpSegmentControl {
  cmsghdr align;
  char buf[CMSG_SPACE(sizeof(uint16_t))];
};

// Room for the segment size the kernel reports on a coalescing read.
union UdpGroControl {
  cmsghdr align;
  char buf[CMSG_SPACE(sizeof(int))];
};

// Marks msg as datagrams of `size` bytes each, the last possibly shorter.
inline void setUdpSegment(msghdr& msg, UdpSegmentControl& control, uint16_t size) {
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof size);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

// The size of each datagram in a read of `whole` bytes: the segment size when
// the kernel joined several (the last may be shorter), else the whole read.
inline size_t udpGroSegment(const msghdr& msg, size_t whole) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(c), sizeof size);
    if (size > 0) return static_cast<size_t>(size);
  }
  return whole;
}

}  // namespace nolvane
