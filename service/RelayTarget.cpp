/*
 * Joins a host and port into a gRPC target, bracketing bare IPv6 literals.
 */
#include "service/RelayTarget.h"

std::string RelayTarget(const std::string& host, int port) {
  const bool bareIpv6 = host.find(':') != std::string::npos && host.front() != '[';
  return (bareIpv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
