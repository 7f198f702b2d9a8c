/*
 * Recovers and writes the 36-byte access token with OpenSSL. decipher_token and encipher_token
 * take the same path: key_material picks the bytes to start from, cipher_key turns them into an
 * AES key, and aes_128_ctr applies that key with the counter from TokenSettings. The settings come
 * from load_token_settings, and nothing is kept between calls, so a changed identifier file counts
 * from the next call on. exposed_token_files stands apart: it looks only at the owners and modes
 * of the files the token depends on.
 */
#include "cloud/token.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <iniparser/iniparser.h>

#include "common/fixed_paths.h"

namespace orvane::cloud {
namespace {

// Part of the key derivation, so it must equal the count used by the component that enciphers the
// stored token: another count gives another key.
constexpr int kLabelRepeats = 13;

// Deleters for unique_ptr, so that the early error returns release the OpenSSL context and the INI
// dictionary too.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct DictionaryFree {
    void operator()(dictionary* d) const { iniparser_freedict(d); }
};

std::array<unsigned char, 64> sha512(const std::string& data)
{
    std::array<unsigned char, 64> digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha512(), nullptr);
    return digest;
}

// AES-128 in counter mode is its own inverse: the same call enciphers and
// deciphers.
Result<std::string> aes_128_ctr(const std::array<unsigned char, 16>& key, const std::array<unsigned char, 16>& counter,
                                const std::string& data)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    // Counter mode pads nothing: the output is as long as the input and no final call is needed. A
    // 36-byte token uses two whole 16-byte keystream blocks and 4 bytes of a third.
    std::string out(data.size(), '\0');
    int written = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key.data(), counter.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1)
        return Error{"AES-128-CTR failed"};
    return out;
}

Result<std::string> decode_base64(const std::string& text)
{
    if (text.size() % 4 != 0)
        return Error{"illegal base64 data: length " + std::to_string(text.size())};
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return Error{"illegal base64 data"};
    // EVP_DecodeBlock counts 3 bytes for every 4 characters, padding included, so the padding is
    // taken off here. The 44 characters of a 32-byte key end in one '=': 33 bytes are reported and
    // 32 kept.
    size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

// On failure `out` may be partly overwritten; load_token_settings then returns an error and drops
// it.
bool parse_hex(const std::string& text, std::array<unsigned char, 16>& out)
{
    if (text.size() != 32)
        return false;
    for (size_t i = 0; i < 16; ++i) {
        const std::string pair = text.substr(2 * i, 2);
        // std::stoul alone would accept a sign or a leading space, as in "+1", and throws on text
        // without digits, so both characters are checked first.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out[i] = static_cast<unsigned char>(std::stoul(pair, nullptr, 16));
    }
    return true;
}

}  // namespace

Result<TokenSettings> load_token_settings() { return load_token_settings(paths::fixed(paths::Fixed::token_settings)); }

Result<TokenSettings> load_token_settings(const std::string& path)
{
    struct stat st {};
    // Checked apart from the parsing, so that the error can tell a missing file from one that does
    // not parse.
    if (stat(path.c_str(), &st) != 0)
        return Error{"token settings " + path + ": no such file"};
    std::unique_ptr<dictionary, DictionaryFree> ini(iniparser_load(path.c_str()));
    if (!ini)
        return Error{"token settings " + path + ": not an INI file"};
    TokenSettings settings;
    // The strings belong to the dictionary, so they are copied into `settings` while `ini` still
    // holds it. The fallback key is not checked here: key_material decodes it and tests its length
    // only when it is needed.
    settings.purpose_label = iniparser_getstring(ini.get(), "token:purpose_label", "");
    const std::string counter = iniparser_getstring(ini.get(), "token:initial_counter", "");
    settings.fallback_key_base64 = iniparser_getstring(ini.get(), "token:fallback_key", "");
    if (settings.purpose_label.size() != 3)
        return Error{"token settings " + path + ": purpose_label must be 3 characters"};
    if (!parse_hex(counter, settings.initial_counter))
        return Error{"token settings " + path + ": initial_counter must be 32 hexadecimal digits"};
    return settings;
}

// The identifier file wins whenever stat finds it. If it is there but cannot be opened, the result
// is an error and not the fallback: the fallback would give another key, and counter mode reports
// no wrong key, it just yields 36 other bytes.
Result<std::string> key_material(const TokenSettings& settings)
{
    const std::string path = paths::fixed(paths::Fixed::local_uuid);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        auto material = decode_base64(settings.fallback_key_base64);
        if (material && material.value().size() != 32)
            return Error{"fallback key material is " + std::to_string(material.value().size()) + " bytes, not 32"};
        return material;
    }
    std::ifstream in(path, std::ios::binary);
    std::string material((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad())
        return wrap("Failed to read file with crypt key", Error{"open " + path + ": cannot be read"});
    return material;
}

std::array<unsigned char, 16> cipher_key(const std::string& material, const std::string& label)
{
    // The second digest is taken over the 64 raw bytes of the first, not over its hexadecimal
    // text. With a 3-character label, 13 repeats add 39 bytes, so 103 bytes are hashed and the
    // first 16 of the 64 that result become the key.
    const std::array<unsigned char, 64> first = sha512(material);
    std::string second(reinterpret_cast<const char*>(first.data()), first.size());
    for (int i = 0; i < kLabelRepeats; ++i)
        second += label;
    const std::array<unsigned char, 64> digest = sha512(second);
    std::array<unsigned char, 16> key{};
    std::copy_n(digest.begin(), key.size(), key.begin());
    return key;
}

Result<std::string> decipher_token(const std::string& stored, const TokenSettings& settings)
{
    if (stored.size() < kTokenLength)
        return Error{"stored access token is " + std::to_string(stored.size()) + " bytes, shorter than " +
                     std::to_string(kTokenLength)};
    auto material = key_material(settings);
    if (!material)
        return material.error();
    return aes_128_ctr(cipher_key(material.value(), settings.purpose_label), settings.initial_counter,
                       stored.substr(0, kTokenLength));
}

Result<std::string> encipher_token(const std::string& token, const TokenSettings& settings)
{
    if (token.size() != kTokenLength)
        return Error{"an access token is " + std::to_string(kTokenLength) + " bytes"};
    auto material = key_material(settings);
    if (!material)
        return material.error();
    return aes_128_ctr(cipher_key(material.value(), settings.purpose_label), settings.initial_counter, token);
}

std::vector<std::string> exposed_token_files(const std::string& config_dir)
{
    std::vector<std::string> warnings;
    for (const std::string& path : {config_dir + "/config.db", paths::fixed(paths::Fixed::local_uuid),
                                    paths::fixed(paths::Fixed::token_settings)}) {
        struct stat st {};
        // A file that is not there gives nothing away; the identifier file, for one, is absent on
        // an appliance that uses the fallback.
        if (stat(path.c_str(), &st) != 0)
            continue;
        // Drops the file type and keeps the permission bits with setuid, setgid and sticky. Mode
        // 0640 leaves 0040 beyond 0600 and is reported; 0400 leaves nothing and passes if root
        // owns the file.
        const unsigned mode = st.st_mode & 07777;
        if ((mode & ~kTokenFileMode) == 0 && st.st_uid == 0)
            continue;
        char text[64];
        std::snprintf(text, sizeof text, "mode %04o, owner uid %u", mode, static_cast<unsigned>(st.st_uid));
        warnings.push_back(path + " lets accounts other than root read the access token (" + text +
                           "): make it root's alone (chown root, chmod 600)");
    }
    return warnings;
}

}  // namespace orvane::cloud
