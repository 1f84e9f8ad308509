// What a delivery left for a user, read the way the server reads it: the
// entries of MailboxInbound and the text of each message file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "brellis.h"
#include "mailstore.h"
#include "platform/text_file.h"
#include "suite_testing.h"

namespace delivery_testing {

inline std::vector<mailstore::MaildropEntry> Inbound(const char* user) {
  std::vector<unsigned char> buffer(6000);
  const int n = brellis::PrfRead(user, "MailboxInbound", buffer.data(), static_cast<int>(buffer.size()));
  std::vector<mailstore::MaildropEntry> out;
  for (int i = 0; i + 8 <= n; i += 8) out.push_back(mailstore::UnpackEntry(buffer.data() + i));
  return out;
}

inline std::string FileOf(const std::string& folder, std::uint32_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "/%x.msg", number);
  return folder + name;
}

inline std::string Deciphered(const std::string& path, const char* user) {
  platform::TempFile out;
  if (out.Create("/tmp", "mdt.", "") != 0) return "<no temp>";
  if (mailstore::DecipherFile(path.c_str(), out.fd(), user, nullptr) != 0) return "<failed>";
  return suite_testing::ReadFile(out.path());
}

// The text a client would receive for an entry of user's folder.
inline std::string StoredText(const std::string& folder, const char* user, const mailstore::MaildropEntry& entry) {
  const std::string path = FileOf(folder, entry.number);
  return entry.size >= 0 ? Deciphered(path, user) : suite_testing::ReadFile(path);
}

}  // namespace delivery_testing
