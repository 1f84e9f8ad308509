// Support for the tests of the TRANSACTION operations: run one operation on
// one end of a connected socket pair and collect what reaches the other end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "session.h"
#include "stream.h"

namespace retrieval_test {

struct Exchange {
  int result = 0;    // what the operation returned
  std::string wire;  // every byte it sent
};

// Calls operation(stream) with the stream of a socket whose peer is read by a thread of
// its own until the operation's side is closed, so that answers of any size
// fit.
template <typename Operation>
Exchange Talk(Operation operation) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {-1, ""};
  Exchange exchange;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fds[1], buffer, sizeof buffer);
      if (n <= 0) break;
      exchange.wire.append(buffer, static_cast<std::size_t>(n));
    }
  });
  {
    vornel::Stream stream(fds[0]);
    exchange.result = operation(stream);
  }
  close(fds[0]);
  reader.join();
  close(fds[1]);
  return exchange;
}

// A table entry as the maildrop loading makes it.
inline vornel::MessageEntry Entry(std::uint32_t file_number, std::int32_t size, bool enciphered) {
  vornel::MessageEntry entry;
  entry.file_number = file_number;
  entry.size = size;
  entry.enciphered = enciphered;
  return entry;
}

// The lines of a wire text, each without its CR LF.
inline std::vector<std::string> WireLines(const std::string& wire) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = wire.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(wire.substr(start, end - start));
  }
  if (start < wire.size()) lines.push_back(wire.substr(start));  // an unfinished line
  return lines;
}

}  // namespace retrieval_test
