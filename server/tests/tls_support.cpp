#include "tls_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tlstest {

namespace {

bool Openssl(const std::vector<std::string>& args, std::string* error) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = suite_testing::RunProcess(argv);
  if (result.status != 0) *error += result.err;
  return result.status == 0;
}

}  // namespace

TestCa MakeTestCa(const std::string& dir, std::string* error) {
  TestCa ca{dir + "/ca.pem", dir + "/chain.pem", dir + "/server.key", dir + "/other.key"};
  const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", leaf = dir + "/server.pem";
  const std::string ext = dir + "/server.ext";
  suite_testing::WriteFile(ext, "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                                "basicConstraints=critical,CA:FALSE\n"
                                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                "extendedKeyUsage=serverAuth\n");
  // The order matters: the third command signs the request from the second with the key and
  // certificate from the first. A failure skips the rest, and -nodes leaves the keys without a
  // passphrase, so nothing prompts.
  const bool made =
      Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca.ca, "-days", "2",
               "-subj", "/CN=vornel test CA"},
              error) &&
      Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.key, "-out", csr, "-subj", "/CN=127.0.0.1"},
              error) &&
      Openssl({"x509", "-req", "-in", csr, "-CA", ca.ca, "-CAkey", ca_key, "-CAcreateserial", "-out", leaf, "-days",
               "2", "-extfile", ext},
              error) &&
      Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", ca.other_key}, error);
  if (!made) return TestCa{};
  suite_testing::WriteFile(ca.chain, suite_testing::ReadFile(leaf) + suite_testing::ReadFile(ca.ca));
  return ca;
}

std::vector<std::string> TlsEnvironment(const TestCa& ca, int pop3s_port) {
  return {"VORNEL_TLS_CERT=" + ca.chain, "VORNEL_TLS_KEY=" + ca.key, "VORNEL_POP3S_PORT=" + std::to_string(pop3s_port)};
}

// SSL_free sends no close notice and leaves the socket open, because SSL_set_fd does not hand over
// its ownership; hence the separate close.
TlsPop3::~TlsPop3() {
  if (tls_ != nullptr) SSL_free(tls_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (fd_ >= 0) close(fd_);
}

bool TlsPop3::Connect(const std::string& host, int port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* four = reinterpret_cast<sockaddr_in*>(&address);
  auto* six = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    four->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *four;
  } else if (inet_pton(AF_INET6, host.c_str(), &six->sin6_addr) == 1) {
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *six;
  } else {
    return false;
  }
  // Each try needs a fresh socket after a failed connect. With 250 tries and 20 ms pauses, a port
  // that refuses at once is given up after about 5 s.
  for (int attempt = 0; attempt < 250; ++attempt) {
    fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      Adopt(fd_);
      return true;
    }
    close(fd_);
    fd_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void TlsPop3::Adopt(int fd) {
  fd_ = fd;
  const timeval limit{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool TlsPop3::Handshake(const std::string& ca_file, const std::string& host, int max_version, SSL_SESSION* offer) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr || SSL_CTX_load_verify_locations(context_, ca_file.c_str(), nullptr) != 1) return false;
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  if (max_version != 0) {
    SSL_CTX_set_min_proto_version(context_, 0);
    SSL_CTX_set_max_proto_version(context_, max_version);
    SSL_CTX_set_security_level(context_, 0);
  }
  tls_ = SSL_new(context_);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_), host.c_str());
  SSL_set_fd(tls_, fd_);
  if (offer != nullptr) SSL_set_session(tls_, offer);
  if (SSL_connect(tls_) == 1 && SSL_get_verify_result(tls_) == X509_V_OK) return true;
  SSL_free(tls_);
  tls_ = nullptr;
  return false;
}

bool TlsPop3::SendRaw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int n = tls_ != nullptr ? SSL_write(tls_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                                  : static_cast<int>(send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int TlsPop3::Receive(char* buffer, int size) {
  return tls_ != nullptr ? SSL_read(tls_, buffer, size) : static_cast<int>(recv(fd_, buffer, size, 0));
}

std::string TlsPop3::ReadLine() {
  while (true) {
    const std::size_t end = pending_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      return line;
    }
    char buffer[16384];
    const int n = Receive(buffer, sizeof buffer);
    if (n <= 0) {
      // An empty line is valid input, so failed_ is what tells ReadMultiLine to stop instead of
      // looping on "".
      failed_ = true;
      return "";
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> TlsPop3::ReadMultiLine() {
  std::vector<std::string> lines;
  for (std::string line = ReadLine(); line != "." && !failed_; line = ReadLine()) lines.push_back(line);
  return lines;
}

// The CR LF put in front makes up for the one before the final dot, which is not counted:
// "a\r\n.\r\n" gives 3, and a lone ".\r\n" gives 0.
std::size_t TlsPop3::ReadMultiLineSize() {
  const std::string end = "\r\n.\r\n";
  std::size_t total = 0;
  pending_.insert(0, "\r\n");  // the first line's start counts as a line end
  while (true) {
    const std::size_t at = pending_.find(end);
    if (at != std::string::npos) {
      total += at;
      pending_.erase(0, at + end.size());
      return total;
    }
    // Keep what could begin the terminator.
    const std::size_t keep = std::min(pending_.size(), end.size() - 1);
    total += pending_.size() - keep;
    pending_.erase(0, pending_.size() - keep);
    char buffer[65536];
    const int n = Receive(buffer, sizeof buffer);
    if (n <= 0) return 0;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string TlsPop3::Command(const std::string& line) { return SendRaw(line + "\r\n") ? ReadLine() : ""; }

// A byte that does arrive is taken and lost, so call this only after the last expected reply.
bool TlsPop3::Ended() {
  char byte;
  return pending_.empty() && Receive(&byte, 1) <= 0;
}

}  // namespace tlstest
