// The generated gRPC glue of both protocols over a real server on loopback: the ten PactPlugin
// paths and what the library answers around a handler, and the relay's bidirectional Run stream
// opened through the stub's callback form, as the relay participants open it.
#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "WireBytes.h"
#include "plugin.grpc.pb.h"
#include "tidewell_relay.grpc.pb.h"

namespace {

using wire_test::Bytes;
using wire_test::ProtobufLogCapture;
namespace plugin = io::pact::plugin;
namespace relay = vexa::Tidewell::gRPC;

// Deadline set on every call; each wait in this file allows twice this, so the deadline ends a
// stuck call before the test stops waiting for it.
constexpr auto callTimeout = std::chrono::seconds(5);

// The test for reaching each override checks the recorded calls against this same order, so a name
// removed here drops that path from both PactPlugin loops at once.
const std::vector<std::string> methodNames = {
    "InitPlugin",           "UpdateCatalogue",      "CompareContents",
    "ConfigureInteraction", "GenerateContent",      "StartMockServer",
    "ShutdownMockServer",   "GetMockServerResults", "PrepareInteractionForVerification",
    "VerifyInteraction"};

// Builds the full gRPC method path from the package-qualified service name, e.g.
// PathOf("InitPlugin") gives "/io.pact.plugin.PactPlugin/InitPlugin".
std::string PathOf(const std::string& method) { return "/io.pact.plugin.PactPlugin/" + method; }

// What came back from one unary call made with raw bytes.
struct Reply {
  grpc::Status status;
  // False when the server sent no message, as with an error status; this tells that case apart
  // from a valid empty message, which has hasResponse true and response "".
  bool hasResponse = false;
  std::string response;
};

// A server on 127.0.0.1 with an ephemeral port serving one service, and a channel to it.
class LoopbackServer {
 public:
  // Port 0 asks for any free port, and gRPC writes the chosen port into `port` during
  // BuildAndStart. The service is registered by pointer, so it must outlive this object.
  explicit LoopbackServer(grpc::Service& service) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    // A port still at 0 after starting means the address was not bound.
    if (!server || port == 0) throw std::runtime_error("test server did not start");
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  // Calls still running get until callTimeout to end; after that, Shutdown cancels them.
  ~LoopbackServer() { server->Shutdown(std::chrono::system_clock::now() + callTimeout); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Sends `request` as the encoded request of `path`, bypassing any typed stub, so that bytes
  // a typed client would never produce can be sent too.
  Reply Call(const std::string& path, const std::string& request) {
    // The generic stub sends and receives ByteBuffers, so no typed message is serialized on the
    // client side.
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + callTimeout);
    // One slice holds the whole request; an empty string sends a zero-length message, which
    // decodes as a message with no field set.
    grpc::Slice slice(request);
    grpc::ByteBuffer requestBuffer(&slice, 1);
    grpc::ByteBuffer responseBuffer;
    std::promise<grpc::Status> finished;
    auto status = finished.get_future();
    // Callback form: the lambda runs on a gRPC thread when the call ends. It captures a local
    // promise, and the context and buffers are locals too, so this method must not return before
    // the callback has run.
    stub.UnaryCall(&context, path, grpc::StubOptions(), &requestBuffer, &responseBuffer,
                   [&finished](grpc::Status s) { finished.set_value(std::move(s)); });
    if (status.wait_for(2 * callTimeout) != std::future_status::ready) {
      ADD_FAILURE() << path << " did not finish";
      context.TryCancel();
    }
    Reply reply;
    // get() blocks until the callback has run, also after TryCancel, so the locals gRPC still uses
    // stay alive until the call is over.
    reply.status = status.get();
    // Valid() is false when the call ended without a response message.
    reply.hasResponse = responseBuffer.Valid();
    if (reply.hasResponse) {
      std::vector<grpc::Slice> slices;
      // Dump hands back the slices; appended in order they are the raw response bytes.
      EXPECT_TRUE(responseBuffer.Dump(&slices).ok());
      for (const auto& s : slices) reply.response.append(s.begin(), s.end());
    }
    return reply;
  }

  // Public so that tests can build typed stubs on the same channel.
  std::shared_ptr<grpc::Channel> channel;

 private:
  std::unique_ptr<grpc::Server> server;
};

// ---- PactPlugin ----------------------------------------------------------------------------

class NoOverrides : public plugin::PactPlugin::Service {};

// With nothing overridden, every generated method answers UNIMPLEMENTED with empty message and
// details, and without a response.
TEST(PactPluginBinding, UnoverriddenMethodsAnswerUnimplemented) {
  NoOverrides service;
  LoopbackServer server(service);
  for (const auto& method : methodNames) {
    SCOPED_TRACE(method);
    const Reply reply = server.Call(PathOf(method), "");
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(reply.status.error_message(), "");
    EXPECT_EQ(reply.status.error_details(), "");
    EXPECT_FALSE(reply.hasResponse);
  }
}

// Records which method each call reached, with the decoded request, and answers OK.
class RecordingService : public plugin::PactPlugin::Service {
 public:
// Defines one override per method. #Method makes the recorded name the name of the C++ method that
// ran. The response is left untouched, so each call answers an empty message.
#define RECORDING_METHOD(Method, Request, Response)                                       \
  grpc::Status Method(grpc::ServerContext*, const Request* request, Response*) override { \
    return Record(#Method, *request);                                                     \
  }
  RECORDING_METHOD(InitPlugin, plugin::InitPluginRequest, plugin::InitPluginResponse)
  RECORDING_METHOD(UpdateCatalogue, plugin::Catalogue, google::protobuf::Empty)
  RECORDING_METHOD(CompareContents, plugin::CompareContentsRequest, plugin::CompareContentsResponse)
  RECORDING_METHOD(ConfigureInteraction, plugin::ConfigureInteractionRequest,
                   plugin::ConfigureInteractionResponse)
  RECORDING_METHOD(GenerateContent, plugin::GenerateContentRequest, plugin::GenerateContentResponse)
  RECORDING_METHOD(StartMockServer, plugin::StartMockServerRequest, plugin::StartMockServerResponse)
  RECORDING_METHOD(ShutdownMockServer, plugin::ShutdownMockServerRequest, plugin::ShutdownMockServerResponse)
  RECORDING_METHOD(GetMockServerResults, plugin::MockServerRequest, plugin::MockServerResults)
  RECORDING_METHOD(PrepareInteractionForVerification, plugin::VerificationPreparationRequest,
                   plugin::VerificationPreparationResponse)
  RECORDING_METHOD(VerifyInteraction, plugin::VerifyInteractionRequest, plugin::VerifyInteractionResponse)
#undef RECORDING_METHOD

  std::vector<std::string> Calls() {
    // Returns a copy under the lock, because handlers run on server threads.
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

 private:
  grpc::Status Record(const char* method, const google::protobuf::Message& request) {
    std::lock_guard<std::mutex> lock(mutex);
    // An entry is the method name, a space, and the request's short debug text; a request with no
    // field set gives, e.g., "InitPlugin " with the trailing space the test expects.
    calls.push_back(std::string(method) + " " + request.ShortDebugString());
    return grpc::Status::OK;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
};

TEST(PactPluginBinding, EachPathReachesTheOverrideOfTheSameName) {
  RecordingService service;
  LoopbackServer server(service);
  std::vector<std::string> expected;
  for (const auto& method : methodNames) {
    SCOPED_TRACE(method);
    // An empty request decodes to a message with every field at its default, and that is enough to
    // reach the handler.
    const Reply reply = server.Call(PathOf(method), "");
    EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
    EXPECT_TRUE(reply.hasResponse);
    EXPECT_EQ(reply.response, "");
    expected.push_back(method + " ");
  }
  EXPECT_EQ(service.Calls(), expected);

  // A typed request sent as raw bytes shows that decoded fields arrive in the handler; the debug
  // text uses the schema's field names, hence interactionKey.
  plugin::VerifyInteractionRequest request;
  request.set_pact("p");
  request.set_interactionkey("k");
  EXPECT_TRUE(server.Call(PathOf("VerifyInteraction"), request.SerializeAsString()).status.ok());
  EXPECT_EQ(service.Calls().back(), "VerifyInteraction pact: \"p\" interactionKey: \"k\"");
}

// The server's decoding refuses invalid UTF-8 in a text field, even one nested in the request. The
// call then ends INTERNAL without a response and the handler is never run. Protobuf's log names
// the field in full.
TEST(PactPluginBinding, InvalidUtf8RequestEndsInternalWithoutReachingTheHandler) {
  struct Case {
    const char* method;
    std::string request;
    const char* field;
  };
  const std::vector<Case> cases = {
      {"PrepareInteractionForVerification", Bytes({0x0A, 0x01, 0xFF}),
       "io.pact.plugin.VerificationPreparationRequest.pact"},
      // The body's content type, two levels down in the request.
      {"VerifyInteraction", Bytes({0x0A, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0xFF}),
       "io.pact.plugin.Body.contentType"},
  };
  RecordingService service;
  LoopbackServer server(service);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A fresh capture for each case, so each check sees only the log of its own call.
    ProtobufLogCapture log;
    const Reply reply = server.Call(PathOf(c.method), c.request);
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_FALSE(reply.hasResponse);
    EXPECT_NE(log.Text().find(c.field), std::string::npos) << log.Text();
  }
  // Across both cases, no handler recorded anything.
  EXPECT_TRUE(service.Calls().empty());
}

class ThrowingService : public plugin::PactPlugin::Service {
 public:
  // The response is filled in before the throw; the test checks that none of it reaches the
  // client.
  grpc::Status InitPlugin(grpc::ServerContext*, const plugin::InitPluginRequest*,
                          plugin::InitPluginResponse* response) override {
    response->add_catalogue()->set_key("never sent");
    throw std::runtime_error("handler failed");
  }
  grpc::Status UpdateCatalogue(grpc::ServerContext*, const plugin::Catalogue*,
                               google::protobuf::Empty*) override {
    throw 42;  // not derived from std::exception
  }
};

// Whether or not the exception derives from std::exception, the library ends the call UNKNOWN with
// a fixed message and drops the partly filled response.
TEST(PactPluginBinding, ExceptionLeavingAHandlerEndsTheCallUnknown) {
  ThrowingService service;
  LoopbackServer server(service);
  for (const char* method : {"InitPlugin", "UpdateCatalogue"}) {
    SCOPED_TRACE(method);
    const Reply reply = server.Call(PathOf(method), "");
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(reply.status.error_message(), "Unexpected error in RPC handling");
    EXPECT_FALSE(reply.hasResponse);
  }
}

// ---- Relay ---------------------------------------------------------------------------------

// Relay stand-in: sends every message it reads straight back, and ends the call once the
// participant half-closes.
class EchoRelay : public relay::Relay::Service {
 public:
  // Read returns false once the client half-closes or the call ends; returning OK then ends the
  // call. The result of Write is not checked.
  grpc::Status Run(grpc::ServerContext*,
                   grpc::ServerReaderWriter<relay::Message, relay::Message>* stream) override {
    relay::Message message;
    while (stream->Read(&message)) stream->Write(message);
    return grpc::Status::OK;
  }
};

// Writes one message, reads one, then half-closes: the life of a verification's stream.
class OneExchange : public grpc::ClientBidiReactor<relay::Message, relay::Message> {
 public:
  // Run only binds this reactor to the call. The read and write queued next wait until StartCall,
  // and nothing goes out before it. The context is a member, so this object must outlive OnDone.
  OneExchange(relay::Relay::Stub& stub, relay::Message message) : outgoing(std::move(message)) {
    context.set_deadline(std::chrono::system_clock::now() + callTimeout);
    stub.async()->Run(&context, this);
    // The read is queued first, so a buffer is ready when the echo arrives.
    StartRead(&incoming);
    StartWrite(&outgoing);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    // Half-closes only after the reply has been read; on a failed read nothing more is started,
    // and the call ends through OnDone.
    if (ok) StartWritesDone();
  }
  // The reactor's last callback; it runs on a gRPC thread, hence the lock and notify.
  void OnDone(const grpc::Status& finalStatus) override {
    std::lock_guard<std::mutex> lock(mutex);
    status = finalStatus;
    done = true;
    doneCv.notify_all();
  }

  // Returns false when the call has not ended within twice the deadline. It then cancels and still
  // waits for OnDone, so the reactor is never destroyed while gRPC uses it.
  bool AwaitDone() {
    std::unique_lock<std::mutex> lock(mutex);
    if (doneCv.wait_for(lock, 2 * callTimeout, [this] { return done; })) return true;
    context.TryCancel();
    doneCv.wait(lock, [this] { return done; });
    return false;
  }

  relay::Message incoming;
  grpc::Status status;

 private:
  grpc::ClientContext context;
  relay::Message outgoing;
  std::mutex mutex;
  std::condition_variable doneCv;
  bool done = false;
};

TEST(RelayBinding, RunStreamCarriesMessagesBothWays) {
  EchoRelay service;
  LoopbackServer server(service);
  const auto stub = relay::Relay::NewStub(server.channel);
  // A non-null async() means the stub offers the callback form used by OneExchange.
  ASSERT_NE(stub->async(), nullptr);

  relay::Message message;
  message.set_topic("orders");
  message.set_envelopejson(R"({"senderId":"s"})");
  message.set_payloadjson(R"({"n":1})");
  OneExchange exchange(*stub, message);
  ASSERT_TRUE(exchange.AwaitDone());
  EXPECT_TRUE(exchange.status.ok()) << exchange.status.error_message();
  // Equal serialized forms mean every field came back unchanged.
  EXPECT_EQ(exchange.incoming.SerializeAsString(), message.SerializeAsString());
}

}  // namespace
