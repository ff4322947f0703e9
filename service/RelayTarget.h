#pragma once
// The gRPC target of a relay named by host and port.
#include <string>

// "host:port"; an IPv6 literal is put in brackets ("[::1]:7000"), as gRPC cannot parse it bare.
std::string RelayTarget(const std::string& host, int port);
