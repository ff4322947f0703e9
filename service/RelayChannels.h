#pragma once
// Channels to relays, kept from one verification to the next. A new channel per verification
// costs a connection set-up, and gRPC builds the thread pool of its callback completion queue
// for a channel's first callback call and tears it down with the last channel that used it:
// keeping the channel keeps both. Only a channel that is READY is handed out again; any other
// (idle, connecting, or in connection back-off after its relay went away) is replaced by a new
// one, with connections of its own, so that reuse never makes a verification wait or fail where
// a new channel would not.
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
