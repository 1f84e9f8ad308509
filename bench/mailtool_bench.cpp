// Deciphering a 10 MiB message (in memory and file to file) against the
// key-chain ceiling (one setkey and one encrypt per 8-byte block), and local
// deliveries per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "brellis.h"
#include "deliver.h"
#include "key_chain_ceiling.h"
#include "mailstore.h"
#include "suite_testing.h"

namespace {

// Measures deciphering at three levels, then delivery. A 10 MiB text is enciphered once for bob,
// and that stream feeds the bare key chain, the Decipherer in memory and, in its stored form,
// DecipherFile. All three rates count stream bytes, so they can be set against each other. The
// delivery benchmark is separate and counts messages.
constexpr std::size_t kMessageBytes = 10 << 20;

// The local static is built on the first call and shared afterwards. The benchmarks reach it
// before their timed loops, so building it costs no measured time.
const std::string& PlainText() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < kMessageBytes; ++i) s += "Line " + std::to_string(i) + " of a long message body.\n";
    // The last line can overshoot, so the text is cut to exactly 10485760 bytes, the length
    // BM_DecipherInMemory checks for.
    s.resize(kMessageBytes);
    return s;
  }();
  return text;
}

const std::string& CipherStream() {
  static const std::string stream = [] {
    mailstore::Encipherer e("bob");
    std::string out(kMessageBytes + 16, '\0');
    std::size_t n = e.Feed(PlainText().data(), PlainText().size(), out.data());
    // Finish writes its closing bytes right behind what Feed produced; the 16 spare bytes leave
    // room for them and resize drops the rest.
    n += e.Finish(out.data() + n);
    out.resize(n);
    return out;
  }();
  return stream;
}

void BM_KeyChainCeiling(benchmark::State& state) {
  const std::string& stream = CipherStream();
  for (auto _ : state) bench::DecipherAtTheCeiling(stream, "bob");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_KeyChainCeiling)->Unit(benchmark::kMillisecond);

void BM_DecipherInMemory(benchmark::State& state) {
  const std::string& stream = CipherStream();
  std::vector<char> out(stream.size() + 16);
  for (auto _ : state) {
    mailstore::Decipherer d("bob");
    const std::size_t n = d.Feed(stream.data(), stream.size(), out.data());
    if (n != kMessageBytes) state.SkipWithError("wrong length");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecipherInMemory)->Unit(benchmark::kMillisecond);

void BM_DecipherFile(benchmark::State& state) {
  suite_testing::TestDirs dirs;
  const std::string source = dirs.tmp() + "/m.msg";
  std::string stored;
  for (const char c : CipherStream()) {
    // The stored form has a CR before each LF, even where the LF is a cipher byte: 41 0A 42
    // becomes 41 0D 0A 42.
    if (c == '\n') stored += '\r';
    stored += c;
  }
  suite_testing::WriteFile(source, stored);
  for (auto _ : state) {
    platform::TempFile out;
    if (out.Create(dirs.tmp().c_str(), "b.", ".tmp") != 0 ||
        mailstore::DecipherFile(source.c_str(), out.fd(), "bob", nullptr) != 0) {
      state.SkipWithError("decipher failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CipherStream().size()));
}
BENCHMARK(BM_DecipherFile)->Unit(benchmark::kMillisecond);

// One delivery in-process: user check, spool, link, entry under Q_INI.
// Each iteration's entries are cleared now and then so the list never fills.
void BM_Deliver(benchmark::State& state) {
  suite_testing::TestDirs dirs;
  (void)brellis::PrfWrite("UserList", "UserList", "bob", 0, brellis::kPrfWriteString);
  const std::string input = dirs.tmp() + "/in";
  suite_testing::WriteFile(input, "Subject: bench\n\n" + std::string(2000, 'x') + "\n");
  const int fd = open(input.c_str(), O_RDONLY);
  maildeliver::Options options;
  options.mode = state.range(0) ? maildeliver::Mode::kEncipher : maildeliver::Mode::kPlain;
  options.maildir = dirs.maildir().c_str();
  int n = 0;
  for (auto _ : state) {
    // Every delivery reads the same descriptor, so it is rewound first; otherwise the second would
    // start at the end of the input.
    lseek(fd, 0, SEEK_SET);
    char detail[256];
    if (maildeliver::Deliver("bob", fd, options, nullptr, detail) != 0) state.SkipWithError(detail);
    // Runs after deliveries 500, 1000 and so on, with the clock stopped so that the deletion does
    // not count as delivery time.
    if (++n % 500 == 0) {
      state.PauseTiming();
      (void)brellis::PrfWrite("bob", "MailboxInbound", nullptr, 0, brellis::kPrfDeleteKey);
      state.ResumeTiming();
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Deliver)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
