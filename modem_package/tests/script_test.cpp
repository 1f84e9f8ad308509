// Real scripts run by the interpreter against a pseudo-terminal pair: the
// script opens the slave side by its path, the test plays the modem on the
// master side. Scripts write markers "<n>" through the port so that the
// modem answers each step only once the script has reached it.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "suite_testing.h"

namespace {

// Loads the package, runs the body, and offers Try(expression), which gives
// the expression's value or "E" and the error number of an incorrect call.
const char* const kPrelude = R"(parse arg port
call RxFuncAdd 'SorbeckLoadFuncs', 'SORBECK', 'SorbeckLoadFuncs'
call SorbeckLoadFuncs
)";
// The exit keeps the script from running on into Try. Try has no PROCEDURE, so the interpreted
// expression sees the script's own variables, such as h and port. A syntax error jumps to
// TryFailed at the same call level, so its return still answers Try's caller: error 40 gives
// "E40".
const char* const kEpilogue = R"(
exit 0
Try:
  signal on syntax name TryFailed
  interpret 'tried =' arg(1)
  return tried
TryFailed:
  return 'E'rc
)";

// Each test calls Start once, then alternates Expect and Send in the order of the script's
// markers, and ends with Finish before it looks at the output. The interpreter runs on its own
// thread, so that the test thread is free to play the modem meanwhile.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    // The slave side cannot be opened until the master has been unlocked.
    ASSERT_EQ(unlockpt(master_), 0);
    // ptsname may return static storage, so the path is copied.
    slave_path_ = ptsname(master_);
    // The test keeps the slave open and raw, so that what the modem sends
    // before the script opens the port is queued untouched.
    slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    // Without raw mode the terminal would echo the modem's bytes back to the master, where Expect
    // would take them for script output, and would turn a received "\r" into "\n".
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
  }
  void TearDown() override {
    // A failed assertion can leave a test before Finish. Destroying a joinable thread ends the
    // process, and the thread still uses members of this object.
    if (runner_.joinable()) runner_.join();
    // TearDown also runs after a failed SetUp, when either descriptor may still be -1.
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  // Starts the interpreter on the script in the background.
  void Start(const std::string& body) {
    const std::string path = dirs_.tmp() + "/modem.rexx";
    suite_testing::WriteFile(path, std::string(kPrelude) + body + kEpilogue);
    std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + SORBECK_LIBRARY_DIR + ":" +
                                    SORBECK_BRELLIS_DIR};
    if (std::string(SUITE_PRELOAD).size() != 0) {
      env.push_back(std::string("LD_PRELOAD=") + SUITE_PRELOAD);
    }
    // path and env are copied because Start returns while the thread is running. The slave path
    // becomes the script's argument, which the prelude parses into port.
    runner_ = std::thread([this, path, env] {
      result_ = suite_testing::RunProcess({SORBECK_REGINA, path, slave_path_}, "", env, 30000);
    });
  }
  suite_testing::ProcessResult Finish() {
    // The join is what makes result_ readable here, since the runner thread writes it. A second
    // Finish would throw, as the thread is no longer joinable.
    runner_.join();
    return result_;
  }

  // Reads from the port until the marker arrives (bounded) and returns what
  // came before it.
  std::string Expect(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The buffer is searched before any read, because an earlier read may already have brought
    // this marker.
    while (received_.find(marker) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      // The short wait lets the loop look at the deadline again even when nothing arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t at = received_.find(marker);
    if (at == std::string::npos) {
      // This failure does not stop the test; received_ keeps its bytes, so a later Expect still
      // searches them.
      ADD_FAILURE() << "marker " << marker << " never came; got \"" << received_ << "\"";
      return received_;
    }
    std::string before = received_.substr(0, at);
    // Only the text up to and including the marker is dropped; what follows belongs to the next
    // Expect. With "7<4>" queued, Expect("<4>") returns "7" and leaves nothing.
    received_.erase(0, at + marker.size());
    return before;
  }
  void Send(const std::string& bytes) {
    // A failed assertion leaves only Send, and the test goes on. A partial write counts as a
    // failure too.
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  suite_testing::TestDirs dirs_;
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  // Bytes read from the master that no Expect has consumed yet.
  std::string received_;
  std::thread runner_;
  // Written by the runner thread; valid only after the join.
  suite_testing::ProcessResult result_;
};

TEST_F(ScriptTest, OpenAndCloseWithBadAndClosedHandles) {
  Start(R"rexx(
say 'load' SorbeckLoadFuncs() Try("SorbeckLoadFuncs(1)")
say 'noname' Try("SorbeckOpenPort('', 'H')") Try("SorbeckOpenPort(, 'H')")
say 'missing' SorbeckOpenPort(port'-none', 'H')
say 'unassigned' SorbeckOpenPort(port, 'NEWH') symbol('NEWH')
h = ''
say 'open' SorbeckOpenPort(port, 'H') datatype(h, 'W')
say 'close' Try("SorbeckClosePort('12x')") SorbeckClosePort(h)
say 'again' SorbeckClosePort(h)
say 'registered' rxfuncquery('SorbeckClosePort') rxfuncquery('SorbeckDetectCarrier')
say 'drop' SorbeckDropFuncs() rxfuncquery('SorbeckClosePort') rxfuncquery('SorbeckLoadFuncs')
)rexx");
  const auto r = Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  // SAY evaluates its whole expression first, so a failure message printed by the call comes
  // before the line's own label and, having no newline at its end, shares its line. A name without
  // a value gives 87 and stays unassigned ("LIT"), which is why the scripts assign h beforehand.
  // rxfuncquery gives 0 for a registered function and 1 after the drop.
  EXPECT_EQ(r.out,
            "load 0 E40\n"
            "noname E40 E40\n"
            "\nDosOpen() failed with RC=110.missing 110\n"
            "unassigned 87 LIT\n"
            "open 0 1\n"
            "close E40 0\n"
            "\nDosClose() failed with RC=6.again 6\n"
            "registered 0 0\n"
            "drop 0 1 1\n");
}

TEST_F(ScriptTest, WriteSendsDataByItsLength) {
  Start(R"rexx(
h = ''; call SorbeckOpenPort port, 'H'
n = 'x'
say 'ten' SorbeckWrite(h, '0123456789', 'N') n
n = 'x'
say 'empty' SorbeckWrite(h, '', 'N') n
say 'omitted' Try("SorbeckWrite(h, , 'N')")
say 'zero' SorbeckWrite(h, 'a'x2c('00')'b', 'N') n
say 'unassigned' SorbeckWrite(h, 'cd', 'FRESH') symbol('FRESH')
call SorbeckWrite h, '<end>', 'N'
call SorbeckClosePort h
)rexx");
  // The explicit length keeps the NUL from ending the string: 10 digits, 3 bytes of "a\0b" and 2
  // of "cd" make 15. The "cd" is expected although that call returns 87: the data goes out before
  // the result variable is refused.
  EXPECT_EQ(Expect("<end>"), std::string("0123456789a\0bcd", 15));
  const auto r = Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ten 0 0\n"
            "empty 0 0\n"
            "omitted E40\n"
            "zero 0 0\n"
            "unassigned 87 LIT\n");
}

TEST_F(ScriptTest, ReadCharEchoesDropsAndTimesOut) {
  // A read time-out of 3 s while the modem answers, 0.21 s for "nothing".
  Start(R"rexx(
h = ''; call SorbeckOpenPort port, 'H'
call SorbeckSetDcbParm h, '', 300, '', '', '', '', '', '', ''
c = 'x'
call SorbeckWrite h, '<1>', 'N'
say 'hidden' SorbeckReadChar(h, -1, 'C') c
call SorbeckWrite h, '<2>', 'N'
say 'silent' SorbeckReadChar(h, 0, 'C') c
call SorbeckWrite h, '<3>', 'N'
say 'dropped' SorbeckReadChar(h, 1, 'C') c
call SorbeckWrite h, '<4>', 'N'
say 'return' SorbeckReadChar(h, 1, 'C') c2x(c)
call SorbeckWrite h, '<5>', 'N'
call SorbeckSetDcbParm h, '', 20, '', '', '', '', '', '', ''
say 'nothing' SorbeckReadChar(h, 1, 'C') length(c)
say 'mode2' Try("SorbeckReadChar(h, 2, 'C')")
say 'unassigned' SorbeckReadChar(h, 0, 'NEWC') symbol('NEWC')
call SorbeckWrite h, '<end>', 'N'
call SorbeckClosePort h
)rexx");
  EXPECT_EQ(Expect("<1>"), "");
  Send("a");
  // Mode -1 echoes "*" in place of the character, mode 0 echoes nothing, and mode 1 echoes the
  // character itself, as "7" below.
  EXPECT_EQ(Expect("<2>"), "*");
  Send("b");
  EXPECT_EQ(Expect("<3>"), "");
  // The literal is split because "\07" would be one octal escape. The five bytes are space, comma,
  // newline, NUL and "7"; the first four are skipped without an echo, and the call returns "7".
  Send(std::string(" ,\n\0" "7", 5));
  EXPECT_EQ(Expect("<4>"), "7");
  Send("\r");
  EXPECT_EQ(Expect("<5>"), "");
  // Neither the timed-out read nor the two refused calls may echo anything.
  EXPECT_EQ(Expect("<end>"), "");
  const auto r = Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "hidden 0 a\n"
            "silent -1 b\n"
            "dropped 0 7\n"
            "return -1 0D\n"
            "nothing -2 0\n"
            "mode2 E40\n"
            "unassigned 87 LIT\n");
}

TEST_F(ScriptTest, ReadCollectsCountsAndLines) {
  // The driver's read time-out is 0.11 s; the calls' own time-outs are longer.
  Start(R"rexx(
h = ''; call SorbeckOpenPort port, 'H'
call SorbeckSetDcbParm h, '', 10, '', '', '', '', '', '', ''
cnt = ''; size = ''; v = ''
say 'idle' SorbeckGetRxCount(h, 'CNT', 'SIZE') cnt size
call SorbeckWrite h, '<1>', 'N'
call time 'R'
r = SorbeckRead(h, 5, 1000, 'V'); e = time('E')
say 'short' r v (e >= 0.9 & e < 5)
call SorbeckWrite h, '<2>', 'N'
say 'line' SorbeckRead(h, 0, 5000, 'V') c2x(v)
say 'queued' SorbeckGetRxCount(h, 'CNT', 'SIZE') cnt size
say 'flush' SorbeckFlushInput(h) SorbeckGetRxCount(h, 'CNT', 'SIZE') cnt
call SorbeckWrite h, '<3>', 'N'
say 'cap' SorbeckRead(h, 0, 5000, 'V') length(v) verify(v, 'x')
call SorbeckFlushInput h
call SorbeckWrite h, '<4>', 'N'
say 'zero' SorbeckRead(h, 3, 500, 'V') v
call SorbeckWrite h, '<5>', 'N'
say 'patient' SorbeckRead(h, 5, -1, 'V') v
say 'count' Try("SorbeckRead(h, 256, 0, 'V')") SorbeckRead(h, 255, 0, 'V') length(v)
say 'unassigned' SorbeckRead(h, 1, 10, 'NEWV') symbol('NEWV')
call SorbeckClosePort h
say 'closed' SorbeckRead(h, 1, 10, 'V')
)rexx");
  Expect("<1>");
  // Three of the five bytes asked for: the call must wait out its own 1000 ms, not just the
  // driver's 0.11 s, and then return -1 with "abc". The script's check of e >= 0.9 proves the
  // wait.
  Send("abc");
  Expect("<2>");
  // A count of 0 reads through the newline, so "world" stays queued and the next count is 5, until
  // the flush makes it 0.
  Send("hello\nworld");
  Expect("<3>");
  // With no newline the read stops at 255 bytes; the script flushes the input afterwards so that
  // the rest cannot reach the next step.
  Send(std::string(300, 'x'));
  Expect("<4>");
  // The value ends before the NUL, and the "B" shows up neither here nor in the next read.
  Send(std::string("A\0B", 3));
  Expect("<5>");
  Send("12");
  // The pause outlasts the driver's time-out several times over, so a read without a limit of its
  // own (-1) must carry on and join "12" and "345".
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Send("345");
  const auto r = Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "idle 0 0 4096\n"
            "short -1 abc 1\n"
            "line 0 68656C6C6F0A\n"
            "queued 0 5 4096\n"
            "flush 0 0 0\n"
            "cap 0 255 0\n"
            "zero -1 A\n"
            "patient 0 12345\n"
            "count E40 -1 0\n"
            "unassigned 87 LIT\n"
            "\nDosRead() failed with RC=6.closed 6\n");
}

TEST_F(ScriptTest, DeviceControlBlockRoundTrip) {
  Start(R"rexx(
h = ''; call SorbeckOpenPort port, 'H'
/* Compound variables with only the stem's default are set like any other. */
d. = ''
say 'initial' SorbeckGetDcbParm(h, 'D.1', 'D.2', 'D.3', 'D.4', 'D.5', 'D.6', 'D.7', 'D.8', 'D.9'),
  d.1 d.2 d.3 d.4 d.5 d.6 d.7 d.8 d.9
say 'set' SorbeckSetDcbParm(h, 100, '', '00010000', '10000011', '10', 'ff', '2a', 11, '')
call SorbeckGetDcbParm h, 'D.1', 'D.2', 'D.3', 'D.4', 'D.5', 'D.6', 'D.7', 'D.8', 'D.9'
say 'after' d.1 d.2 d.3 d.4 d.5 d.6 d.7 d.8 d.9
say 'invalid' Try("SorbeckSetDcbParm(h, 65536, '', '', '', '', '', '', '', '')"),
  Try("SorbeckSetDcbParm(h, '', '', 2, '', '', '', '', '', '')"),
  Try("SorbeckSetDcbParm(h, '', '', '0A', '', '', '', '', '', '')"),
  Try("SorbeckSetDcbParm(h, '', '', '', '', '', '', '', '')"),
  Try("SorbeckSetDcbParm(h, '', '', '', '', '', '', '', '', '100')")
say 'reported' d.3 SorbeckSetDcbParm(h, '', '', d.3, '', '', '', '', '', '')
call SorbeckGetDcbParm h, 'D.1', 'D.2', 'D.3', 'D.4', 'D.5', 'D.6', 'D.7', 'D.8', 'D.9'
say 'unchanged' d.1 d.2 d.3 d.4 d.5 d.6 d.7 d.8 d.9
a = 'x'; b = 'x'; c = 'x'; d = 'x'; e = 'x'; f = 'x'; g = 'x'; i = 'x'
say 'unassigned' SorbeckGetDcbParm(h, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'I', 'NEWX'),
  a b symbol('NEWX')
say 'eight' Try("SorbeckGetDcbParm(h, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'I')")
)rexx");
  const auto r = Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  // The third to fifth fields are set in binary digits but reported in hexadecimal: '00010000'
  // comes back as 10 and '10000011' as 83. Passing the reported 10 back therefore sets binary 10,
  // shown as 02. An empty argument keeps its field, as 6000 and 13 show, and the refused calls
  // change nothing. One unassigned name makes the whole query fail before any variable is set, so
  // a and b are still x.
  EXPECT_EQ(r.out,
            "initial 0 6000 6000 01 40 02 00 00 11 13\n"
            "set 0\n"
            "after 100 6000 10 83 02 FF 2A 11 13\n"
            "invalid E40 E40 E40 E40 E40\n"
            "reported 10 0\n"
            "unchanged 100 6000 02 83 02 FF 2A 11 13\n"
            "unassigned 87 x x LIT\n"
            "eight E40\n");
  // The flow fields reached the terminal: RTS input handshaking and XON/XOFF
  // both ways.
  termios t{};
  // The settings belong to the terminal, not to a descriptor, and the test's open slave keeps them
  // alive after the script has ended.
  ASSERT_EQ(tcgetattr(slave_, &t), 0);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(t.c_iflag & IXON, 0u);
  EXPECT_NE(t.c_iflag & IXOFF, 0u);
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);
}

}  // namespace
