/*
 * Parses minisign public keys and signatures and checks them with libsodium. Text is split into
 * lines, the Base64 lines are decoded, and their fixed-size fields are copied into `PublicKey` and
 * `Signature`; parsing alone proves nothing about them. A prehashed signature is then checked
 * against a 64-byte hash, gathered by `Prehash` or computed from the file, and a legacy one
 * against the file's mapped bytes. Both routes end in the check of the second signature, so the
 * trusted comment counts only once a verify function has succeeded.
 */
#include "framework/core/update/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tavo::fw::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits the text into lines, accepting "\n" and "\r\n" endings and a missing
// final newline.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": the loop
  // ends when nothing follows the last newline, so no empty line is added.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool init_sodium() {
  // `sodium_init` returns 1 when the library is already initialised, so only a negative result is
  // a failure. The static keeps the first answer for later calls.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Hashes from the descriptor's current position to its end, in pieces of at most 1 MiB, so memory
// use does not grow with the file. Having no key and a 64-byte output makes this the same hash
// that `Prehash` takes, so `verify_file` can hand it to `verify_prehash`.
Result<void> hash_file(int fd, std::array<std::uint8_t, 64>& out) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, out.size());
  std::vector<std::uint8_t> buf(1 << 20);
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; reading again loses nothing.
      if (errno == EINTR) continue;
      return fail(std::string("The update could not be read: ") + std::strerror(errno) + ".");
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
  }
  crypto_generichash_final(&state, out.data(), out.size());
  return {};
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!init_sodium()) return fail("The signature library could not start.");
  // Room for the decoded bytes, rounded up: 56 characters give 56 / 4 * 3 + 3 = 45 bytes, of which
  // a key line fills 42. The surplus is cut off by the resize below.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // When given an end pointer, libsodium reports where it stopped instead of failing on leftover
  // characters. The comparison with the end of the text is therefore what refuses a trailing
  // newline or other stray character.
  const char* end = nullptr;
  if (text.empty() ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("The text is not valid Base64.");
  out.resize(len);
  return out;
}

Result<PublicKey> PublicKey::parse_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return fail("The update key is not a minisign public key.");
  auto raw = decode_base64(lines[1]);
  // 42 bytes are the algorithm (2), the key id (8) and the key (32), which gives the offsets 2 and
  // 10 below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return fail("The update key is not a minisign public key.");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<PublicKey> PublicKey::parse_base64_file(std::string_view base64) {
  if (base64.empty()) return fail("This build has no update key, so it cannot check for updates.");
  // Two layers of Base64: this one yields the text of the key file, whose second line `parse_file`
  // decodes again.
  auto file = decode_base64(base64);
  if (!file) return fail("The update key is not a minisign public key.");
  return parse_file(*file);
}

Result<Signature> Signature::parse_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("The update's signature is not a minisign signature.");
  auto raw = decode_base64(lines[1]);
  // 74 bytes are the algorithm (2), the key id (8) and the signature (64).
  if (!raw || raw->size() != 74) return fail("The update's signature is not a minisign signature.");
  Signature s;
  // The two algorithms differ only in the case of the second letter, and this choice decides
  // whether the hash or the file itself is checked later.
  if (raw->compare(0, 2, "ED") == 0) {
    s.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    s.prehashed = false;
  } else {
    return fail("The update's signature uses an unknown algorithm.");
  }
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  // The prefix is dropped because the second signature covers only the text after it. The copy
  // lets the signature outlive the parsed text.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64)
    return fail("The update's signature is not a minisign signature.");
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

namespace {

Result<void> verify_global(const PublicKey& key, const Signature& sig) {
  // The trusted comment is covered by the second signature, made over the
  // first signature and the comment's text.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  // The order must match what was signed: a comment of 13 characters gives a message of 64 + 13 =
  // 77 bytes, signature first.
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return fail("The update's trusted comment does not match its signature.");
  return {};
}

}  // namespace

Prehash::Prehash() {
  // The header holds the hash state as plain bytes, so it does not need libsodium's types; this
  // stops the build if the state outgrows them.
  static_assert(sizeof(crypto_generichash_state) <= sizeof(state_));
  init_sodium();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                          64);
}

void Prehash::update(const void* data, std::size_t size) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                            static_cast<const unsigned char*>(data), size);
}

// Finishes the state, so it is called once, after the last `update`.
std::array<std::uint8_t, 64> Prehash::digest() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(),
                           out.size());
  return out;
}

Result<void> verify_prehash(const PublicKey& key, const Signature& sig,
                            const std::array<std::uint8_t, 64>& digest) {
  if (!init_sodium()) return fail("The signature library could not start.");
  // The id only tells a different key apart from a bad signature, for a clearer error; the proof
  // is the signature check.
  if (sig.key_id != key.key_id) return fail("The update was signed with another key.");
  // A legacy signature covers the file's bytes, so a hash cannot be checked against it.
  if (!sig.prehashed) return fail("The update's signature does not match the download.");
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0)
    return fail("The update's signature does not match the download.");
  return verify_global(key, sig);
}

Result<void> verify_file(const PublicKey& key, const Signature& sig,
                         const std::filesystem::path& path) {
  if (!init_sodium()) return fail("The signature library could not start.");
  if (sig.key_id != key.key_id) return fail("The update was signed with another key.");

  Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0)
    return fail(std::string("The update could not be read: ") + std::strerror(errno) + ".");
  if (sig.prehashed) {
    std::array<std::uint8_t, 64> digest{};
    if (auto hashed = hash_file(f.fd, digest); !hashed) return hashed;
    return verify_prehash(key, sig, digest);
  }
  struct stat st {};
  if (fstat(f.fd, &st) != 0) return fail("The update could not be read.");
  auto size = static_cast<std::size_t>(st.st_size);
  // `mmap` refuses a length of zero, so an empty file is checked as zero bytes at a valid address
  // and `map` stays null.
  const unsigned char* data = reinterpret_cast<const unsigned char*>("");
  void* map = nullptr;
  if (size > 0) {
    map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, f.fd, 0);
    if (map == MAP_FAILED) return fail("The update could not be read.");
    data = static_cast<const unsigned char*>(map);
  }
  // The result is kept in a variable so that the mapping is released on success and failure alike.
  bool valid = crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data()) == 0;
  if (map) munmap(map, size);
  if (!valid) return fail("The update's signature does not match the download.");
  return verify_global(key, sig);
}

bool names_version(std::string_view comment, std::string_view version) {
  // Without this, a bare "version:" in the comment would match an empty version.
  if (version.empty()) return false;
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') ++i;
    auto word = comment.substr(start, i - start);
    // The whole rest of the word must be equal, 8 being the length of "version:". For
    // "version:1.2.3", the version "1.2" does not match.
    if (word.starts_with("version:") && word.substr(8) == version) return true;
  }
  return false;
}

}  // namespace tavo::fw::minisign
