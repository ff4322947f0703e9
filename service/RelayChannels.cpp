#include "service/RelayChannels.h"

#include <algorithm>

namespace {

// A channel with subchannels of its own. Channels to one target otherwise share their
// connection through gRPC's global subchannel pool, so a new channel would inherit the
// connection back-off of one whose relay went away, and wait where it need not.
std::shared_ptr<grpc::Channel> NewChannel(const std::string& target) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
}

}  // namespace

RelayChannels::RelayChannels(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}

std::shared_ptr<grpc::Channel> RelayChannels::Get(const std::string& target) {
  std::shared_ptr<grpc::Channel> replaced;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex);
  auto kept = std::find_if(channels.begin(), channels.end(),
                           [&](const auto& entry) { return entry.first == target; });
  if (kept != channels.end()) {
    channels.splice(channels.begin(), channels, kept);
    if (kept->second->GetState(false) == GRPC_CHANNEL_READY) {
      return kept->second;
    }
    replaced = std::exchange(kept->second, NewChannel(target));
    return kept->second;
  }
  channels.emplace_front(target, NewChannel(target));
  if (channels.size() > capacity) {
    replaced = std::move(channels.back().second);
    channels.pop_back();
  }
  return channels.front().second;
}
