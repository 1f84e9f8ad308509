// The mail folder of a renamed account, and the journal of a rename. A
// message enciphered under the old name's key is deciphered and enciphered
// again under the new name's; any other message is linked, so that until
// the rename is finished both folders hold every message. The journal
// (two names on one line in ETC) says that a rename was begun: the next run
// of the tool finishes it when the user list names the new account, and
// undoes it otherwise.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace mailuser {

// Fills staging (made, mode 0700) with the messages ("%x.msg") of folder
// from under new_user's key. Files listed enciphered (numbers in
// enciphered) are enciphered again; listed plain ones (in plain) are
// linked; an unlisted one is enciphered again when it is in the marked or
// the unmarked enciphered form, else linked. Plain text passes through a
// temporary file in tmp. "" when done, else what failed.
std::string StageFolder(const std::string& from, const std::string& staging, const std::string& tmp,
                        const char* old_user, const char* new_user, const std::set<std::uint32_t>& enciphered,
                        const std::set<std::uint32_t>& plain);

// The journal: written and flushed before anything moves; "" or what failed.
std::string WriteJournal(const std::string& path, const std::string& old_name, const std::string& new_name);
// False when there is none (or it cannot be read whole).
bool ReadJournal(const std::string& path, std::string* old_name, std::string* new_name);

}  // namespace mailuser
