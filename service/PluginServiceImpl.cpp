/*
 * Builds the service with a freshly truncated log and the engine adapter, and answers the
 * catalogue and content calls by logging and returning OK. It tears down in order: the adapter,
 * then the current mock participant outside relayMutex, then the log.
 */
#include "service/PluginServiceImpl.h"

#include "logging/Log.h"

using grpc::ServerContext;
using grpc::Status;
using vexa::Tidewell::logging::LogEntry;
namespace plugin = io::pact::plugin;

namespace {
constexpr const char* kLogFileName = "pluginservice.txt";
constexpr const char* kCatalogueKey = "vexa_Tidewell";
}  // namespace

// The trunc mode empties any file left by an earlier run.
PluginServiceImpl::PluginServiceImpl(std::shared_ptr<vexa::pact::AbstractPactFFI> adapter)
    : log(std::make_shared<std::ofstream>(kLogFileName, std::ios::out | std::ios::trunc)),
      pactAdapter(std::move(adapter)) {}

PluginServiceImpl::~PluginServiceImpl() {
  LogEntry(*log) << "~PluginServiceImpl" << std::endl;
  pactAdapter.reset();
  std::shared_ptr<vexa::Tidewell::gRPC::MockServerMessageRelay> participant;
  {
    std::lock_guard<std::mutex> lock(relayMutex);
    // Moving it out under the lock leaves messageRelay empty for any call that still takes the
    // lock.
    participant = std::move(messageRelay);
  }
  // Released without relayMutex, as in StartMockServer: the participant's deleter ends its call
  // and frees it once gRPC reports the stream done, and gRPC may run the call's reactions on this
  // thread.
  participant.reset();
  // Released last, after the steps above have logged; participants hold their own share of the
  // same stream.
  log.reset();
}

Status PluginServiceImpl::InitPlugin(ServerContext*, const plugin::InitPluginRequest*,
                                     plugin::InitPluginResponse* response) {
  LogEntry(*log) << "InitPlugin" << std::endl;
  // The only catalogue entry: a transport under kCatalogueKey.
  plugin::CatalogueEntry* entry = response->add_catalogue();
  entry->set_type(plugin::CatalogueEntry::TRANSPORT);
  entry->set_key(kCatalogueKey);
  return Status::OK;
}

Status PluginServiceImpl::UpdateCatalogue(ServerContext*, const plugin::Catalogue*,
                                          google::protobuf::Empty*) {
  LogEntry(*log) << "UpdateCatalogue" << std::endl;
  return Status::OK;
}

Status PluginServiceImpl::CompareContents(ServerContext*, const plugin::CompareContentsRequest*,
                                          plugin::CompareContentsResponse*) {
  // Leaves the response empty; only the call's name is logged.
  LogEntry(*log) << "CompareContents" << std::endl;
  return Status::OK;
}

Status PluginServiceImpl::ConfigureInteraction(ServerContext*,
                                               const plugin::ConfigureInteractionRequest* request,
                                               plugin::ConfigureInteractionResponse*) {
  LogEntry(*log) << "ConfigureInteraction" << std::endl;
  // Logs the whole request as protobuf debug text and leaves the response empty.
  LogEntry(*log) << request->DebugString() << std::endl;
  return Status::OK;
}

Status PluginServiceImpl::GenerateContent(ServerContext*, const plugin::GenerateContentRequest*,
                                          plugin::GenerateContentResponse*) {
  LogEntry(*log) << "GenerateContent" << std::endl;
  return Status::OK;
}
