// The accept path of a balancer's connection: header, admission under the
// client's address, session.
#include "balancer.h"

#include <arpa/inet.h>

#include <cstdio>

#include "brellis.h"
#include "connection_limits.h"
#include "log_limit.h"
#include "platform/socket.h"
#include "protocol.h"

namespace vornel {

BalancerSettings& ServerBalancers() noexcept {
  static BalancerSettings settings;
  return settings;
}

bool FromTrustedBalancer(const platform::Socket& connection) noexcept {
  const BalancerSettings& settings = ServerBalancers();
  if (settings.trusted.empty()) return false;
  sockaddr_storage peer{};
  return platform::PeerAddress(connection.get(), &peer) == 0 && settings.trusted.Contains(peer);
}

void ServeBalancedConnection(platform::Socket connection, bool implicit_tls, bool limited) noexcept {
  sockaddr_storage balancer{};
  char address[INET6_ADDRSTRLEN] = "";
  if (platform::PeerAddress(connection.get(), &balancer) == 0) platform::FormatAddress(balancer, address, sizeof address);
  ProxyHeader header;
  const int rc = ReadProxyHeader(connection.get(), ServerBalancers().header_timeout_ms, &header);
  if (rc != 0) {
    if (rc == kProxyNoBytes) return;  // a balancer's plain connect check: no line
    const char* why = rc == kProxyTooSlow ? "too slow" : rc == kProxyMalformed ? "malformed" : "not received";
    LogLimited("%05d PROXY header from balancer %s %s; connection closed", connection.get(), address, why);
    return;
  }
  const sockaddr_storage& client = header.has_source ? header.source : balancer;
  if (!limited) {
    ServeConnection(std::move(connection), implicit_tls, &client);
    return;
  }
  SessionAdmission admission(ServerConnectionLimits(), connection, implicit_tls, &client);
  if (admission.admitted()) ServeConnection(std::move(connection), implicit_tls, &client, &admission);
}

}  // namespace vornel
