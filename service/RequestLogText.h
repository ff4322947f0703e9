#pragma once
// The log text of a host request that carries a pact in its field "pact".
#include <string>

#include <google/protobuf/message.h>

#include "service/PactCache.h"

// The request's DebugString the first time `pact` (the request's pact) is logged; afterwards the
// same text with the pact's value replaced by pact.Reference(), so that a pact sent with every
// call is logged in full only once.
std::string RequestLogText(const google::protobuf::Message& request, CachedPact& pact);
