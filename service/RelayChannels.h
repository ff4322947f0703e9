#pragma once
// Channels to relays, kept from one verification to the next. A new channel per verification
// costs a connection set-up, and gRPC builds the thread pool of its callback completion queue
// for a channel's first callback call and tears it down with the last channel that used it:
// keeping the channel keeps both. Only a channel that is READY is handed out again; any other
// (idle, connecting, or in connection back-off after its relay went away) is replaced by a new
// one, with connections of its own, so a relay that closed its connection, or went away and came
// back, costs a verification no wait.
//
// What reuse can cost: READY only says that gRPC has seen no end of the connection. Should the
// relay's host vanish without closing it (a power loss, a network that drops, a machine that is
// destroyed), the kept channel stays READY and a verification sent on it gets no answer: it waits
// out its 5 s stream timeout and reports "Timeout awaiting response <topic>", where a new channel
// would report "Timeout connecting to relay" after 2 s. So does every verification to that relay
// until the connection ends: when the kernel gives up on the unacknowledged data (some 15 minutes
// with Linux's default tcp_retries2), or when a host back at that address answers it with a
// reset, which fails the verification under way where a new channel might have passed. The next
// verification then gets a new channel.
//
// No keepalive pings are set to find such a connection sooner: a relay's gRPC server, under
// gRPC's default policy, takes a client's pings more often than every 5 minutes during a call, or
// every 2 hours without one, as abuse, and after a few such pings closes the connection with
// GOAWAY "too_many_pings": pings frequent enough to help would end kept connections that work.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>

class RelayChannels {
 public:
  // Keeps the channels of at most `capacity` targets (at least one), the most recently used.
  explicit RelayChannels(std::size_t capacity = 4);

  // The kept channel to `target` when it is READY; otherwise a new channel, which is kept for
  // `target` from now on in place of the old one. Safe to call from several threads.
  std::shared_ptr<grpc::Channel> Get(const std::string& target);

 private:
  const std::size_t capacity;
  std::mutex mutex;
  // Most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<grpc::Channel>>> channels;
};
