// TLS for the tests: a certificate authority made for the test with the
// openssl command (its certificate is what clients trust; the server's
// certificate names 127.0.0.1, ::1 and localhost), and a small POP3 client
// that speaks plain, switches with STLS, or starts in TLS.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "suite_testing.h"

namespace tlstest {

struct TestCa {
  std::string ca;     // the authority's certificate (PEM)
  std::string chain;  // the server's certificate followed by the authority's
  std::string key;    // the server's private key
  std::string other_key;  // a key that belongs to no certificate here
};

// Makes the authority and the server's certificate below dir; empty paths
// when the openssl command failed (its output in *error).
TestCa MakeTestCa(const std::string& dir, std::string* error);

// The server's environment for TLS with ca, and a free POP3S port.
std::vector<std::string> TlsEnvironment(const TestCa& ca, int pop3s_port);

// A blocking POP3 connection, plain or TLS, to 127.0.0.1 or ::1.
class TlsPop3 {
 public:
  TlsPop3() = default;
  ~TlsPop3();
  TlsPop3(const TlsPop3&) = delete;
  TlsPop3& operator=(const TlsPop3&) = delete;

  // Connects (retrying briefly while the port is not yet open).
  bool Connect(const std::string& host, int port);
  // Takes over a connected socket.
  void Adopt(int fd);
  // The TLS handshake, trusting only ca_file and checking the server's
  // name as host. max_version 0 lets the library choose.
  // offer: a session of an earlier connection to resume.
  bool Handshake(const std::string& ca_file, const std::string& host, int max_version = 0,
                 SSL_SESSION* offer = nullptr);
  bool encrypted() const { return tls_ != nullptr; }
  bool resumed() const { return tls_ != nullptr && SSL_session_reused(tls_) == 1; }
  // The session to offer next time (the caller frees it), once a reply was
  // read (TLS 1.3 sends tickets after the handshake). A copy: the library
  // marks a connection's own session unusable when it ends without a
  // closing alert.
  SSL_SESSION* Session() const { return tls_ != nullptr ? SSL_SESSION_dup(SSL_get0_session(tls_)) : nullptr; }

  bool SendRaw(const std::string& bytes);
  // One line without CR LF; "" when none came within 5 s or the peer ended
  // (and from then on).
  std::string ReadLine();
  std::vector<std::string> ReadMultiLine();
  // The octets of a multi-line answer's body up to its final "." line, not
  // split into lines (for measuring); 0 when it did not end.
  std::size_t ReadMultiLineSize();
  std::string Command(const std::string& line);
  // The peer ended the connection (nothing more to read).
  bool Ended();
  int fd() const { return fd_; }

 private:
  int Receive(char* buffer, int size);
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* tls_ = nullptr;
  std::string pending_;
  bool failed_ = false;  // a read found nothing
};

}  // namespace tlstest
