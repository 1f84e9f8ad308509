// The keys that seal TLS session tickets, shared by every process of the
// installation through ETC/vornel-tickets.key (mode 0600, the owner's), so
// that a client's next connection resumes its session whichever process
// serves it, after a restart too. The file holds the key in use and the one
// before it: a key is replaced after kTicketKeyLifetime, and tickets sealed
// with the previous key still open (and are renewed) for one more period.
#pragma once

#include <chrono>
#include <cstddef>

#include "stream.h"

namespace vornel {

inline constexpr std::chrono::seconds kTicketKeyLifetime{12 * 3600};

// Reads the key file of etc_path, or makes it when it is missing, unusable
// or due to be replaced. False, with the reason in message, when neither
// works: tickets are then sealed with a key of this process alone.
[[nodiscard]] bool SetUpTicketKeys(const char* etc_path, char* message, std::size_t size) noexcept;

// Seals and opens context's tickets with the shared keys, once they are set
// up; else leaves the library's own key.
void UseTicketKeys(SSL_CTX* context) noexcept;

}  // namespace vornel
