/*
 * Reads, checks and writes minisign's text formats, with libsodium doing the Ed25519 and BLAKE2b
 * work. Parsing splits a text into lines, decodes the Base64 line, and copies fixed-offset fields
 * out only after the decoded size and algorithm tag have been checked. Verifying brings both
 * signature forms down to one byte range and passes it to a shared routine that checks the key id,
 * the signature, and then the trusted comment. Signing builds the same layout in the hashed form,
 * so the field order in the writers and the parsers must change together.
 */
#include "util/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "util/encoding.h"

namespace nelta::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Algorithm tag, key id, key: 42 bytes, which Base64 turns into 56 characters.
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
// Six bytes of tags, 48 bytes of password-related fields, then the key id at offset 54, the key at
// 62 and the checksum at 126, 158 bytes in all. The parser's offsets follow from these sums.
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// Algorithm tag, key id, signature: 74 bytes.
constexpr size_t kSignatureBytes = 2 + 8 + 64;

bool sodium_ready() {
    // sodium_init returns 1 when the library was already started, so only a negative result is a
    // failure. The static runs it once and remembers the outcome, including a failed one.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// Blank lines in the middle are kept, because callers pick lines by position: "a\n\nb" gives three
// lines. Blank lines at the end are dropped. The views point into the text passed in, which must
// outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!trim_line(line).empty() || end != std::string_view::npos) lines.push_back(line);
        // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop
        // would not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && trim_line(lines.back()).empty()) lines.pop_back();
    return lines;
}

const std::uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Does no bounds check: `from` must hold at least offset + N bytes, so callers compare the decoded
// size first.
template <size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, const std::string& from, size_t offset) {
    std::copy_n(bytes_of(from) + offset, N, to.begin());
}

template <size_t N>
std::string_view as_text(const std::array<std::uint8_t, N>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), N};
}

// The size is tested before the tag and before the copies. The key id then fills bytes 2 to 9 and
// the key bytes 10 to 41.
Result<PublicKey> public_key_from_line(std::string_view line) {
    const auto decoded = base64_decode(trim_line(line));
    if (!decoded || decoded->size() != kPublicKeyBytes || decoded->compare(0, 2, "Ed") != 0)
        return fail("not a minisign public key");
    PublicKey key;
    copy_bytes(key.key_id, *decoded, 2);
    copy_bytes(key.key, *decoded, 10);
    return key;
}

// The second line of a key or signature file, after its untrusted comment.
Result<std::string_view> line_after_comment(std::string_view text, const char* what) {
    const auto lines = lines_of(text);
    if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
        return fail(std::string("not a minisign ") + what);
    // Still a view into the caller's text, so that text has to stay alive while the line is used.
    return lines[1];
}

// BLAKE2b with a 32-byte result over the tag, the key id and the 64-byte key, in that order. Both
// reading and writing a secret key file use it, so a change here makes existing files with a
// filled checksum fail to load.
std::array<std::uint8_t, 32> secret_key_checksum(const SecretKey& key) {
    std::array<std::uint8_t, 32> checksum{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, checksum.size());
    crypto_generichash_update(&state, reinterpret_cast<const std::uint8_t*>("Ed"), 2);
    crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
    crypto_generichash_update(&state, key.key.data(), key.key.size());
    crypto_generichash_final(&state, checksum.data(), checksum.size());
    return checksum;
}

// Feeds the file to the hash in 64 KiB pieces, so memory use does not grow with the file. A 100
// KiB file takes one full read and one of 36 KiB; that short read puts the stream in a failed
// state, but gcount still reports its bytes, so they are hashed before the loop ends.
Result<std::array<std::uint8_t, crypto_generichash_BYTES_MAX>> file_hash(
    const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read " + file.filename().string());
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(64 * 1024);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0)
            crypto_generichash_update(&state, reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                      static_cast<unsigned long long>(got));
    }
    // Reaching the end of the file sets the fail bit as well, so only the bad bit tells a read
    // error from a normal finish.
    if (in.bad()) return fail("cannot read " + file.filename().string());
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return hash;
}

// `message` is whatever the signature covers: the 64-byte hash in the hashed form, the raw
// contents otherwise. The key id comparison comes first because a different key would fail the
// signature check anyway, with a less helpful message.
Status verify_signed(const PublicKey& key, const Signature& signature, const std::uint8_t* message,
                     size_t length) {
    if (!sodium_ready()) return fail("the signature library could not start");
    if (signature.key_id != key.key_id) {
        return fail("the signature was made with another key (" + key_id_text(signature.key_id) +
                    ", expected " + key_id_text(key.key_id) + ")");
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0)
        return fail("the signature does not match the file");
    // The second signature covers the 64 raw signature bytes followed directly by the comment,
    // with no separator. sign_file builds the same string, and a single differing byte fails the
    // check.
    std::string global(as_text(signature.signature));
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(global),
                                    global.size(), key.key.data()) != 0)
        return fail("the signature's trusted comment has been altered");
    return {};
}

}  // namespace

// sodium_memzero is used because a plain memset on an object about to die may be optimised away.
SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

// Moving an array copies it, so the source must be wiped or a second copy of the key would remain
// there. Its key id is not secret and stays.
SecretKey::SecretKey(SecretKey&& other) noexcept : key_id(other.key_id), key(other.key) {
    sodium_memzero(other.key.data(), other.key.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    // On self-assignment the wipe below would erase the only copy of the key.
    if (this != &other) {
        key_id = other.key_id;
        key = other.key;
        sodium_memzero(other.key.data(), other.key.size());
    }
    return *this;
}

PublicKey SecretKey::public_key() const {
    PublicKey pub;
    pub.key_id = key_id;
    // The public half is stored in bytes 32 to 63 of the secret key, so nothing needs to be
    // computed.
    std::copy_n(key.begin() + 32, 32, pub.key.begin());
    return pub;
}

// Walks the bytes from last to first: an id stored as 01 02 03 04 05 06 07 08 reads
// "0807060504030201".
std::string key_id_text(const KeyId& id) {
    std::string text;
    // Two digits and the terminator that snprintf writes.
    char digits[3];
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        std::snprintf(digits, sizeof digits, "%02X", *it);
        text += digits;
    }
    return text;
}

// Tries the forms in turn: text that starts with the comment prefix must be a whole key file,
// other text is tried as a bare key line and then as an encoded file. The bare attempt cannot take
// an encoded file by mistake, since its decoded size has to be exactly 42 bytes.
Result<PublicKey> parse_public_key(std::string_view text) {
    // trim_line does not remove newlines, so the loop after this takes off one at a time and trims
    // again.
    text = trim_line(text);
    while (!text.empty() && text.back() == '\n') text = trim_line(text.substr(0, text.size() - 1));
    if (text.empty()) return fail("no public key");
    if (text.substr(0, kUntrusted.size()) == kUntrusted) {
        auto line = line_after_comment(text, "public key");
        if (!line) return fail(line.error());
        return public_key_from_line(*line);
    }
    if (auto key = public_key_from_line(text)) return key;
    // The Base64 of a whole .pub file.
    if (const auto file = base64_decode(text); file && file->rfind(kUntrusted, 0) == 0) {
        auto line = line_after_comment(*file, "public key");
        if (!line) return fail(line.error());
        return public_key_from_line(*line);
    }
    return fail("not a minisign public key");
}

// Works through the checks from cheap to costly: size and tags, password marker, checksum, then
// the key pair itself. The decoded buffer holds the key in the clear, so each way out after
// decoding wipes it.
Result<SecretKey> parse_secret_key(std::string_view file_text) {
    auto line = line_after_comment(file_text, "secret key");
    if (!line) return fail(line.error());
    auto decoded = base64_decode(trim_line(*line));
    // The size test comes first, so the tag comparisons and the fixed offsets below stay inside
    // the buffer.
    if (!decoded || decoded->size() != kSecretKeyBytes || decoded->compare(0, 2, "Ed") != 0 ||
        decoded->compare(4, 2, "B2") != 0) {
        if (decoded) sodium_memzero(decoded->data(), decoded->size());
        return fail("not a minisign secret key");
    }
    const auto wipe = [&] { sodium_memzero(decoded->data(), decoded->size()); };
    // Bytes 2 and 3 name the password scheme; two zero bytes mean that none was used and the key
    // can be read as it is.
    if ((*decoded)[2] != '\0' || (*decoded)[3] != '\0') {
        wipe();
        return fail(
            "the secret key is encrypted with a password; make one without (minisign -G -W)");
    }
    SecretKey key;
    copy_bytes(key.key_id, *decoded, 54);
    copy_bytes(key.key, *decoded, 62);
    std::array<std::uint8_t, 32> stored{};
    copy_bytes(stored, *decoded, 126);
    wipe();
    // minisign leaves the checksum of an unencrypted key empty; a filled one must match.
    const bool empty = std::all_of(stored.begin(), stored.end(), [](auto b) { return b == 0; });
    if (!sodium_ready()) return fail("the signature library could not start");
    if (!empty && stored != secret_key_checksum(key)) return fail("the secret key file is damaged");
    // The key's second half must be the public key of its first.
    std::array<std::uint8_t, 32> derived{};
    std::array<std::uint8_t, 64> again{};
    // Rebuilds the pair from the 32-byte seed at the front of the key. `again` receives a full
    // secret key, so it is wiped before the result is acted on.
    crypto_sign_seed_keypair(derived.data(), again.data(), key.key.data());
    const bool consistent = std::equal(derived.begin(), derived.end(), key.key.begin() + 32);
    sodium_memzero(again.data(), again.size());
    if (!consistent) return fail("the secret key file is damaged");
    return key;
}

// Lines are taken by position: 0 the untrusted comment, 1 the signature, 2 the trusted comment, 3
// the signature over the comment. Further lines are ignored.
Result<Signature> parse_signature(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted)
        return fail("not a minisign signature");
    const auto decoded = base64_decode(trim_line(lines[1]));
    if (!decoded || decoded->size() != kSignatureBytes) return fail("not a minisign signature");
    Signature signature;
    if (decoded->compare(0, 2, "ED") == 0) {
        signature.hashed = true;
    } else if (decoded->compare(0, 2, "Ed") == 0) {
        signature.hashed = false;
    } else {
        return fail("the signature uses an unknown algorithm");
    }
    copy_bytes(signature.key_id, *decoded, 2);
    copy_bytes(signature.signature, *decoded, 10);
    std::string_view comment = lines[2].substr(kTrusted.size());
    // Only a carriage return from a CRLF file is removed. Trailing spaces or tabs belong to the
    // signed comment, and trimming them would make the comment check fail.
    if (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
    signature.trusted_comment = std::string(comment);
    const auto global = base64_decode(trim_line(lines[3]));
    if (!global || global->size() != 64) return fail("not a minisign signature");
    copy_bytes(signature.global_signature, *global, 0);
    return signature;
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    if (!sodium_ready()) return fail("the signature library could not start");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    if (!signature.hashed) return verify_signed(key, signature, bytes, data.size());
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    // The length has to be the same 64 bytes that file_hash uses, or a signature would verify
    // through one path and not the other.
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    return verify_signed(key, signature, hash.data(), hash.size());
}

Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& file) {
    if (!sodium_ready()) return fail("the signature library could not start");
    // The hash can be computed piece by piece, but the detached Ed25519 call takes its message as
    // one buffer, so the unhashed form reads the whole file into memory.
    if (signature.hashed) {
        auto hash = file_hash(file);
        if (!hash) return fail(hash.error());
        return verify_signed(key, signature, hash->data(), hash->size());
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read " + file.filename().string());
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("cannot read " + file.filename().string());
    return verify(key, signature, data);
}

Result<std::string> sign_file(const SecretKey& key, const std::filesystem::path& file,
                              std::string_view trusted_comment) {
    if (!sodium_ready()) return fail("the signature library could not start");
    // The comment takes up one line of the output; a line break in it would shift the lines that
    // parse_signature finds by position.
    if (trusted_comment.find_first_of("\r\n") != std::string_view::npos)
        return fail("the trusted comment must be one line");
    auto hash = file_hash(file);
    if (!hash) return fail(hash.error());
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, hash->data(), hash->size(), key.key.data());
    // The second signature is made over the first one plus the comment, so the first must already
    // exist.
    std::string global(as_text(signature));
    global += trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
    crypto_sign_detached(global_signature.data(), nullptr, bytes_of(global), global.size(),
                         key.key.data());
    // Tag, key id and signature are joined as raw bytes (2 + 8 + 64 = 74) and encoded together as
    // one Base64 line.
    std::string line = "ED";
    line += as_text(key.key_id);
    line += as_text(signature);
    return std::string(kUntrusted) + "signature from minisign secret key\n" + base64_encode(line) +
           "\n" + std::string(kTrusted) + std::string(trusted_comment) + "\n" +
           base64_encode(as_text(global_signature)) + "\n";
}

SecretKey generate_key() {
    SecretKey key;
    if (!sodium_ready()) return key;
    std::array<std::uint8_t, 32> pub{};
    crypto_sign_keypair(pub.data(), key.key.data());
    // The id is random and not derived from the key, so it cannot be recomputed and has to be
    // stored beside the key in both files.
    randombytes_buf(key.key_id.data(), key.key_id.size());
    return key;
}

std::string public_key_line(const PublicKey& key) {
    std::string bytes = "Ed";
    bytes += as_text(key.key_id);
    bytes += as_text(key.key);
    return base64_encode(bytes);
}

std::string public_key_file(const PublicKey& key) {
    return std::string(kUntrusted) + "minisign public key " + key_id_text(key.key_id) + "\n" +
           public_key_line(key) + "\n";
}

// Mirrors the offsets of parse_secret_key: zeros in bytes 2 and 3 mark the key as unencrypted, and
// 48 zeros fill the unused password fields. The checksum is filled in, so reading the file back
// compares it.
std::string secret_key_file(const SecretKey& key) {
    std::string bytes = "Ed";
    bytes.append(2, '\0');
    bytes += "B2";
    bytes.append(32 + 8 + 8, '\0');
    bytes += as_text(key.key_id);
    bytes += as_text(key.key);
    bytes += as_text(secret_key_checksum(key));
    std::string text = std::string(kUntrusted) + "minisign secret key\n" + base64_encode(bytes) + "\n";
    sodium_memzero(bytes.data(), bytes.size());
    return text;
}

}  // namespace nelta::minisign
