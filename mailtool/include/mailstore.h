// The message files of the mail store: the cipher stream, its two stored
// forms (unmarked: the stream alone; marked: two header lines, the first
// beginning with "CRYPT", then the stream), the 8-byte list entry, and the
// three file operations of the maintenance tool. The POP3 server deciphers
// in memory with Decipherer.
//
// Cipher stream: DES block by block; block i under key Ki, K0 the first
// eight bytes of the user name filled up with blanks, K(i+1) taken from the
// plain text of block i. The last block holds the final length mod 8 bytes
// and NUL padding, so the stream has length div 8 + 1 blocks. Every file is
// stored as text: CR LF on disk, LF in the stream's plain text, and each
// 0x0A of the cipher bytes stored as 0x0D 0x0A.
//
// Results are 0 or the codes of platform/errors.h unless stated otherwise;
// nothing is thrown. The DES key state is per thread: use one KeyChain at a
// time per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/text_file.h"

namespace mailstore {

inline constexpr std::size_t kBlockSize = 8;
// Header lines of the marked form, and the first line that DecipherMessage
// examines, are read with this limit.
inline constexpr std::size_t kHeaderLineMax = 254;

// ---------------------------------------------------------------------------
// Cores over bytes.

// The first eight bytes of the key text: the user name, blank-filled.
void KeyText(const char* user, char (&key)[kBlockSize]) noexcept;

// The key chain of one message.
class KeyChain {
 public:
  explicit KeyChain(const char* user) noexcept;
  // Enciphers one plain block in place (the bytes of the text followed by
  // NULs) and moves to the key of the next block.
  void EncipherBlock(char (&block)[kBlockSize]) noexcept;
  // Deciphers one cipher block in place and moves to the next key. Returns
  // how many leading plain bytes belong to the text: 8 while the text goes
  // on; fewer (0 to 7) for the block that ends it, NUL padding dropped.
  int DecipherBlock(char (&block)[kBlockSize]) noexcept;

 private:
  void Apply(const char (&in)[kBlockSize], char (&out)[kBlockSize], int flag) noexcept;
  void Advance(const char (&plain)[kBlockSize]) noexcept;
  // The current key unpacked, 64 elements of value 0 or 1.
  char key_[64];
};

// Plain text in, cipher stream out.
class Encipherer {
 public:
  explicit Encipherer(const char* user) noexcept : chain_(user) {}
  // Takes n bytes of plain text; writes the whole cipher blocks now due into
  // out (room for n + 8 bytes); returns the number written.
  std::size_t Feed(const char* in, std::size_t n, char* out) noexcept;
  // End of the text: writes the final block (8 bytes) into out.
  std::size_t Finish(char* out) noexcept;
  // Size of the text that deciphering the stream gives back, stored with
  // CR LF line ends: the size a message list entry carries. Equals the text
  // with each LF counted twice unless the text holds NUL bytes, which the
  // stream cannot carry. Valid after Finish.
  std::uint64_t deciphered_size() const noexcept { return deciphered_; }

 private:
  void Block(char* out) noexcept;
  KeyChain chain_;
  char block_[kBlockSize] = {};
  std::size_t fill_ = 0;
  bool ended_ = false;  // a block ending the text was enciphered
  std::uint64_t deciphered_ = 0;
};

// Cipher stream in, plain text out. Stops at the block that ends the text;
// bytes after it, and a last piece shorter than a block, are ignored.
class Decipherer {
 public:
  explicit Decipherer(const char* user) noexcept : chain_(user) {}
  // Takes n cipher bytes; writes plain text into out (room for n + 8 bytes);
  // returns the number written.
  std::size_t Feed(const char* in, std::size_t n, char* out) noexcept;
  bool done() const noexcept { return done_; }
  std::uint64_t blocks() const noexcept { return blocks_; }

 private:
  KeyChain chain_;
  char block_[kBlockSize] = {};
  std::size_t fill_ = 0;
  bool done_ = false;
  std::uint64_t blocks_ = 0;
};

// First-line tests. line holds length bytes (a NUL is a character too).
// Marked form: the line begins with the five characters "CRYPT".
[[nodiscard]] bool IsMarkedHeader(const char* line, std::size_t length) noexcept;
// Printable: 0x20 to 0x7E.
[[nodiscard]] constexpr bool IsPrintable(unsigned char c) noexcept { return c >= 0x20 && c <= 0x7E; }
// True when the first line marks an unmarked enciphered file: an unprintable
// character stands before the last character of the line.
[[nodiscard]] bool LooksEnciphered(const char* line, std::size_t length) noexcept;

// MaildropEntry: file number (unsigned 32-bit) and size (signed 32-bit;
// 0 or more: enciphered, deciphered size; negative: plain, minus the file
// size), both little-endian.
struct MaildropEntry {
  std::uint32_t number;
  std::int32_t size;
};
inline constexpr std::size_t kEntrySize = 8;
static_assert(sizeof(MaildropEntry) == kEntrySize);
void PackEntry(const MaildropEntry& entry, unsigned char (&out)[kEntrySize]) noexcept;
[[nodiscard]] MaildropEntry UnpackEntry(const unsigned char* in) noexcept;

// File number of a message file name: the first eight characters as four
// pairs of hexadecimal digits (either case), first pair most significant.
// A name whose part before ".msg" is one to seven hexadecimal digits (the
// "%x.msg" form of a smaller number) gives that number. Returns false for
// any other name.
[[nodiscard]] bool FileNumberOfName(const char* name, std::uint32_t* number) noexcept;

// ---------------------------------------------------------------------------
// Streams and files.

// Enciphers source to its end into target; *deciphered_size (may be null)
// gets the entry size of the result. 0 or the first read/write error.
[[nodiscard]] int EncipherStream(platform::TextReader& source, platform::TextWriter& target,
                                 const char* user, std::uint64_t* deciphered_size) noexcept;
// Deciphers the stream from the source's position into target (flushed, not
// closed). *text_bytes (may be null) gets the bytes of plain text written
// (before LF became CR LF). 0 or the first read/write error.
[[nodiscard]] int DecipherStream(platform::TextReader& source, platform::TextWriter& target,
                                 const char* user, std::uint64_t* text_bytes) noexcept;
// Deciphers the unmarked message file source into the open file target_fd
// (empty, positioned at its start), stored as text; the descriptor stays
// open, positioned at the end. 0, or the error of opening or reading source
// or of writing the target.
[[nodiscard]] int DecipherFile(const char* source, int target_fd, const char* user,
                               std::uint64_t* text_bytes) noexcept;

// 1 when source is in the marked form and at least one block was deciphered
// into target (created or emptied, mode 0600 when new); else 0 and target is
// not touched. Trace id 8081.
// *target_error (may be null) is 0, or the error of a target that could not
// be written (or memory that could not be had) while source was being
// deciphered; *source_error (may be null) is 0, or the error of opening or
// reading source. Either way the result 0 then does not say what form
// source is in.
[[nodiscard]] int DecipherMarkedMessage(const char* source, const char* target, const char* user,
                                        int* target_error = nullptr, int* source_error = nullptr) noexcept;
// 1 when source is taken for an unmarked enciphered file and at least one
// block was deciphered into target; 0 when it is taken for plain text or
// nothing could be deciphered (target not touched). Trace id 8082.
// *target_error and *source_error as for DecipherMarkedMessage.
[[nodiscard]] int DecipherMessage(const char* source, const char* target, const char* user,
                                  int* target_error = nullptr, int* source_error = nullptr) noexcept;
// encipher != 0: target becomes the unmarked form of the plain text in
// source; else a byte-for-byte copy of source. The new content is written
// beside target and renamed over it, so target is either the old file or
// the complete new one. 0 or an error code. Trace id 8001.
[[nodiscard]] int StoreMessage(const char* user, int encipher, const char* source,
                               const char* target) noexcept;

// Directory part of path ("." when it has none) into dir.
void DirectoryOf(const char* path, char (&dir)[platform::kTempPathMax]) noexcept;

// ---------------------------------------------------------------------------
// Maildrop upkeep: pending deletions, repeated list entries and the
// temporary files a process killed at the wrong moment leaves behind.

// Removes, in folder, the message file ("%x.msg") of each whole record of
// records, and keeps at the front, in order, the records whose file could
// not be removed for another reason than its absence; each of those is
// logged to the error file after log_prefix. Returns the bytes kept.
[[nodiscard]] std::size_t RemoveListedFiles(const char* folder, std::uint8_t* records, std::size_t length,
                                            const char* log_prefix) noexcept;

// Keeps at the front, in order, the first whole record of each file number
// that excluded (whole records) does not name; returns the bytes kept. A
// trailing partial record is dropped. Throws only std::bad_alloc.
[[nodiscard]] std::size_t KeepFirstOfEachNumber(std::uint8_t* records, std::size_t length,
                                                const std::uint8_t* excluded, std::size_t excluded_length);

// The prefix of the temporary files a program makes: "<tag><pid>@<host>.",
// host being 8 hex digits of this host's name, so that a later run can tell a
// file whose maker is gone. A mail directory shared by several hosts holds
// files of other hosts' processes: those are judged by their age only.
void TemporaryPrefix(const char* tag, char (&prefix)[40]) noexcept;
inline constexpr const char* kDeliveryTag = ".deliver.";  // in the folder, suffix ".tmp"
inline constexpr const char* kStoreTag = ".store.";       // in the folder, suffix ".new"
inline constexpr const char* kConvertTag = "kelvoran.";   // in TMP, plain text of a message
inline constexpr const char* kLmtpTag = ".lmtp.";         // in TMP, suffix ".tmp": an LMTP text spooled

// The crash leftovers of a folder (a user's, or TMP): temporary files of the
// suite whose maker is gone, and message files a delivery named but may not
// have listed when it ended.
struct Leftovers {
  std::vector<std::string> temporaries;
  struct Orphan {
    std::uint32_t number;
    std::string name;
  };
  std::vector<Orphan> orphans;
};
// A temporary file is stale when the process its name gives no longer
// exists, or, in the older form without a process id, when it is older than
// a day. Throws only std::bad_alloc.
enum class Place { kUserFolder, kTmp };
[[nodiscard]] Leftovers FindLeftovers(const std::string& folder, Place place);
// Removes the orphans that listed() does not know, then the temporaries.
// Throws only std::bad_alloc.
void RemoveLeftovers(const std::string& folder, const Leftovers& leftovers,
                     const std::function<bool(std::uint32_t)>& listed);

// The stale temporary files of the directory TMP. Throws only std::bad_alloc.
void RemoveStaleTmpFiles(const std::string& tmp);

}  // namespace mailstore
