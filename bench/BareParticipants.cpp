/*
 * Bare relay clients on gRPC's synchronous Run stream: BareVerification uses one whole call each
 * time, while Responder and Requester each hold one call for their lifetime, built in member order
 * with Responder's thread started last.
 */
#include "BareParticipants.h"

#include <utility>

namespace vexa::Tidewell::bench {

namespace {
std::unique_ptr<gRPC::Relay::Stub> NewRelayStub(const std::string& address) {
  return gRPC::Relay::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
}
}  // namespace

bool BareVerification(const std::string& target, const Message& request, const std::string& awaitedTopic) {
  const auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // Gives up after two seconds without a connection, before any stream is opened.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(2))) {
    return false;
  }
  const auto stub = gRPC::Relay::NewStub(channel);
  grpc::ClientContext context;
  const auto stream = stub->Run(&context);
  if (!stream->Write(request)) {
    return false;
  }
  Message answer;
  bool answered = false;
  // Messages on other topics are read and skipped; if the stream ends first, answered stays false.
  while (!answered && stream->Read(&answer)) {
    answered = answer.topic() == awaitedTopic;
  }
  stream->WritesDone();
  // The relay ends the call after the half-close; anything still delivered is drained.
  while (stream->Read(&answer)) {
  }
  return stream->Finish().ok() && answered;
}

Responder::Responder(const std::string& address, std::string replyTopic, std::string replyPayload)
    : replyTopic(std::move(replyTopic)),
      replyPayload(std::move(replyPayload)),
      stub(NewRelayStub(address)),
      stream(stub->Run(&context)),
      server([this] { Serve(); }) {}

Responder::~Responder() {
  // Cancelling makes the thread's blocked Read return false, so join can finish; Finish comes
  // after join because the thread still uses the stream.
  context.TryCancel();
  server.join();
  stream->Finish();
}

void Responder::Serve() {
  Message request;
  while (stream->Read(&request)) {
    Message reply;
    reply.set_topic(replyTopic);
    reply.set_envelopejson(request.envelopejson());
    reply.set_payloadjson(replyPayload);
    if (!stream->Write(reply)) {
      return;
    }
  }
}

Requester::Requester(const std::string& address) : stub(NewRelayStub(address)), stream(stub->Run(&context)) {}

Requester::~Requester() {
  context.TryCancel();
  stream->Finish();
}

bool Requester::RoundTrip(const Message& request, Message& reply) {
  // Reads whatever message comes next, on any topic.
  return stream->Write(request) && stream->Read(&reply);
}

}  // namespace vexa::Tidewell::bench
