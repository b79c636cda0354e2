/*
 * Tests LoadOrCreateKey, which keeps a base64 Ed25519 seed in agent.key under a data directory and
 * returns a 64-byte key made of the seed followed by its public key. A missing or malformed file
 * is replaced with a fresh seed, and the file and directory modes are forced to 0600 and 0700. A
 * path that can't be read is reported and left alone. Each test gets a new temporary root, and
 * dir_ sits two levels below it, so the code under test must create the whole path.
 */
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/internal/identity/identity.h"
#include "base/crypto/crypto.h"

namespace quorvin::agent::identity {
namespace {

namespace fs = std::filesystem;
namespace crypto = base::crypto;

class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-key-XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, so tmpl then holds the path of the directory it
    // created.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // dir_ is not created here; the tests that need it call WriteKeyFile or create it themselves.
    dir_ = root_ + "/data/agent";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Returns the file's exact bytes, so the tests can tell whether a trailing newline or blanks
  // were written.
  std::string KeyFile() {
    std::ifstream in(dir_ + "/agent.key", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The directory gets default permissions and the file gets the given mode, which lets a test
  // check that the loader tightens both.
  void WriteKeyFile(const std::string& text, unsigned mode = 0600) {
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/agent.key", std::ios::binary | std::ios::trunc) << text;
    ::chmod((dir_ + "/agent.key").c_str(), mode);
  }
  static unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are kept, so 0600 compares equal whatever the file type bits are.
    return st.st_mode & 0777;
  }

  std::string root_, dir_;
};

// RFC 8032, section 7.1, test 1.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kSignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

// Signs msg with OpenSSL's own Ed25519 code, using only the first 32 bytes of key (the seed). The
// result doesn't depend on how the loader derived the public half.
std::string Sign(const std::string& key, const std::string& msg) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), 32);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  EXPECT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey), 1);
  EXPECT_EQ(EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                           msg.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return std::string(reinterpret_cast<char*>(sig), len);
}

// The seed on disk must come back as seed plus the published public key, and must sign the empty
// message to the published signature.
TEST_F(KeyTest, Rfc8032VectorFromTheKeyFile) {
  std::string seed = *crypto::HexDecode(kSeedHex);
  WriteKeyFile(crypto::Base64Std(seed));
  auto key = LoadOrCreateKey(dir_);
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_EQ(key->size(), kPrivateKeySize);
  EXPECT_EQ(crypto::HexEncode(key->substr(0, 32)), kSeedHex);
  EXPECT_EQ(crypto::HexEncode(key->substr(32)), kPublicHex);
  EXPECT_EQ(crypto::HexEncode(Sign(*key, "")), kSignatureHex);
}

TEST_F(KeyTest, KeptOrReplaced) {
  const std::string seed(32, '\x07');
  const std::string b64 = crypto::Base64Std(seed);
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool kept;
  };
  // Base64 of 31, 32 and 33 bytes is 44 characters each time (with two, one or no '=' padding), so
  // the loader must check the decoded length and not the text length. Blanks and CRLF around a
  // valid seed are tolerated.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"trailing newline and blanks", b64 + "\n  ", true},
      {"leading blanks and CRLF", "  " + b64 + "\r\n", true},
      {"31 bytes", crypto::Base64Std(seed.substr(1)), false},
      {"33 bytes", crypto::Base64Std(seed + "x"), false},
      {"not base64", "not a key!", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // root_ itself is removed too, so every case starts with no directory at all.
    fs::remove_all(root_);
    // Files are written 0644 so the later 0600 check shows the mode is tightened even when the
    // seed is kept.
    if (c.file) WriteKeyFile(*c.file, 0644);
    auto key = LoadOrCreateKey(dir_);
    ASSERT_TRUE(key) << c.name << ": " << key.error().text();
    ASSERT_EQ(key->size(), 64u) << c.name;
    EXPECT_EQ(key->substr(0, 32) == seed, c.kept) << c.name;
    EXPECT_EQ(Mode(dir_ + "/agent.key"), 0600u) << c.name;
    EXPECT_EQ(Mode(dir_), 0700u) << c.name;
    if (!c.kept) {
      // The new seed is on disk alone, 44 characters without a newline, and loads again.
      EXPECT_EQ(KeyFile(), crypto::Base64Std(key->substr(0, 32))) << c.name;
      // 44 is the base64 length of 32 bytes: 11 groups of 4 characters, the last ending in one
      // '='.
      EXPECT_EQ(KeyFile().size(), 44u);
      auto again = LoadOrCreateKey(dir_);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *key) << c.name;
    }
    // Only agent.key may remain in the directory; a leftover temporary file from the write would
    // fail here.
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename(), "agent.key") << c.name;  // no temp file left
  }
}

TEST_F(KeyTest, UnreadableKeyIsReportedNotReplaced) {
  // A directory stands where the key file should be, so the read fails. The loader must return
  // that error and must not put a new key in its place.
  fs::create_directories(dir_ + "/agent.key");
  auto key = LoadOrCreateKey(dir_);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "read " + dir_ + "/agent.key: is a directory");
  EXPECT_TRUE(fs::is_directory(dir_ + "/agent.key"));

  fs::remove_all(root_);
  fs::create_directories(root_);
  // A regular file at root_/data blocks creating the data directory, so loading must fail.
  std::ofstream(root_ + "/data") << "a file";
  EXPECT_FALSE(LoadOrCreateKey(dir_));
}

TEST_F(KeyTest, ExistingDirectoryBecomesOwnerOnly) {
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(LoadOrCreateKey(dir_));
  EXPECT_EQ(Mode(dir_), 0700u);
}

}  // namespace
}  // namespace quorvin::agent::identity
