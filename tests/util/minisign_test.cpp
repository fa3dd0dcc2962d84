// Minisign keys and signatures, against each other and against the minisign tool itself.
#include "util/minisign.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/util/temp_dir.h"
#include "util/encoding.h"
#include "util/subprocess.h"

namespace nelta::minisign {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, not an error, so the problem surfaces in
// whatever parses the text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the contents are written out
    // before a later step or the minisign process opens the file. Existing contents are replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// A key pair made by the minisign tool (unencrypted), in a test directory.
struct ToolKeys {
    fs::path pub, key;
};

ToolKeys tool_keys(const fs::path& dir) {
    ToolKeys keys{dir / "tool.pub", dir / "tool.key"};
    // -W creates the key without a password, so the tool doesn't prompt. The message tells two
    // failures apart: made is false when the process couldn't be run, while err holds the tool's
    // own output.
    auto made = run_subprocess({"minisign", "-G", "-W", "-p", keys.pub.string(), "-s", keys.key.string()}, "");
    EXPECT_TRUE(made.ok() && made->succeeded()) << (made ? made->err : made.error());
    return keys;
}

// Gives each test a new directory, an artefact file and a freshly generated key. SetUp() only
// rewrites the artefact, so a test can call it again to restore the file and keep its directory
// and keys.
class MinisignTest : public ::testing::Test {
protected:
    void SetUp() override {
        file = dir.path() / "nelta-0.3.19-linux-x86_64.tar.gz";
        write_text(file, std::string("the artefact's bytes\n") + std::string(100000, 'x'));
    }

    testing::TempDir dir;
    fs::path file;
    SecretKey key = generate_key();
};

TEST_F(MinisignTest, OwnSignatureVerifiesAndAnyChangeFails) {
    auto text = sign_file(key, file, "version:0.3.19 file:nelta-0.3.19-linux-x86_64.tar.gz");
    ASSERT_TRUE(text) << text.error();
    auto signature = parse_signature(*text);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(signature->hashed);
    EXPECT_EQ(signature->trusted_comment, "version:0.3.19 file:nelta-0.3.19-linux-x86_64.tar.gz");
    const PublicKey pub = key.public_key();
    EXPECT_TRUE(verify_file(pub, *signature, file));

    // The artefact changed by one byte.
    std::string bytes = read_text(file);
    // Flips the lowest bit of one byte, turning the 'r' of "artefact's" into 's'. The length stays
    // the same, so only a check of the contents can notice.
    bytes[5] ^= 1;
    const fs::path tampered = dir.path() / "tampered";
    write_text(tampered, bytes);
    auto changed = verify_file(pub, *signature, tampered);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "the signature does not match the file");

    // The trusted comment rewritten to name another version.
    Signature relabelled = *signature;
    // The file and its own signature are untouched here, so the failure has to come from the
    // second signature, which covers the trusted comment.
    relabelled.trusted_comment = "version:9.9.9 file:nelta-0.3.19-linux-x86_64.tar.gz";
    auto relabel = verify_file(pub, relabelled, file);
    ASSERT_FALSE(relabel);
    EXPECT_EQ(relabel.error(), "the signature's trusted comment has been altered");

    // Another key with the first key's id: the signature itself fails.
    PublicKey other = generate_key().public_key();
    other.key_id = pub.key_id;
    EXPECT_FALSE(verify_file(other, *signature, file));
    // Another key under its own id: named as such.
    auto foreign = verify_file(generate_key().public_key(), *signature, file);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().find("another key"), std::string::npos) << foreign.error();
}

TEST_F(MinisignTest, UnsignedOrMangledSignatureTextsAreRefused) {
    auto text = sign_file(key, file, "version:0.3.19");
    ASSERT_TRUE(text);
    // "untrusted comment" contains the same words, so the search runs from the end. The cut keeps
    // the first comment and the signature line and drops the trusted comment with its signature.
    std::string truncated = text->substr(0, text->rfind("trusted comment"));
    std::string bad_base64 = *text;
    // Lands on the third character of the signature line; '*' is not in the Base64 alphabet.
    bad_base64[text->find('\n') + 3] = '*';
    std::string unknown_algorithm = *text;
    // "ED" -> "EE" in the signature line's first bytes: the Base64 of "ED" begins "RUQ".
    const size_t line = text->find('\n') + 1;
    // The third Base64 character starts with the low four bits of the second byte: 0100 for 'D'
    // gives 'Q', and 0101 for 'E' gives 'U'. The line still decodes to the same length, so only
    // the algorithm check can refuse it.
    unknown_algorithm.replace(line, 3, "RUU");
    for (const std::string& candidate : {std::string(), std::string("hello"), truncated, bad_base64,
                                         unknown_algorithm}) {
        EXPECT_FALSE(parse_signature(candidate)) << candidate;
    }
}

TEST_F(MinisignTest, ToolSignaturesVerifyHashedAndLegacy) {
    const ToolKeys keys = tool_keys(dir.path());
    auto pub = parse_public_key(read_text(keys.pub));
    ASSERT_TRUE(pub) << pub.error();
    const std::string comment = "version:0.3.19 file:nelta-0.3.19-linux-x86_64.tar.gz";
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "hashed");
        const fs::path sig = dir.path() / (legacy ? "legacy.minisig" : "hashed.minisig");
        // -S signs a hash of the file and -Sl, the legacy form, signs the file's bytes directly.
        // The parsed signature has to record which it was, because verification must feed the
        // matching input to the key.
        std::vector<std::string> argv = {"minisign", legacy ? "-Sl" : "-S", "-s", keys.key.string(),
                                         "-m", file.string(), "-x", sig.string(), "-t", comment};
        auto signed_ = run_subprocess(argv, "");
        ASSERT_TRUE(signed_.ok() && signed_->succeeded()) << (signed_ ? signed_->err : signed_.error());
        auto signature = parse_signature(read_text(sig));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_EQ(signature->hashed, !legacy);
        EXPECT_EQ(signature->trusted_comment, comment);
        EXPECT_TRUE(verify_file(*pub, *signature, file));
        write_text(file, read_text(file) + "!");
        EXPECT_FALSE(verify_file(*pub, *signature, file));
        // Puts back the artefact that was changed just above, so the second pass starts from the
        // same contents as the first.
        SetUp();
    }
}

TEST_F(MinisignTest, OwnSignatureVerifiesWithTheTool) {
    const ToolKeys keys = tool_keys(dir.path());
    auto secret = parse_secret_key(read_text(keys.key));
    ASSERT_TRUE(secret) << secret.error();
    auto text = sign_file(*secret, file, "version:0.3.19 file:nelta-0.3.19-linux-x86_64.tar.gz");
    ASSERT_TRUE(text);
    const fs::path sig = dir.path() / "ours.minisig";
    write_text(sig, *text);
    // Checks the opposite direction: the tool must accept a signature made here with a key it
    // generated, and print the trusted comment.
    auto checked = run_subprocess({"minisign", "-V", "-p", keys.pub.string(), "-m", file.string(), "-x", sig.string()}, "");
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->succeeded()) << checked->err;
    EXPECT_NE(checked->out.find("version:0.3.19 file:nelta-0.3.19-linux-x86_64.tar.gz"), std::string::npos);

    // And one the tool refuses once the file changes.
    write_text(file, "something else");
    auto refused = run_subprocess({"minisign", "-V", "-p", keys.pub.string(), "-m", file.string(), "-x", sig.string()}, "");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->succeeded());
}

TEST_F(MinisignTest, PublicKeyInEachOfItsForms) {
    const ToolKeys keys = tool_keys(dir.path());
    const std::string file_text = read_text(keys.pub);
    // The key line decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
    // At four characters for three bytes that is 56, with no padding.
    const std::string line = file_text.substr(file_text.find('\n') + 1, 56);
    const std::string whole = base64_encode(file_text);
    EXPECT_EQ(line.size(), 56u);
    EXPECT_EQ(whole.size(), 152u);
    auto from_file = parse_public_key(file_text);
    ASSERT_TRUE(from_file) << from_file.error();
    for (const std::string& form : {line, whole, "  " + line + "\n"}) {
        auto parsed = parse_public_key(form);
        ASSERT_TRUE(parsed) << form << ": " << parsed.error();
        EXPECT_EQ(parsed->key, from_file->key);
        EXPECT_EQ(parsed->key_id, from_file->key_id);
    }
    // minisign names the key by the id in its file's comment.
    EXPECT_NE(file_text.find(key_id_text(from_file->key_id)), std::string::npos);
    EXPECT_EQ(public_key_line(*from_file), line);
    // Too little input in three lengths, then text that is valid Base64 but decodes to something
    // that isn't a key file.
    for (const std::string& bad : {std::string(), std::string("RWQ"), line.substr(0, 55),
                                   base64_encode("not a key file")}) {
        EXPECT_FALSE(parse_public_key(bad)) << bad;
    }
}

TEST_F(MinisignTest, SecretKeyFiles) {
    // The tool's unencrypted key gives the public key of its .pub file.
    const ToolKeys keys = tool_keys(dir.path());
    auto secret = parse_secret_key(read_text(keys.key));
    ASSERT_TRUE(secret) << secret.error();
    auto pub = parse_public_key(read_text(keys.pub));
    ASSERT_TRUE(pub);
    EXPECT_EQ(secret->public_key().key, pub->key);
    EXPECT_EQ(secret->key_id, pub->key_id);

    // Our own file round-trips, checksum included.
    auto again = parse_secret_key(secret_key_file(key));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->key, key.key);
    EXPECT_EQ(parse_public_key(public_key_file(key.public_key()))->key, key.public_key().key);

    // A key encrypted with a password, and damaged ones.
    const std::string text = secret_key_file(key);
    const size_t at = text.find('\n') + 1;
    auto bytes = *base64_decode(text.substr(at, text.find('\n', at) - at));
    // Builds a key file that differs from the valid one in a single decoded byte, so each refusal
    // can be traced to that byte.
    auto with = [&](size_t offset, char value) {
        std::string changed = bytes;
        changed[offset] = value;
        return text.substr(0, at) + base64_encode(changed) + "\n";
    };
    // Bytes 2 and 3 name the key derivation, which is "Sc" when a password is used. The error has
    // to mention encryption, so the user learns that the file is not simply damaged.
    auto encrypted = parse_secret_key(with(2, 'S'));
    ASSERT_FALSE(encrypted);
    EXPECT_NE(encrypted.error().find("encrypted"), std::string::npos);
    // The secret key takes up bytes 62 to 125 and the checksum 126 to 157, so offsets 70 and 130
    // hit one each. XOR with 1 always changes the byte, whatever the random key holds.
    EXPECT_FALSE(parse_secret_key(with(70, static_cast<char>(bytes[70] ^ 1))));  // the key
    EXPECT_FALSE(parse_secret_key(with(130, static_cast<char>(bytes[130] ^ 1))));  // its checksum
    EXPECT_FALSE(parse_secret_key(read_text(keys.pub)));
}

}  // namespace
}  // namespace nelta::minisign
