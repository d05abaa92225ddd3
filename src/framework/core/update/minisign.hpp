#pragma once
// Minisign signatures, checked with libsodium.
//
// A public-key file is two lines: an untrusted comment and the Base64 of the
// algorithm ("Ed"), an 8-byte key id and the 32-byte Ed25519 key. A signature
// file is four lines: an untrusted comment, the Base64 of the algorithm ("ED":
// the signed message is the BLAKE2b-512 hash of the file; "Ed": the file
// itself), the key id and the 64-byte signature, then the trusted comment and
// the Base64 of a second signature over the first signature followed by the
// trusted comment's text. Both signatures must verify before the trusted
// comment means anything.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/core/error.hpp"

namespace tavo::fw::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // From the text of a public-key file.
  static Result<PublicKey> parse_file(std::string_view text);
  // From the Base64 text of a public-key file, the form the build carries.
  static Result<PublicKey> parse_base64_file(std::string_view base64);
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  // From the text of a signature file.
  static Result<Signature> parse_file(std::string_view text);
};

// Decodes standard Base64 (with padding), refusing anything else.
Result<std::string> decode_base64(std::string_view text);

// Verifies the signature of the file at `path` against `key`, including the
// signature over the trusted comment. The file is read once, without holding
// it in memory (it is mapped for the legacy form, which signs the bytes
// themselves).
Result<void> verify_file(const PublicKey& key, const Signature& sig,
                         const std::filesystem::path& path);

// The BLAKE2b-512 hash that a prehashed signature signs, taken piece by piece
// (as a download arrives, so that the file need not be read again).
class Prehash {
 public:
  Prehash();
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 64> digest();

 private:
  alignas(64) std::array<unsigned char, 384> state_{};
};

// Verifies a prehashed signature given the file's hash, including the
// signature over the trusted comment.
Result<void> verify_prehash(const PublicKey& key, const Signature& sig,
                            const std::array<std::uint8_t, 64>& digest);

// Whether the trusted comment names exactly this version: one of its words,
// split at spaces and tabs, is "version:" followed by the version text.
bool names_version(std::string_view trusted_comment, std::string_view version);

}  // namespace tavo::fw::minisign
