#pragma once
// The plugin's implementation of the Pact plugin protocol. A Pact host calls these ten methods
// over gRPC: the catalogue and content calls only log and answer; the mock-server calls run a
// mock participant on the Tidewell relay for consumer tests; the verification calls send a
// pact's request over the relay and judge the answer for provider verification.
#include <fstream>
#include <memory>
#include <mutex>

#include "pact/AbstractPactFFI.h"
#include "plugin.grpc.pb.h"
#include "relay/MockServerMessageRelay.h"
#include "service/LoggedTexts.h"
#include "service/PactCache.h"
#include "service/RelayChannels.h"

class PluginServiceImpl final : public io::pact::plugin::PactPlugin::Service {
 public:
  explicit PluginServiceImpl(std::shared_ptr<vexa::pact::AbstractPactFFI> adapter);
  ~PluginServiceImpl() override;

  PluginServiceImpl(const PluginServiceImpl&) = delete;
  PluginServiceImpl& operator=(const PluginServiceImpl&) = delete;

  grpc::Status InitPlugin(grpc::ServerContext* context, const io::pact::plugin::InitPluginRequest* request,
                          io::pact::plugin::InitPluginResponse* response) override;
  grpc::Status UpdateCatalogue(grpc::ServerContext* context, const io::pact::plugin::Catalogue* request,
                               google::protobuf::Empty* response) override;
  grpc::Status CompareContents(grpc::ServerContext* context,
                               const io::pact::plugin::CompareContentsRequest* request,
                               io::pact::plugin::CompareContentsResponse* response) override;
  grpc::Status ConfigureInteraction(grpc::ServerContext* context,
                                    const io::pact::plugin::ConfigureInteractionRequest* request,
                                    io::pact::plugin::ConfigureInteractionResponse* response) override;
  grpc::Status GenerateContent(grpc::ServerContext* context,
                               const io::pact::plugin::GenerateContentRequest* request,
                               io::pact::plugin::GenerateContentResponse* response) override;

  // Consumer side: the mock participant on the relay.
  grpc::Status StartMockServer(grpc::ServerContext* context,
                               const io::pact::plugin::StartMockServerRequest* request,
                               io::pact::plugin::StartMockServerResponse* response) override;
  grpc::Status ShutdownMockServer(grpc::ServerContext* context,
                                  const io::pact::plugin::ShutdownMockServerRequest* request,
                                  io::pact::plugin::ShutdownMockServerResponse* response) override;
  grpc::Status GetMockServerResults(grpc::ServerContext* context,
                                    const io::pact::plugin::MockServerRequest* request,
                                    io::pact::plugin::MockServerResults* response) override;

  // Provider side: verification over the relay.
  grpc::Status PrepareInteractionForVerification(
      grpc::ServerContext* context, const io::pact::plugin::VerificationPreparationRequest* request,
      io::pact::plugin::VerificationPreparationResponse* response) override;
  grpc::Status VerifyInteraction(grpc::ServerContext* context,
                                 const io::pact::plugin::VerifyInteractionRequest* request,
                                 io::pact::plugin::VerifyInteractionResponse* response) override;

 private:
  // The log file "pluginservice.txt", shared with every relay participant.
  std::shared_ptr<std::ofstream> log;
  // The current mock participant; replaced by each StartMockServer. Guarded by relayMutex.
  // Shared so that StartMockServer can keep filling the registry of the participant it created
  // while another call replaces it; the last owner releases it once its stream is done.
  std::shared_ptr<vexa::Tidewell::gRPC::MockServerMessageRelay> messageRelay;
  std::shared_ptr<vexa::pact::AbstractPactFFI> pactAdapter;
  std::mutex relayMutex;
  // The large texts that hosts send again (pacts, interaction data), logged in full once.
  LoggedTexts loggedTexts;
  // The pacts of recent calls, read once each, and the channels of recent verifications.
  PactCache pacts;
  RelayChannels relayChannels;
};
