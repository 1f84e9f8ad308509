// FNV-1a, the one hash of the suite. Lock file places, the database's
// advisory-lock keys and the host tag in temporary file names are stored
// forms built from it: its constants and byte order never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

inline constexpr std::uint32_t kFnv32Basis = 2166136261u;
inline constexpr std::uint32_t kFnv32Prime = 16777619u;
inline constexpr std::uint64_t kFnv64Basis = 14695981039346656037ull;
inline constexpr std::uint64_t kFnv64Prime = 1099511628211ull;

// The hash of bytes continued from state: a text given in pieces hashes as
// the pieces joined when each piece continues from the one before.
[[nodiscard]] constexpr std::uint32_t Fnv1a32(std::string_view bytes, std::uint32_t state = kFnv32Basis) noexcept {
  for (const char c : bytes) state = (state ^ static_cast<unsigned char>(c)) * kFnv32Prime;
  return state;
}
[[nodiscard]] constexpr std::uint64_t Fnv1a64(std::string_view bytes, std::uint64_t state = kFnv64Basis) noexcept {
  for (const char c : bytes) state = (state ^ static_cast<unsigned char>(c)) * kFnv64Prime;
  return state;
}

}  // namespace platform
