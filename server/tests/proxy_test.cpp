// Connections through a load balancer: the PROXY header parser over a table
// of headers, the trusted networks, the header's receipt on a socket (no
// byte behind it taken, a slow one ended), and the server with a trusted
// and an untrusted peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "proxy_header.h"
#include "server_fixture.h"
#include "tls_support.h"

namespace pop3test {
namespace {

using vornel::ParseProxyHeader;
using vornel::ProxyHeader;
using vornel::ProxyParse;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

const std::string kSignature = Bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

// A version 2 header: command byte, family byte, then the body.
std::string V2(int command, int family, const std::string& body) {
  return kSignature + Bytes({command, family, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xFF)}) +
         body;
}
const std::string kV2Ipv4Body = Bytes({203, 0, 113, 9, 10, 0, 0, 1, 0xC3, 0x50, 0, 110});  // port 50000
const std::string kV2Ipv6Body = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,  // 2001:db8::7
                                       0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
                                       0x04, 0xD2, 0, 110});                                          // port 1234

std::string Text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN];
  platform::FormatAddress(address, text, sizeof text);
  const int port = ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                                        : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return std::string(text) + " " + std::to_string(port);
}

TEST(ProxyHeaderParser, TableOfHeaders) {
  struct Case {
    std::string bytes;
    ProxyParse result;
    std::size_t length;  // when complete
    std::string source;  // "" for none (the peer stands)
  };
  const std::string v1_longest =  // 107 bytes with its CRLF
      "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
  const Case cases[] = {
      {"PROXY TCP4 203.0.113.9 10.0.0.1 50000 110\r\n", ProxyParse::kComplete, 43, "203.0.113.9 50000"},
      {"PROXY TCP6 2001:db8::7 2001:db8::1 1234 995\r\nUSER x", ProxyParse::kComplete, 45, "2001:db8::7 1234"},
      {v1_longest, ProxyParse::kComplete, 107, ""},
      {"PROXY TCP6" + v1_longest.substr(13), ProxyParse::kComplete, 104, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535"},
      {"PROXY UNKNOWN\r\n", ProxyParse::kComplete, 15, ""},
      {"PROXY UNKNOWN whatever comes here\r\n", ProxyParse::kComplete, 35, ""},
      // Beginnings wait for more; one byte past the longest line is refused.
      {"", ProxyParse::kNeedMore, 0, ""},
      {"PRO", ProxyParse::kNeedMore, 0, ""},
      {"PROXY TCP4 203.0.113.9 10.0", ProxyParse::kNeedMore, 0, ""},
      {"PROXY TCP4 203.0.113.9 10.0.0.1 50000 110\r", ProxyParse::kNeedMore, 0, ""},
      {"PROXY UNKNOWN " + std::string(93, 'x'), ProxyParse::kInvalid, 0, ""},
      {v1_longest.substr(0, 105) + "5\r\n", ProxyParse::kInvalid, 0, ""},
      // Malformed lines.
      {"PROXY TCP4 203.0.113.9 10.0.0.1 50000 110\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY TCP4 203.0.113.9  10.0.0.1 50000 110\r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY TCP4 203.0.113.9 10.0.0.1 50000 110 \r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY TCP4 203.0.113.9 10.0.0.1 50000\r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY TCP4 203.0.113.9 10.0.0.1 50000 110 7\r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY TCP4 2001:db8::7 10.0.0.1 50000 110\r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY TCP6 203.0.113.9 2001:db8::1 50000 110\r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY TCP4 203.0.113.256 10.0.0.1 50000 110\r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY TCP4 203.0.113.9 10.0.0.1 65536 110\r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY TCP4 203.0.113.9 10.0.0.1 050000 110\r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY TCP4 203.0.113.9 10.0.0.1 -1 110\r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY UDP4 203.0.113.9 10.0.0.1 50000 110\r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY tcp4 203.0.113.9 10.0.0.1 50000 110\r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY TCP4 203.0.113.9 10.0.0.1 50000 110\x01\r\n", ProxyParse::kInvalid, 0, ""},
      {"PROXY \r\n", ProxyParse::kInvalid, 0, ""},
      {"USER anna\r\n", ProxyParse::kInvalid, 0, ""},
      {"proxy TCP4 203.0.113.9 10.0.0.1 50000 110\r\n", ProxyParse::kInvalid, 0, ""},
      // Version 2.
      {V2(0x21, 0x11, kV2Ipv4Body), ProxyParse::kComplete, 28, "203.0.113.9 50000"},
      {V2(0x21, 0x21, kV2Ipv6Body), ProxyParse::kComplete, 52, "2001:db8::7 1234"},
      {V2(0x21, 0x11, kV2Ipv4Body + Bytes({0x04, 0, 1, 'x'})) + "\x16\x03\x01", ProxyParse::kComplete, 32,
       "203.0.113.9 50000"},  // an extension, and a TLS record behind
      {V2(0x20, 0x00, ""), ProxyParse::kComplete, 16, ""},            // LOCAL: a health check
      {V2(0x20, 0x11, kV2Ipv4Body), ProxyParse::kComplete, 28, ""},   // LOCAL with addresses
      {V2(0x21, 0x00, ""), ProxyParse::kComplete, 16, ""},            // unspecified family
      {V2(0x21, 0x31, std::string(216, '\0')), ProxyParse::kComplete, 232, ""},  // a Unix socket's client
      {V2(0x21, 0x11, kV2Ipv4Body + std::string(508, '\0')), ProxyParse::kComplete, 536, "203.0.113.9 50000"},
      {V2(0x21, 0x11, kV2Ipv4Body + std::string(509, '\0')), ProxyParse::kInvalid, 0, ""},  // oversized
      {V2(0x21, 0x11, kV2Ipv4Body).substr(0, 27), ProxyParse::kNeedMore, 0, ""},
      {kSignature.substr(0, 5), ProxyParse::kNeedMore, 0, ""},
      {kSignature + Bytes({0x21}), ProxyParse::kNeedMore, 0, ""},
      {V2(0x21, 0x11, kV2Ipv4Body.substr(0, 11)), ProxyParse::kInvalid, 0, ""},  // too short for its family
      {V2(0x21, 0x21, kV2Ipv4Body), ProxyParse::kInvalid, 0, ""},
      {V2(0x11, 0x11, kV2Ipv4Body), ProxyParse::kInvalid, 0, ""},  // version 1 in the binary form
      {V2(0x22, 0x11, kV2Ipv4Body), ProxyParse::kInvalid, 0, ""},  // no such command
      {V2(0x21, 0x12, kV2Ipv4Body), ProxyParse::kInvalid, 0, ""},  // datagrams
      {V2(0x21, 0x41, kV2Ipv4Body), ProxyParse::kInvalid, 0, ""},  // no such family
      {V2(0x21, 0x13, kV2Ipv4Body), ProxyParse::kInvalid, 0, ""},  // no such transport
      {"\r\n\r\n", ProxyParse::kNeedMore, 0, ""},
      {"\r\n\r\nX", ProxyParse::kInvalid, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    ProxyHeader header;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    ASSERT_EQ(ParseProxyHeader(bytes, c.bytes.size(), &header), c.result);
    if (c.result != ProxyParse::kComplete) continue;
    EXPECT_EQ(header.length, c.length);
    EXPECT_EQ(header.has_source ? Text(header.source) : "", c.source);
    // Every shorter beginning of a complete header waits for more.
    for (std::size_t n = 0; n < c.length; ++n) {
      ProxyHeader partial;
      ASSERT_EQ(ParseProxyHeader(bytes, n, &partial), ProxyParse::kNeedMore) << n;
    }
  }
}

TEST(ProxyHeaderParser, OnlyTheWholeFirstWordLooksLikeAHeader) {
  const struct {
    std::string bytes;
    bool looks;
  } cases[] = {{"PROXY TCP4 ", true}, {"PROXY ", true}, {"PROXY", false}, {"PROXYX", false},
               {kSignature, true},    {kSignature.substr(0, 11), false}, {"\r\n", false}, {"USER anna\r\n", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(vornel::LooksLikeProxyHeader(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()),
              c.looks)
        << testing::PrintToString(c.bytes);
  }
}

sockaddr_storage Address(const char* text) {
  sockaddr_storage address{};
  auto* four = reinterpret_cast<sockaddr_in*>(&address);
  auto* six = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, text, &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &six->sin6_addr), 1) << text;
    six->sin6_family = AF_INET6;
  }
  return address;
}

TEST(TrustedNetworks, ListsAndMatches) {
  vornel::TrustedNetworks networks;
  ASSERT_TRUE(networks.Parse("10.0.0.0/8, 192.0.2.7 ,::1,fd00::/8,172.16.0.0/12"));
  const struct {
    const char* address;
    bool trusted;
  } peers[] = {{"10.1.2.3", true},         {"11.0.0.1", false},      {"::ffff:10.200.0.1", true},
               {"192.0.2.7", true},        {"192.0.2.8", false},     {"::1", true},
               {"::2", false},             {"fd12:3456::1", true},   {"fe80::1", false},
               {"172.31.255.255", true},   {"172.32.0.0", false},    {"::a00:1", false}};
  for (const auto& peer : peers) EXPECT_EQ(networks.Contains(Address(peer.address)), peer.trusted) << peer.address;

  vornel::TrustedNetworks all;
  ASSERT_TRUE(all.Parse("0.0.0.0/0,::/0"));
  EXPECT_TRUE(all.Contains(Address("198.51.100.1")));
  EXPECT_TRUE(all.Contains(Address("2001:db8::1")));
  ASSERT_TRUE(all.Parse(""));
  EXPECT_TRUE(all.empty());

  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/8,", ",10.0.0.1", "host.example",
                          "10.0.0.0/8,,::1", "10.0.0", "10.0.0.1/-1", "1.2.3.4 5.6.7.8"}) {
    vornel::TrustedNetworks kept;
    ASSERT_TRUE(kept.Parse("::1"));
    EXPECT_FALSE(kept.Parse(bad)) << bad;
    EXPECT_TRUE(kept.Contains(Address("::1"))) << "a refused list keeps the last one: " << bad;
  }
  std::string many;
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("10.0.0.") + std::to_string(i);
  EXPECT_FALSE(networks.Parse(many.c_str()));
}

// The header is taken off the socket and nothing behind it; a header that
// comes in pieces is put together; a slow or malformed one ends the read.
TEST(ReadProxyHeader, TakesTheHeaderAloneWithinItsTime) {
  struct Case {
    std::string first, second;  // sent at once, and after a pause
    int result;
    std::string left;  // what stays to be read
  };
  const Case cases[] = {
      {"PROXY TCP4 203.0.113.9 10.0.0.1 50000 110\r\n\x16\x03\x01", "", 0, "\x16\x03\x01"},
      {"PROXY TCP4 203.0.", "113.9 10.0.0.1 50000 110\r\nCAPA\r\n", 0, "CAPA\r\n"},
      {V2(0x21, 0x11, kV2Ipv4Body).substr(0, 10), V2(0x21, 0x11, kV2Ipv4Body).substr(10) + "\x16", 0, "\x16"},
      {V2(0x21, 0x11, kV2Ipv4Body) + "rest", "", 0, "rest"},
      {"PROXY TCP4 203.0.113.9", "", vornel::kProxyTooSlow, ""},
      {"GET / HTTP/1.0\r\n", "", vornel::kProxyMalformed, ""},
      {"PROXY " + std::string(200, 'x'), "", vornel::kProxyMalformed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.first));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(send(pair[0], c.first.data(), c.first.size(), 0), static_cast<ssize_t>(c.first.size()));
    std::thread later([&] {
      if (c.second.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)send(pair[0], c.second.data(), c.second.size(), 0);
    });
    ProxyHeader header;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(vornel::ReadProxyHeader(pair[1], 300, &header), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    later.join();
    if (c.result == 0) {
      EXPECT_EQ(Text(header.source), "203.0.113.9 50000");
      char rest[64] = {};
      EXPECT_EQ(recv(pair[1], rest, sizeof rest, MSG_DONTWAIT), static_cast<ssize_t>(c.left.size()));
      EXPECT_EQ(std::string(rest, c.left.size()), c.left);
    }
    close(pair[0]);
    close(pair[1]);
  }
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close(pair[0]);
  ProxyHeader header;
  EXPECT_EQ(vornel::ReadProxyHeader(pair[1], 300, &header), vornel::kProxyNoBytes);
  close(pair[1]);
}

// A client connection to 127.0.0.1 from the given loopback source address.
bool ConnectFrom(Pop3Client& client, const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return false;
  }
  client.Adopt(fd);
  return true;
}

std::string V1From(const std::string& client) { return "PROXY TCP4 " + client + " 127.0.0.1 40000 110\r\n"; }

class Balanced : public ServerTest {
 protected:
  void SetUp() override {
    AddUser("bob", "secret");
    StartServer({"-d"}, {"VORNEL_PROXY_TRUSTED=127.0.0.2/32,::1", "VORNEL_MAX_SESSIONS_PER_ADDRESS=2",
                         "VORNEL_PROXY_TIMEOUT_MS=300"});
  }
  // A session through the balancer at 127.0.0.2 for client, greeted.
  void ConnectVia(Pop3Client& client, const std::string& header) {
    ASSERT_TRUE(ConnectFrom(client, "127.0.0.2", server_.port()));
    ASSERT_TRUE(client.SendRaw(header));
    ASSERT_EQ(client.ReadLine(), kGreeting);
  }
};

// The header's client is the session's: in the log, in the refused-login
// line and in the per-address count, which no longer counts the balancer.
TEST_F(Balanced, TheHeadersClientIsTheSessionsAddress) {
  Pop3Client a1, a2, a3, b1, check;
  ConnectVia(a1, V1From("198.51.100.1"));
  ConnectVia(a2, V2(0x21, 0x11, Bytes({198, 51, 100, 1, 127, 0, 0, 1, 0x9C, 0x40, 0, 110})));
  // A third session of 198.51.100.1 is one too many; another client's is not.
  ASSERT_TRUE(ConnectFrom(a3, "127.0.0.2", server_.port()));
  ASSERT_TRUE(a3.SendRaw(V1From("198.51.100.1")));
  EXPECT_EQ(a3.ReadLine(), "-ERR too many connections from your address; try again later");
  ConnectVia(b1, V1From("198.51.100.2"));
  // A health check (LOCAL) counts as the balancer itself.
  ConnectVia(check, V2(0x20, 0x00, ""));
  EXPECT_EQ(check.Command("QUIT"), kShutdown);
  EXPECT_EQ(Login(b1, "bob", "wrong"), "-ERR invalid usercode or password");
  EXPECT_EQ(Login(a1, "bob", "secret"), "+OK bob's mailbox has 0 message(s) (0 octets)");
  EXPECT_EQ(a1.Command("QUIT"), kShutdown);
  ASSERT_TRUE(Eventually([&] { return Etc("Vornel.log").find("via 127.0.0.2") != std::string::npos; }));
  const std::string log = Etc("Vornel.log");
  EXPECT_NE(log.find("connect from 198.51.100.1 via 127.0.0.2"), std::string::npos) << log;
  EXPECT_NE(log.find("connect from 198.51.100.2 via 127.0.0.2"), std::string::npos) << log;
  EXPECT_NE(log.find("connect from 127.0.0.2 via 127.0.0.2"), std::string::npos) << log;
  const std::string errors = Etc("Vornel.err");
  EXPECT_NE(errors.find("login refused: user=bob address=198.51.100.2 reason=wrong password"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("address=198.51.100.1 has 2 sessions, the limit"), std::string::npos) << errors;
}

// From the trusted balancer the header is required: a malformed, a slow or
// a missing one ends that connection alone, while other sessions go on; a
// connect check that closes at once leaves no line.
TEST_F(Balanced, ABadHeaderFromTheBalancerEndsThatConnectionOnly) {
  Pop3Client served;
  ConnectVia(served, V1From("198.51.100.3"));
  const struct {
    std::string bytes;
    const char* why;
  } cases[] = {{"USER bob\r\n", "malformed"},
               {"PROXY TCP4 1.2.3.4\r\n", "malformed"},
               {V2(0x21, 0x11, std::string(600, '\0')), "malformed"},
               {"PROXY TCP4 198.51.", "too slow"},
               {"", "too slow"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Pop3Client bad;
    ASSERT_TRUE(ConnectFrom(bad, "127.0.0.2", server_.port()));
    if (!c.bytes.empty()) {
      ASSERT_TRUE(bad.SendRaw(c.bytes));
    }
    // Closed without a greeting, within the header's time.
    EXPECT_TRUE(bad.WaitClosed(3000));
    EXPECT_EQ(served.Command("CAPA").substr(0, 3), "+OK");
    EXPECT_FALSE(served.ReadMultiLine().empty());
  }
  {
    Pop3Client check;
    ASSERT_TRUE(ConnectFrom(check, "127.0.0.2", server_.port()));
  }
  Pop3Client after;
  ConnectVia(after, V1From("198.51.100.4"));
  EXPECT_EQ(Login(after, "bob", "secret"), "+OK bob's mailbox has 0 message(s) (0 octets)");
  const std::string errors = Etc("Vornel.err");
  EXPECT_NE(errors.find("PROXY header from balancer 127.0.0.2 malformed; connection closed"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("PROXY header from balancer 127.0.0.2 too slow; connection closed"), std::string::npos)
      << errors;
}

// Any other peer that sends a header is closed unanswered: the client that
// sends it after the greeting gets no reply; the header's address is never
// taken.
TEST_F(Balanced, AHeaderFromAnUntrustedPeerIsRefused) {
  for (const std::string& header : {V1From("198.51.100.9"), V2(0x21, 0x11, kV2Ipv4Body)}) {
    Pop3Client client;
    Connect(client);
    ASSERT_TRUE(client.SendRaw(header + "USER bob\r\n"));
    EXPECT_TRUE(client.WaitClosed(3000)) << testing::PrintToString(header);
  }
  Pop3Client direct;
  Connect(direct);
  EXPECT_EQ(Login(direct, "bob", "wrong"), "-ERR invalid usercode or password");
  const std::string errors = Etc("Vornel.err");
  EXPECT_NE(errors.find("PROXY header from untrusted address 127.0.0.1; connection closed"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("login refused: user=bob address=127.0.0.1 reason=wrong password"), std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("198.51.100.9"), std::string::npos) << errors;
}

// On the POP3S port the header comes before the client's handshake: from the
// balancer it is taken and the handshake follows; from anyone else the
// connection is closed before any handshake.
TEST_F(ServerTest, OnThePop3sPortTheHeaderComesBeforeTheHandshake) {
  std::string error;
  const tlstest::TestCa ca = tlstest::MakeTestCa(dirs_.root(), &error);
  ASSERT_FALSE(ca.chain.empty()) << error;
  AddUser("bob", "secret");
  const int pop3s_port = FreeLoopbackPort();
  std::vector<std::string> env = tlstest::TlsEnvironment(ca, pop3s_port);
  env.push_back("VORNEL_PROXY_TRUSTED=127.0.0.2");
  StartServer({"-d"}, env);

  Pop3Client raw;
  ASSERT_TRUE(ConnectFrom(raw, "127.0.0.2", pop3s_port));
  const int fd = dup(raw.fd());
  tlstest::TlsPop3 secure;
  secure.Adopt(fd);
  ASSERT_TRUE(raw.SendRaw(V2(0x21, 0x21, kV2Ipv6Body)));
  ASSERT_TRUE(secure.Handshake(ca.ca, "127.0.0.1"));
  EXPECT_EQ(secure.ReadLine(), kGreeting);
  EXPECT_EQ(secure.Command("USER bob"), "+OK please send PASS command");
  EXPECT_EQ(secure.Command("PASS wrong"), "-ERR invalid usercode or password");

  Pop3Client untrusted;
  ASSERT_TRUE(ConnectFrom(untrusted, "127.0.0.1", pop3s_port));
  ASSERT_TRUE(untrusted.SendRaw(V1From("198.51.100.9")));
  EXPECT_TRUE(untrusted.WaitClosed(3000));
  ASSERT_TRUE(Eventually([&] { return Etc("Vornel.err").find("PROXY header from untrusted") != std::string::npos; }));
  const std::string errors = Etc("Vornel.err");
  EXPECT_NE(errors.find("login refused: user=bob address=2001:db8::7 reason=wrong password"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("PROXY header from untrusted address 127.0.0.1; connection closed"), std::string::npos)
      << errors;
}

// In INET mode the inherited connection of a balancer begins with the
// header as well; the process serves the header's client.
TEST_F(ServerTest, InetModeTakesTheHeaderOfTheInheritedConnection) {
  AddUser("bob", "secret");
  const int listening = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listening, 1), 0);
  ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Pop3Client client;
  ASSERT_TRUE(ConnectFrom(client, "127.0.0.2", ntohs(address.sin_port)));
  const int accepted = accept(listening, nullptr, nullptr);
  close(listening);
  ASSERT_GE(accepted, 0);
  const int pid = suite_testing::Spawn({VORNEL_BINARY}, {"HOSTNAME=testhost", "VORNEL_PROXY_TRUSTED=127.0.0.2",
                                                         "VORNEL_FAILED_LOGIN_DELAY_MS=0"},
                                       accepted, -1, -1);
  close(accepted);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(client.SendRaw(V1From("198.51.100.5")));
  EXPECT_EQ(client.ReadLine(), kGreeting);
  EXPECT_EQ(Login(client, "bob", "wrong"), "-ERR invalid usercode or password");
  EXPECT_EQ(client.ReadLine(), kShutdown);
  EXPECT_EQ(client.ReadLine(), "");
  EXPECT_TRUE(client.closed());
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_NE(Etc("Vornel.err").find("login refused: user=bob address=198.51.100.5 reason=wrong password"),
            std::string::npos)
      << Etc("Vornel.err");
}

TEST_F(ServerTest, AListOfBalancersThatCannotBeReadStopsTheStart) {
  ServerProcess server;
  EXPECT_FALSE(server.Start({}, {"HOSTNAME=testhost", "VORNEL_PROXY_TRUSTED=10.0.0.0/33"}, 3000));
  EXPECT_NE(Etc("Vornel.err").find("VORNEL_PROXY_TRUSTED must list addresses"), std::string::npos);
}

}  // namespace
}  // namespace pop3test
