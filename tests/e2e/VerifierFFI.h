#pragma once
// The Pact engine's provider verifier (libpact_ffi 0.5.x), declared here because the engine
// ships without a header. Only what the end-to-end flows call.
#include <cstdint>

extern "C" {

struct VerifierHandle;

// Returns null on failure; release with pactffi_verifier_shutdown.
VerifierHandle* pactffi_verifier_new_for_application(const char* name, const char* version);
void pactffi_verifier_shutdown(VerifierHandle* handle);

// Null arguments take the engine's defaults (scheme "http", host "localhost", path "/").
void pactffi_verifier_set_provider_info(VerifierHandle* handle, const char* name, const char* scheme,
                                        const char* host, std::uint16_t port, const char* path);
// A transport of the provider: for a plugin transport, its catalogue key and the port it is
// reached on (the host is the provider's).
void pactffi_verifier_add_provider_transport(VerifierHandle* handle, const char* protocol, std::uint16_t port,
                                             const char* path, const char* scheme);
void pactffi_verifier_add_file_source(VerifierHandle* handle, const char* file);
int pactffi_verifier_set_coloured_output(VerifierHandle* handle, unsigned char coloured);

// 0 when every interaction verified, non-zero otherwise.
int pactffi_verifier_execute(VerifierHandle* handle);

// Texts owned by the caller, released with pactffi_string_delete.
const char* pactffi_verifier_output(const VerifierHandle* handle, unsigned char strip_ansi);
const char* pactffi_verifier_json(const VerifierHandle* handle);
void pactffi_string_delete(char* string);

}  // extern "C"
