// The appliance's access token, stored enciphered in the appliance
// configuration database by another component, and deciphered here for
// every request.
//
// The cipher key is derived at each use: the SHA-512 digest of the key
// material, then the SHA-512 digest of that digest followed by a 3-letter
// purpose label repeated 13 times; its first 16 bytes are the AES-128 key.
// The first 36 bytes of the stored value are deciphered with AES-128 in
// counter mode from a fixed initial counter block; the rest is ignored.
//
// The key material is the per-appliance file /orvane/.conf/.local_uuid,
// byte for byte; without it, 32 bytes of fallback material. The purpose
// label, the initial counter block and the fallback material are deployment
// settings shared with the enciphering component, read from
// /etc/orvane/token.conf:
//
//   [token]
//   purpose_label   = abc                              ; 3 ASCII characters
//   initial_counter = 000102030405060708090a0b0c0d0e0f ; 32 hex digits
//   fallback_key    = <base64 of 32 bytes, 44 characters>
#pragma once

#include <array>
#include <string>
#include <vector>

#include "cloud/result.h"

namespace orvane::cloud {

constexpr size_t kTokenLength = 36;

struct TokenSettings {
    std::string purpose_label;
    std::array<unsigned char, 16> initial_counter{};
    std::string fallback_key_base64;
};

// Reads the deployment settings (the fixed path unless one is given).
Result<TokenSettings> load_token_settings();
Result<TokenSettings> load_token_settings(const std::string& path);

// The key material: the local identifier file, or the decoded fallback.
Result<std::string> key_material(const TokenSettings& settings);
// The AES-128 key for `material` and the purpose label.
std::array<unsigned char, 16> cipher_key(const std::string& material, const std::string& label);

// Deciphers the first 36 bytes of a stored value; an error when shorter.
Result<std::string> decipher_token(const std::string& stored, const TokenSettings& settings);
// The stored form of a 36-byte token, for the tools and tests that write an
// appliance configuration database the agents accept.
Result<std::string> encipher_token(const std::string& token, const TokenSettings& settings);

// The mode the files that give the token away must have: root's alone.
constexpr unsigned kTokenFileMode = 0600;

// Whoever reads the configuration database (in `config_dir`), the key
// material and the deployment settings can decipher the token. One warning
// text per existing file of them that an account other than root may read
// or change (mode bits beyond 0600, or another owner).
std::vector<std::string> exposed_token_files(const std::string& config_dir);

}  // namespace orvane::cloud
