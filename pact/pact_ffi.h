#pragma once

// The functions of the Pact engine (libpact_ffi 0.5.x) that the adapter calls. The engine ships
// without a C header, so the project declares them here. Engine objects are opaque: they are
// only ever handled through pointers or the small handle structs below.

#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque engine objects.
struct Pact;  // a pact model
struct Consumer;
struct Provider;
struct PactInteraction;  // an interaction of any kind
struct PactInteractionIterator;
struct Message;  // an asynchronous message
struct SynchronousMessage;
struct MessageContents;
struct MatchingRule;
struct MatchingRuleCategoryIterator;

// One matching-rule entry; the entry owns both its path text and its rule.
struct MatchingRuleKeyValuePair {
  const char* path;
  const MatchingRule* rule;
};

// A pact under construction, by number (a transparent 16-bit value in the engine).
typedef std::uint16_t PactHandle;

// An interaction of a pact under construction, by number (a transparent 32-bit value).
typedef std::uint32_t InteractionHandle;

// --- Errors and strings ---
int pactffi_get_error_message(char* buffer, int length);
void pactffi_string_delete(char* string);

// --- Pact models ---
Pact* pactffi_parse_pact_json(const char* json);
void pactffi_pact_model_delete(Pact* pact);
const Consumer* pactffi_pact_get_consumer(const Pact* pact);
const char* pactffi_consumer_get_name(const Consumer* consumer);
void pactffi_pact_consumer_delete(const Consumer* consumer);
const Provider* pactffi_pact_get_provider(const Pact* pact);
const char* pactffi_provider_get_name(const Provider* provider);
void pactffi_pact_provider_delete(const Provider* provider);
PactInteractionIterator* pactffi_pact_model_interaction_iterator(Pact* pact);
const PactInteraction* pactffi_pact_interaction_iter_next(PactInteractionIterator* iter);
void pactffi_pact_interaction_iter_delete(PactInteractionIterator* iter);

// --- Asynchronous messages ---
const Message* pactffi_pact_interaction_as_message(const PactInteraction* interaction);
void pactffi_message_delete(Message* message);
const char* pactffi_message_get_description(const Message* message);
const char* pactffi_message_get_contents(const Message* message);

// --- Synchronous messages ---
const SynchronousMessage* pactffi_pact_interaction_as_synchronous_message(const PactInteraction* interaction);
void pactffi_sync_message_delete(SynchronousMessage* message);
const char* pactffi_sync_message_get_description(const SynchronousMessage* message);
const char* pactffi_sync_message_get_request_contents_str(const SynchronousMessage* message);
const char* pactffi_sync_message_get_response_contents_str(const SynchronousMessage* message,
                                                           std::size_t index);
std::size_t pactffi_sync_message_get_number_responses(const SynchronousMessage* message);
// Points into the message: valid while the message lives, never released on its own.
const MessageContents* pactffi_sync_message_get_response_contents(const SynchronousMessage* message,
                                                                  std::size_t index);

// --- Matching rules and matching ---
MatchingRuleCategoryIterator* pactffi_message_contents_get_matching_rule_iter(const MessageContents* contents,
                                                                              int category);
const MatchingRuleKeyValuePair* pactffi_matching_rules_iter_next(MatchingRuleCategoryIterator* iter);
void pactffi_matching_rules_iter_pair_delete(const MatchingRuleKeyValuePair* pair);
void pactffi_matching_rules_iter_delete(MatchingRuleCategoryIterator* iter);
const char* pactffi_matching_rule_to_json(const MatchingRule* rule);
const char* pactffi_matches_json_value(const MatchingRule* rule, const char* expected_value,
                                       const char* actual_value, std::uint8_t cascaded);

// --- Building pacts and mock servers ---
int pactffi_log_to_file(const char* file_name, int level_filter);
PactHandle pactffi_new_pact(const char* consumer_name, const char* provider_name);
unsigned int pactffi_using_plugin(PactHandle pact, const char* plugin_name, const char* plugin_version);
void pactffi_cleanup_plugins(PactHandle pact);
bool pactffi_with_specification(PactHandle pact, int version);
InteractionHandle pactffi_new_sync_message_interaction(PactHandle pact, const char* description);
bool pactffi_given(InteractionHandle interaction, const char* description);
int pactffi_given_with_params(InteractionHandle interaction, const char* description, const char* params);
bool pactffi_upon_receiving(InteractionHandle interaction, const char* description);
bool pactffi_with_body(InteractionHandle interaction, int part, const char* content_type, const char* body);
bool pactffi_set_pending(InteractionHandle interaction, bool pending);
Pact* pactffi_pact_handle_to_pointer(PactHandle pact);
std::int32_t pactffi_create_mock_server_for_transport(PactHandle pact, const char* addr, std::uint16_t port,
                                                      const char* transport, const char* transport_config);
bool pactffi_mock_server_matched(std::int32_t mock_server_port);
// The text belongs to the mock server: never released by the caller.
char* pactffi_mock_server_mismatches(std::int32_t mock_server_port);
std::int32_t pactffi_write_pact_file(std::int32_t mock_server_port, const char* directory, bool overwrite);
bool pactffi_cleanup_mock_server(std::int32_t mock_server_port);

}  // extern "C"
