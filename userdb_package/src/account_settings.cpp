// The setters: password, forwarding and notification. Each REXX function
// hands its work to a store operation that opens user.ini itself under Q_INI
// and writes or removes the keys in a fixed order.
#include <cstring>

#include "frame.h"
#include "platform/datetime.h"

namespace brellis::tozik {
namespace {

template <std::size_t N>
void RemoveKeys(userdb::Access& access, const char* user, const char* const (&keys)[N]) {
  for (const char* key : keys) (void)access.Delete(user, key);
}

constexpr const char* kForwardSettings[] = {userdb::kForwardAddress, userdb::kForwardActivated, userdb::kForwardCopy};
constexpr const char* kNotificationSettings[] = {userdb::kNotificationSubject, userdb::kNotificationActivated};

// UserPassword (the crypt hash, user name as salt), then UserPasswordDate.
int StorePassword(const char* user, const char* password) {
  const Trace trace(8040);
  userdb::Access access(8400, 8401);
  if (!access.locked()) return access.lock_result();
  if (access.ok()) {
    userdb::Transaction transaction(access);
    std::uint8_t now[platform::kDateTimeSize];
    platform::PackDateTime(platform::CurrentDateTime(), now);
    char key[kArgumentSize];
    std::memcpy(key, password, std::strlen(password) + 1);
    const char* hash = brellis::crypt(key, user);
    volatile char* wipe = key;
    for (std::size_t i = 0; i < sizeof key; ++i) wipe[i] = '\0';
    if (hash != nullptr) (void)access.WriteString(user, userdb::kUserPassword, hash);
    (void)access.Write(user, userdb::kUserPasswordDate, now, sizeof now);
    (void)transaction.Commit();
  }
  return 0;
}

// With an address: ForwardAddress, ForwardActivatedDate, ForwardCopy; without
// one they are removed. The statistics are removed in both cases.
int StoreForwarding(const char* user, const char* address, std::int32_t copy) {
  const Trace trace(8041);
  userdb::Access access(8402, 8403);
  if (!access.locked()) return access.lock_result();
  if (access.ok()) {
    userdb::Transaction transaction(access);
    if (address != nullptr) {
      (void)access.WriteString(user, userdb::kForwardAddress, address);
      (void)access.WriteNow(user, userdb::kForwardActivated);
      (void)access.WriteInt32(user, userdb::kForwardCopy, copy);
    } else {
      RemoveKeys(access, user, kForwardSettings);
    }
    RemoveKeys(access, user, userdb::kForwardStatistics);
    (void)transaction.Commit();
  }
  return 0;
}

// With a subject: NotificationSubject, NotificationActivatedDate; without one
// they are removed. The statistics are removed in both cases.
int StoreNotification(const char* user, const char* subject) {
  const Trace trace(8042);
  userdb::Access access(8404, 8405);
  if (!access.locked()) return access.lock_result();
  if (access.ok()) {
    userdb::Transaction transaction(access);
    if (subject != nullptr) {
      (void)access.WriteString(user, userdb::kNotificationSubject, subject);
      (void)access.WriteNow(user, userdb::kNotificationActivated);
    } else {
      RemoveKeys(access, user, kNotificationSettings);
    }
    RemoveKeys(access, user, userdb::kNotificationStatistics);
    (void)transaction.Commit();
  }
  return 0;
}

}  // namespace

// A password that a POP3 login cannot carry is not stored; the reason goes
// to the error file (never the password), as mailuser refuses it too.
ULONG SetPassword(ULONG, PRXSTRING argv, PRXSTRING result) {
  Argument user, password;
  if (user.Take(argv[0]) && password.Take(argv[1]) && UserIniPathFits()) {
    if (const char* why = PasswordRefusal(password.c_str(), std::strlen(password.c_str())); why != nullptr) {
      LogFormatted(kLogToErrFile, kLogSingle, "TozikSetPassword: password for %s not stored: %s", user.c_str(), why);
    } else {
      const Trace site(4106);
      (void)StorePassword(user.c_str(), password.c_str());
    }
  }
  SetEmptyResult(result);
  return kValidCall;
}

ULONG SetForwardAddress(ULONG, PRXSTRING argv, PRXSTRING result) {
  Argument user, address;
  std::int32_t copy = 0;
  if (user.Take(argv[0]) && address.Take(argv[1]) && TakeNumber(argv[2], &copy) && UserIniPathFits()) {
    if (!address.empty()) {
      const Trace site(4108);
      (void)StoreForwarding(user.c_str(), address.c_str(), copy);
    } else {
      const Trace site(4109);
      (void)StoreForwarding(user.c_str(), nullptr, 0);
    }
  }
  SetEmptyResult(result);
  return kValidCall;
}

ULONG SetNotification(ULONG, PRXSTRING argv, PRXSTRING result) {
  Argument user, subject;
  if (user.Take(argv[0]) && subject.Take(argv[1]) && UserIniPathFits()) {
    if (!subject.empty()) {
      const Trace site(4111);
      (void)StoreNotification(user.c_str(), subject.c_str());
    } else {
      const Trace site(4112);
      (void)StoreNotification(user.c_str(), nullptr);
    }
  }
  SetEmptyResult(result);
  return kValidCall;
}

}  // namespace brellis::tozik
