/*
 * Implements RelayClient. The constructor opens the channel, stub and Run stream, then starts a
 * reader thread that appends each delivered message to `received` and signals `changed` under the
 * mutex. The waits block on that condition variable with a deadline. Finish runs at most once:
 * from WaitForEnd after reading has ended, or from the destructor after cancelling and joining the
 * reader.
 */
#include "support/RelayClient.h"

namespace vexa::Tidewell::test {

// Members initialize in declaration order, so the reader thread starts only after `stream` exists.
RelayClient::RelayClient(const std::string& address)
    : channel(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
      stub(gRPC::Relay::NewStub(channel)),
      stream(stub->Run(&context)),
      reader([this] { ReadAll(); }) {}

RelayClient::~RelayClient() {
  // Cancelling first makes a blocked Read return false, so the join cannot hang.
  context.TryCancel();
  reader.join();
  FinishOnce();
}

bool RelayClient::Send(const Message& message) { return stream->Write(message); }

bool RelayClient::Send(const std::string& topic, const std::string& envelopeJson,
                       const std::string& payloadJson) {
  Message message;
  message.set_topic(topic);
  message.set_envelopejson(envelopeJson);
  message.set_payloadjson(payloadJson);
  return Send(message);
}

void RelayClient::HalfClose() { stream->WritesDone(); }

bool RelayClient::WaitForMessages(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, limit, [&] { return received.size() >= count; });
}

std::vector<Message> RelayClient::Messages() const {
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

bool RelayClient::WaitForEnd(std::chrono::milliseconds limit) {
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return readsEnded; })) {
      return false;
    }
  }
  // Reading has ended, so the status has arrived and Finish does not block.
  FinishOnce();
  return true;
}

grpc::Status RelayClient::FinalStatus() { return status; }

void RelayClient::ReadAll() {
  Message message;
  // Read returns false once the call ends or is cancelled; readsEnded then wakes WaitForEnd.
  while (stream->Read(&message)) {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(message);
    changed.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex);
  readsEnded = true;
  changed.notify_all();
}

void RelayClient::FinishOnce() {
  // `finished` is touched only from the test thread, so it needs no lock.
  if (!finished) {
    finished = true;
    status = stream->Finish();
  }
}

}  // namespace vexa::Tidewell::test
