// The maildrop's upkeep around crashes and maintenance: kelvoran working on
// one user while the site goes on, deletions that a kill cut short, a file
// whose removal fails, entries listed twice, and the temporary files of
// killed processes.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brellis.h"
#include "kelvoran.h"
#include "mailstore.h"
#include "pop3_client.h"
#include "suite_testing.h"

namespace {

using suite_testing::FileExists;
using suite_testing::WriteFile;

constexpr int kWaitMs = 20000;

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names = suite_testing::ListDir(path);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<mailstore::MaildropEntry> ReadList(const std::string& user, const char* key) {
  std::vector<unsigned char> buffer(4096);
  const int n = brellis::PrfRead(user.c_str(), key, buffer.data(), static_cast<int>(buffer.size()));
  std::vector<mailstore::MaildropEntry> out;
  for (int i = 0; i + 8 <= n; i += 8) out.push_back(mailstore::UnpackEntry(buffer.data() + i));
  return out;
}

std::vector<std::uint32_t> Numbers(const std::vector<mailstore::MaildropEntry>& list) {
  std::vector<std::uint32_t> numbers;
  for (const auto& entry : list) numbers.push_back(entry.number);
  return numbers;
}

void WriteList(const std::string& user, const char* key, const std::vector<mailstore::MaildropEntry>& list) {
  std::string bytes;
  for (const auto& entry : list) {
    unsigned char packed[8];
    mailstore::PackEntry(entry, packed);
    bytes.append(reinterpret_cast<const char*>(packed), 8);
  }
  ASSERT_EQ(brellis::PrfWrite(user.c_str(), key, bytes.data(), static_cast<int>(bytes.size()),
                              brellis::kPrfWriteBinary), 0);
}

// A process id that no process has now: a child that has ended.
pid_t GonePid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::string Name(std::uint32_t number) {
  char name[16];
  std::snprintf(name, sizeof name, "%x.msg", static_cast<unsigned>(number));
  return name;
}

class MaildropUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOSTNAME", "testhost", 1);
    for (const char* user : {"anna", "bert", "cleo"}) {
      const auto added = suite_testing::RunProcess({MAILUSER_BINARY, "add", user}, std::string(user) + "pw\n");
      ASSERT_EQ(added.status, 0) << added.err;
      ASSERT_EQ(mkdir(Folder(user).c_str(), 0700), 0);
    }
  }

  std::string Folder(const std::string& user) const { return dirs_.maildir() + "/" + user; }

  // A plain message file of user, listed in Mailbox by the caller.
  mailstore::MaildropEntry Message(const std::string& user, std::uint32_t number) {
    const std::string text = "Subject: " + Name(number) + "\r\n\r\nbody\r\n";
    WriteFile(Folder(user) + "/" + Name(number), text);
    return {number, -static_cast<std::int32_t>(text.size())};
  }

  void StartServer() { ASSERT_TRUE(server_.Start({}, {}, kWaitMs)); }

  // Logs in; the UIDL listing's file names, or the refusal as the only item.
  std::vector<std::string> Login(pop3test::Pop3Client& client, const std::string& user) {
    EXPECT_TRUE(client.Connect(server_.port(), kWaitMs));
    EXPECT_EQ(client.ReadLine(kWaitMs).rfind("+OK", 0), 0u);
    EXPECT_EQ(client.Command("USER " + user, kWaitMs).rfind("+OK", 0), 0u);
    const std::string pass = client.Command("PASS " + user + "pw", kWaitMs);
    if (pass.rfind("+OK", 0) != 0) return {pass};
    EXPECT_EQ(client.Command("UIDL", kWaitMs), "+OK unique-id listing follows");
    std::vector<std::string> files;
    for (const std::string& line : client.ReadMultiLine(kWaitMs)) files.push_back(line.substr(line.find(' ') + 1));
    return files;
  }

  std::vector<std::string> LoginAndQuit(const std::string& user) {
    pop3test::Pop3Client client;
    const auto files = Login(client, user);
    if (!files.empty() && files[0].rfind("-ERR", 0) == 0) return files;
    EXPECT_NE(client.Command("QUIT", kWaitMs).find(" shutdown."), std::string::npos);
    return files;
  }

  int Deliver(const std::string& user, const std::string& text) {
    // A short wait for Q_INI: a held Q_INI fails the delivery at once.
    return suite_testing::RunProcess({MAILDELIVER_BINARY, "--plain", "--lock-timeout", "2000", user}, text).status;
  }

  suite_testing::TestDirs dirs_;
  pop3test::ServerProcess server_;
};

// While kelvoran works on anna (files converted, lists not yet stored),
// other users log in and receive mail, anna receives mail, and a session of
// anna is refused; cleo's open session makes kelvoran skip cleo. Afterwards
// anna's Mailbox holds every message once.
TEST_F(MaildropUpkeepTest, KelvoranWorksBesideTheSite) {
  const auto seen = Message("anna", 0x10000001);
  WriteList("anna", "Mailbox", {seen});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  pop3test::Pop3Client cleo;
  ASSERT_EQ(Login(cleo, "cleo"), std::vector<std::string>{});

  bool hooked = false;
  kelvoran::Hooks hooks;
  hooks.before_store = [&](const std::string& user) {
    if (user != "anna") return;
    hooked = true;
    EXPECT_EQ(Deliver("anna", "Subject: meanwhile\r\n\r\nx\r\n"), 0);
    EXPECT_EQ(Deliver("bert", "Subject: for bert\r\n\r\ny\r\n"), 0);
    EXPECT_EQ(LoginAndQuit("bert").size(), 1u);
    EXPECT_EQ(LoginAndQuit("anna"), std::vector<std::string>{"-ERR mailbox already locked"});
    // A delivery whose file the rescan saw appends its entry only now.
    auto inbound = ReadList("anna", "MailboxInbound");
    inbound.push_back(seen);
    WriteList("anna", "MailboxInbound", inbound);
  };
  testing::internal::CaptureStdout();
  const int status = kelvoran::Run(hooks);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(hooked);
  EXPECT_EQ(status, 75) << out;
  EXPECT_NE(out.find("Processing User anna                          : 001 Mails found.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Processing User cleo                          : mailbox locked - skipped.\n"),
            std::string::npos) << out;

  const auto mailbox = Numbers(ReadList("anna", "Mailbox"));
  ASSERT_EQ(mailbox.size(), 2u);
  EXPECT_EQ(mailbox[0], seen.number);
  EXPECT_NE(mailbox[1], seen.number);
  EXPECT_TRUE(ReadList("anna", "MailboxInbound").empty());
  EXPECT_NE(cleo.Command("QUIT", kWaitMs).find(" shutdown."), std::string::npos);
  EXPECT_EQ(LoginAndQuit("anna").size(), 2u);
}

// A kill between the commit and the removal of the files leaves the deleted
// messages in MailboxDeleting: the next access, a login or kelvoran,
// removes their files and never lists them.
TEST_F(MaildropUpkeepTest, PendingDeletionsAreFinishedAtTheNextAccess) {
  for (const bool by_kelvoran : {false, true}) {
    SCOPED_TRACE(by_kelvoran ? "kelvoran" : "login");
    const auto kept = Message("anna", 0x10000001);
    const auto deleted = Message("anna", 0x10000002);
    // The file left beside the list that kelvoran rebuilds from disk.
    WriteList("anna", "Mailbox", {kept});
    WriteList("anna", "MailboxDeleting", {deleted});
    if (by_kelvoran) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(kelvoran::Run(), 0);
      (void)testing::internal::GetCapturedStdout();
      EXPECT_EQ(Numbers(ReadList("anna", "Mailbox")), std::vector<std::uint32_t>{kept.number});
    } else {
      ASSERT_NO_FATAL_FAILURE(StartServer());
      EXPECT_EQ(LoginAndQuit("anna"), std::vector<std::string>{Name(kept.number)});
      server_.Stop();
    }
    EXPECT_FALSE(FileExists(Folder("anna") + "/" + Name(deleted.number)));
    EXPECT_TRUE(ReadList("anna", "MailboxDeleting").empty());
  }
}

// A file that cannot be removed (here a directory under the message's name)
// is logged and stays pending, listed nowhere; the other deletion completes.
TEST_F(MaildropUpkeepTest, FailedRemovalIsLoggedAndStaysPending) {
  const auto kept = Message("anna", 0x10000001);
  const auto removable = Message("anna", 0x10000002);
  const std::uint32_t stuck = 0x10000003;
  ASSERT_EQ(mkdir((Folder("anna") + "/" + Name(stuck)).c_str(), 0700), 0);
  WriteList("anna", "Mailbox", {kept, removable, {stuck, -10}});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  {
    pop3test::Pop3Client client;
    ASSERT_EQ(Login(client, "anna").size(), 3u);
    EXPECT_EQ(client.Command("DELE 2", kWaitMs).rfind("+OK", 0), 0u);
    EXPECT_EQ(client.Command("DELE 3", kWaitMs).rfind("+OK", 0), 0u);
    EXPECT_NE(client.Command("QUIT", kWaitMs).find(" shutdown."), std::string::npos);
  }
  // The reply came after the commit and the removals.
  EXPECT_FALSE(FileExists(Folder("anna") + "/" + Name(removable.number)));
  EXPECT_EQ(Numbers(ReadList("anna", "MailboxDeleting")), std::vector<std::uint32_t>{stuck});
  EXPECT_EQ(Numbers(ReadList("anna", "Mailbox")), std::vector<std::uint32_t>{kept.number});
  const std::string errors = suite_testing::ReadFile(dirs_.etc() + "/Vornel.err");
  EXPECT_NE(errors.find("cannot delete " + Folder("anna") + "/" + Name(stuck)), std::string::npos) << errors;
  EXPECT_EQ(LoginAndQuit("anna"), std::vector<std::string>{Name(kept.number)});
  EXPECT_EQ(Numbers(ReadList("anna", "MailboxDeleting")), std::vector<std::uint32_t>{stuck});
}

// Mailbox and MailboxInbound naming one file twice (a failed update at
// login followed by a commit) list it once, and the lists are stored so;
// so does Mailbox alone naming one twice.
TEST_F(MaildropUpkeepTest, RepeatedEntriesAreListedOnce) {
  const auto a = Message("anna", 0x10000001);
  const auto b = Message("anna", 0x10000002);
  WriteList("anna", "Mailbox", {a, b, a});
  WriteList("anna", "MailboxInbound", {b});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(LoginAndQuit("anna"), (std::vector<std::string>{Name(a.number), Name(b.number)}));
  EXPECT_EQ(Numbers(ReadList("anna", "Mailbox")), (std::vector<std::uint32_t>{a.number, b.number}));
  EXPECT_TRUE(ReadList("anna", "MailboxInbound").empty());

  WriteList("anna", "Mailbox", {b, a, b});
  EXPECT_EQ(LoginAndQuit("anna"), (std::vector<std::string>{Name(b.number), Name(a.number)}));
  EXPECT_EQ(Numbers(ReadList("anna", "Mailbox")), (std::vector<std::uint32_t>{b.number, a.number}));
}

// Temporary files whose maker is gone go at the server's start (TMP) and at
// the owner's next login (the folder); so does a message file that a killed
// delivery named but never listed. Files of a living process stay, and so
// do recent files of another host sharing the folder, whose processes this
// host cannot see.
// A delivery that listed its message and ended before giving up the
// message's temporary name leaves both names; kelvoran then must not take
// the message for one never listed, even when the entry arrived after it
// had begun on the user.
TEST_F(MaildropUpkeepTest, KelvoranKeepsAMessageListedWhileItLooks) {
  const std::string folder = Folder("anna");
  const auto message = Message("anna", 0x20000001);
  ASSERT_EQ(link((folder + "/" + Name(message.number)).c_str(),
                 (folder + "/.deliver." + std::to_string(GonePid()) + ".aaaaaa.tmp").c_str()),
            0);
  kelvoran::Hooks hooks;
  hooks.between_looks = [&](const std::string& user) {
    if (user == "anna") WriteList("anna", "MailboxInbound", {message});
  };
  EXPECT_EQ(kelvoran::Run(hooks), 0);
  EXPECT_TRUE(FileExists(folder + "/" + Name(message.number)));
  EXPECT_EQ(Numbers(ReadList("anna", "Mailbox")), std::vector<std::uint32_t>{message.number});
}

TEST_F(MaildropUpkeepTest, StaleTemporaryFilesAreRemoved) {
  const std::string folder = Folder("anna");
  char prefix[40];
  mailstore::TemporaryPrefix(mailstore::kStoreTag, prefix);
  const std::string here = std::string(std::strchr(prefix, '@')).substr(0, 9);  // "@<host>"
  const std::string gone = std::to_string(GonePid());
  const std::string alive = std::to_string(getpid());
  const std::string other_host = here == "@00000000" ? "@00000001" : "@00000000";
  const auto listed = Message("anna", 0x10000001);
  const auto orphan = Message("anna", 0x10000002);
  WriteList("anna", "Mailbox", {listed});
  // A delivery keeps its temporary name until the entry is stored.
  ASSERT_EQ(link((folder + "/" + Name(orphan.number)).c_str(), (folder + "/.deliver." + gone + ".aaaaaa.tmp").c_str()), 0);
  ASSERT_EQ(link((folder + "/" + Name(listed.number)).c_str(), (folder + "/.deliver." + gone + ".bbbbbb.tmp").c_str()), 0);
  WriteFile(folder + "/.store." + gone + ".cccccc.new", "x");
  WriteFile(folder + "/.store." + gone + here + ".gggggg.new", "x");
  WriteFile(folder + "/.store." + gone + other_host + ".hhhhhh.new", "x");
  WriteFile(folder + "/.deliver." + alive + ".dddddd.tmp", "x");
  WriteFile(dirs_.tmp() + "/kelvoran." + gone + ".10000001.msg.eeeeee", "x");
  WriteFile(dirs_.tmp() + "/kelvoran." + alive + ".10000001.msg.ffffff", "x");
  // The spool of an LMTP delivery in the older form without a process id:
  // it goes once a day old.
  WriteFile(dirs_.tmp() + "/.lmtp." + gone + here + ".iiiiii.tmp", "x");
  WriteFile(dirs_.tmp() + "/.lmtp." + alive + here + ".jjjjjj.tmp", "x");
  WriteFile(dirs_.tmp() + "/.lmtp.kkkkkk.tmp", "x");
  WriteFile(dirs_.tmp() + "/.lmtp.llllll.tmp", "x");
  const timeval two_days_ago[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(utimes((dirs_.tmp() + "/.lmtp.kkkkkk.tmp").c_str(), two_days_ago), 0);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::vector<std::string> tmp_left = ListDir(dirs_.tmp());
  std::sort(tmp_left.begin(), tmp_left.end());
  EXPECT_EQ(tmp_left, (std::vector<std::string>{".lmtp." + alive + here + ".jjjjjj.tmp",
                                                            ".lmtp.llllll.tmp",
                                                            "kelvoran." + alive + ".10000001.msg.ffffff"}));
  EXPECT_EQ(LoginAndQuit("anna"), std::vector<std::string>{Name(listed.number)});
  EXPECT_EQ(ListDir(folder), (std::vector<std::string>{".deliver." + alive + ".dddddd.tmp",
                                                       ".store." + gone + other_host + ".hhhhhh.new",
                                                       Name(listed.number)}));
}

}  // namespace
