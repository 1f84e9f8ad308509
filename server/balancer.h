// Connections that come through a trusted load balancer: the balancers'
// networks, and the accept path that takes the client's address from the
// PROXY header before the session (and before any TLS handshake) starts.
#pragma once

#include <netinet/in.h>

#include "platform/socket_owner.h"
#include "proxy_header.h"

namespace vornel {

struct BalancerSettings {
  TrustedNetworks trusted;  // VORNEL_PROXY_TRUSTED; empty: no balancer
  int header_timeout_ms = kProxyHeaderTimeoutMs;
};

// The process's settings, written at start and only read afterwards.
BalancerSettings& ServerBalancers() noexcept;

// Whether the connection's peer is a trusted balancer, which must send the
// header first.
[[nodiscard]] bool FromTrustedBalancer(const platform::Socket& connection) noexcept;

// Serves a connection of a trusted balancer: its header is read within the
// header time-out, and the client's address it names (the balancer's own
// for a health check) is the session's, for the connection limits when
// limited (standalone mode) and in every line. A connection whose header is
// missing, malformed, oversized or slow is closed, with a line in the error
// file (none for one closed before its first byte: a plain health check).
void ServeBalancedConnection(platform::Socket connection, bool implicit_tls, bool limited) noexcept;

}  // namespace vornel
