// The listening socket and the chain of accepting threads: the thread whose
// accept returns starts its successor, which waits for the next connection,
// and then serves its own connection.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "balancer.h"
#include "brellis.h"
#include "connection_limits.h"
#include "listener.h"
#include "log_limit.h"
#include "platform/socket.h"
#include "platform/socket_owner.h"
#include "protocol.h"
#include "server.h"
#include "settings.h"
#include "stream.h"

namespace vornel {

namespace {

constexpr int kEchoToErrFile = brellis::kLogEcho | brellis::kLogToErrFile;

// The failure goes to the error file and standard output, and to standard
// error for a supervisor or a terminal that watches only that.
int Failure(const char* format, int code) noexcept {
  const long error = platform::LastSocketError();
  brellis::LogFormatted(kEchoToErrFile, brellis::kLogSingle, format, error);
  std::fprintf(stderr, format, error);
  std::fputc('\n', stderr);
  return code;
}

// The port: the variable when set (unprivileged runs and tests), otherwise
// the service's "tcp" entry. Network byte order; 0 when there is none.
std::uint16_t ServicePort(const char* variable, const char* service) noexcept {
  if (const char* port = std::getenv(variable)) {
    char* end = nullptr;
    const long value = std::strtol(port, &end, 10);
    if (end != port && *end == '\0' && value > 0 && value < 65536) return htons(static_cast<std::uint16_t>(value));
    errno = EINVAL;
    return 0;
  }
  const servent* entry = getservbyname(service, "tcp");
  return entry != nullptr ? static_cast<std::uint16_t>(entry->s_port) : 0;
}

// The address to bind: VORNEL_LISTEN_ADDRESS in either form, or by default
// every IPv6 and (through the same socket) every IPv4 address; every IPv4
// address alone where the host has no IPv6. False for an unreadable address.
bool ListenAddress(std::uint16_t port, sockaddr_storage* address, socklen_t* length) noexcept {
  *address = sockaddr_storage{};
  auto* four = reinterpret_cast<sockaddr_in*>(address);
  auto* six = reinterpret_cast<sockaddr_in6*>(address);
  const char* text = std::getenv("VORNEL_LISTEN_ADDRESS");
  if (text != nullptr && inet_pton(AF_INET, text, &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    four->sin_port = port;
    *length = sizeof *four;
    return true;
  }
  if (text != nullptr && inet_pton(AF_INET6, text, &six->sin6_addr) != 1) return false;
  if (text == nullptr) {
    if (!platform::OpenStreamSocket(AF_INET6)) {
      four->sin_family = AF_INET;
      four->sin_port = port;
      *length = sizeof *four;
      return true;
    }
    six->sin6_addr = in6addr_any;
  }
  six->sin6_family = AF_INET6;
  six->sin6_port = port;
  *length = sizeof *six;
  return true;
}

// Asked once per thread: a session thread names itself three times a
// session, and each question costs two system calls.
bool IsMainThread() noexcept {
  thread_local const bool main_thread = gettid() == getpid();
  return main_thread;
}

// Session threads are named after what they do, for ps -L and the tests;
// the main thread keeps the program's name.
void NameThread(const char* name) noexcept {
  if (!IsMainThread()) pthread_setname_np(pthread_self(), name);
}

// Session threads that finished, waiting to be started again.
class IdleThreads {
 public:
  // Gives listening to a waiting thread; false when none waits.
  bool Hand(int listening) noexcept {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (idle_ == handed_ || handed_ == kIdleSessionThreadsMax) return false;
    handed_sockets_[handed_++] = listening;
    wake_.notify_one();
    return true;
  }
  // Waits until a start hands *listening over; false at once when enough
  // threads wait already (the caller then ends). One handed a socket and
  // not yet awake no longer counts as waiting.
  bool Wait(int* listening) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (idle_ - handed_ >= kIdleSessionThreadsMax) return false;
    ++idle_;
    NameThread("vornel-idle");
    wake_.wait(lock, [this] { return handed_ > 0; });
    *listening = handed_sockets_[--handed_];
    --idle_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  int idle_ = 0;    // threads in Wait
  int handed_ = 0;  // sockets handed and not yet taken, fewer than idle_ + 1
  int handed_sockets_[kIdleSessionThreadsMax] = {};
};

IdleThreads& Idle() {
  static IdleThreads* idle = new IdleThreads;  // waiting threads outlive static destruction
  return *idle;
}

// Session threads keep the normal policy. Batch scheduling (a thread that
// wakes does not preempt) shortened Q_INI holds a little on a host that
// ran nothing else, but where other work shares the processors every wake-up
// of a session then waits for a time slice: one client's sessions took
// 15 to 35 ms instead of 0.5 to 7 (bench/RESULTS.md, TLS).
void* SessionThreadMain(void* argument) {
  int listening = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
  do {
    ClientThread(listening);
  } while (Idle().Wait(&listening));
  return nullptr;
}

// The successor must start; a failure is tried again a few times, since a
// lack of memory or threads may pass. False when it still failed: the
// caller then refuses its connection and keeps accepting itself, so the
// chain never ends.
bool StartSuccessor(int listening, ThreadStarter start) noexcept {
  constexpr int kAttempts = 3;
  int rc = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if ((rc = start(listening)) == 0) return true;
    usleep(100 * 1000);
  }
  LogLimited("%05d ClientThread():thread start failed. rc=%d attempts=%d; connection refused", listening, rc,
             kAttempts);
  return false;
}

// Every accepted connection, standalone or inherited, sends its replies as
// they are written: Nagle's rule would hold a small write that follows
// another (the session tickets and the greeting, a reply after a pipelined
// one) until the client's delayed acknowledgement, some 40 ms.
void SendWithoutDelay(const platform::Socket& connection) noexcept {
  const int on = 1;
  // Not a TCP socket (a local socket from a test harness): nothing to change.
  (void)setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

int StartSessionThread(int listening) noexcept {
  if (Idle().Hand(listening)) return 0;
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) return rc;
  rc = pthread_attr_setstacksize(&attributes, kSessionStackSize);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(&thread, &attributes, SessionThreadMain,
                        reinterpret_cast<void*>(static_cast<std::intptr_t>(listening)));
  }
  pthread_attr_destroy(&attributes);
  return rc;
}

void RunAcceptChain(int listening, ThreadStarter start) noexcept {
  while (true) {
    NameThread("vornel-accept");
    platform::Socket connection = platform::Accept(listening);
    if (!connection) {
      // A connection that went away before it was taken, or a signal: just
      // wait again. Anything else is reported and paced, so that a lack of
      // descriptors does not spin.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      LogLimited("%05d ClientThread():accept() rc=%ld", listening, static_cast<long>(platform::LastSocketError()));
      usleep(100 * 1000);
      continue;
    }
    SendWithoutDelay(connection);
    const bool implicit_tls = listening == ServerSettings().tls_listener;
    if (FromTrustedBalancer(connection)) {
      // The client's address, which the limits count, is in the header
      // still to come: a successor accepts while this thread waits for it.
      if (!StartSuccessor(listening, start)) continue;  // closed unanswered: the balancer tries another host
      NameThread("vornel-proxied");
      ServeBalancedConnection(std::move(connection), implicit_tls, true);
      return;
    }
    SessionAdmission admission(ServerConnectionLimits(), connection, implicit_tls);
    if (!admission.admitted()) continue;
    if (!StartSuccessor(listening, start)) {
      admission.Refuse("-ERR server busy; try again later");
      continue;
    }
    char name[16];
    std::snprintf(name, sizeof name, "vornel-%05d", connection.get() % 100000);
    NameThread(name);
    ServeConnection(std::move(connection), implicit_tls, nullptr, &admission);
    return;
  }
}

void ClientThread(int socket) noexcept {
  if (ServerSettings().inet) {
    platform::Socket connection(socket);
    SendWithoutDelay(connection);
    if (FromTrustedBalancer(connection)) {
      ServeBalancedConnection(std::move(connection), ServerSettings().inet_tls != 0, false);
      return;
    }
    ServeConnection(std::move(connection), ServerSettings().inet_tls != 0);
  } else {
    RunAcceptChain(socket, StartSessionThread);
  }
}

int OpenListeningSocket(const char* port_variable, const char* service) noexcept {
  const std::uint16_t port = ServicePort(port_variable, service);
  if (port == 0) return Failure("getservbyname() failed. rc=%ld", -12);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!ListenAddress(port, &address, &length)) {
    errno = EINVAL;
    return Failure("bind() failed. rc=%ld", -15);
  }
  // The socket interface needs no start on this host (sock_init, -13).
  platform::Socket listening = platform::OpenStreamSocket(address.ss_family);
  if (!listening) return Failure("socket() failed. rc=%ld", -14);
  // A restarted server binds while connections of the last run linger.
  if (platform::BindForListening(listening.get(), address, length) != 0) return Failure("bind() failed. rc=%ld", -15);
  // The system's full backlog rather than 5: one thread accepts at a time,
  // and with a backlog of 5 a burst of clients finds connections dropped
  // and retried by TCP seconds later.
  if (platform::Listen(listening.get(), SOMAXCONN) != 0) return Failure("listen() failed. rc=%ld", -16);
  // From here the caller owns it.
  return listening.release();
}

int OpenServiceSocket() noexcept { return OpenListeningSocket("VORNEL_PORT", "pop3"); }

}  // namespace vornel
