/*
 * Tests for SecretBox and its key file, each run in a fresh TempDir from the store's test kit that
 * is removed when the fixture ends. They check that the key file and its new directory are created
 * with owner-only modes, and that a second load reads the same key back. They check the seal and
 * open rules under a random key, including rejection of damaged text and of a different key. They
 * check that an empty key file is replaced, while a key file of any other wrong size is refused
 * and left as it is.
 */
#include "server-core/store/secret.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::store {
namespace {

namespace fs = std::filesystem;
namespace errors = base::errors;

class SecretTest : public ::testing::Test {
 protected:
  // TempDir leaves path() empty when it cannot make its directory, so this fatal check stops every
  // test before it could write anywhere else.
  void SetUp() override { ASSERT_FALSE(root_.path().empty()); }
  testing::TempDir root_{"secret"};
};

TEST_F(SecretTest, KeyFileIsCreatedOwnerOnlyAndReusedAcrossStarts) {
  // The "server" directory does not exist yet, so LoadOrCreate has to create it as well as the key
  // file.
  std::string key_path = SecretBox::KeyPathBeside((fs::path(root_.path()) / "server/quorvin.db").string());
  EXPECT_EQ(key_path, (fs::path(root_.path()) / "server" / "secret.key").string());

  // With the umask cleared, the modes checked below are exactly the ones LoadOrCreate sets, not
  // whatever the process mask narrows them to; the old mask is restored at once.
  mode_t old = ::umask(0);
  Result<SecretBox> box = SecretBox::LoadOrCreate(key_path);
  ::umask(old);
  ASSERT_TRUE(box) << box.error().text();
  struct stat st;
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((fs::path(root_.path()) / "server").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  Result<std::string> sealed = box->Seal("hunter2 密码");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(SecretBox::IsSealed(*sealed));
  // The plain text must not show through anywhere in the sealed form.
  EXPECT_EQ(sealed->find("hunter2"), std::string::npos);

  // The next start reads the same key and opens what the last one sealed.
  Result<SecretBox> again = SecretBox::LoadOrCreate(key_path);
  ASSERT_TRUE(again);
  Result<std::string> plain = again->Open(*sealed);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, "hunter2 密码");
}

TEST_F(SecretTest, SealOpenRules) {
  Result<std::string> key = base::crypto::RandomBytes(32);
  ASSERT_TRUE(key);
  Result<SecretBox> box = SecretBox::FromKey(*key);
  ASSERT_TRUE(box);

  // The same value sealed twice differs (fresh nonce) and both open.
  Result<std::string> a = box->Seal("token-123"), b = box->Seal("token-123");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(box->Open(*b).value_or(""), "token-123");

  // Values written before sealing existed read unchanged; empty stays empty.
  EXPECT_EQ(box->Open("plain-password").value_or("?"), "plain-password");
  EXPECT_EQ(box->Seal("").value_or("?"), "");
  EXPECT_EQ(box->Open("").value_or("?"), "");

  std::string other_key = *key;
  other_key[0] ^= 1;
  Result<SecretBox> other = SecretBox::FromKey(other_key);
  ASSERT_TRUE(other);
  std::string tampered = *a;
  // Swapping 'A' and 'B' at offset 20 past the prefix changes exactly one base64 character of the
  // body while keeping it decodable, so only authentication can catch it.
  tampered[SecretBox::kPrefix.size() + 20] = tampered[SecretBox::kPrefix.size() + 20] == 'A' ? 'B' : 'A';
  // Covers three cases: text that is not base64, "AAAA", which decodes to just three bytes (fewer
  // than a GCM tag alone), and a body with one byte altered.
  for (const std::string& bad : {std::string(SecretBox::kPrefix) + "not base64!", std::string(SecretBox::kPrefix) + "AAAA",
                                 tampered}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(errors::Is(box->Open(bad).error(), ErrSecretUnreadable()));
  }
  // other's key differs from box's by one bit in the first byte.
  EXPECT_TRUE(errors::Is(other->Open(*a).error(), ErrSecretUnreadable())) << "wrong key";

  // "short" is 5 bytes, not kKeySize.
  EXPECT_FALSE(SecretBox::FromKey("short"));
}

TEST_F(SecretTest, EmptyKeyFileIsReplacedAndNothingIsLeftAside) {
  // What a crash between creating the file and writing its bytes leaves behind.
  std::string key_path = root_.Path("secret.key");
  // Creates a zero-length key file.
  std::ofstream(key_path).close();
  ASSERT_EQ(fs::file_size(key_path), 0u);

  Result<SecretBox> box = SecretBox::LoadOrCreate(key_path);
  ASSERT_TRUE(box) << box.error().text();
  struct stat st;
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  Result<std::string> sealed = box->Seal("token");
  ASSERT_TRUE(sealed);
  Result<SecretBox> again = SecretBox::LoadOrCreate(key_path);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Open(*sealed).value_or("?"), "token");

  // The only entry left must be secret.key, so no file written aside during replacement survives.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secret.key"});
}

TEST_F(SecretTest, DamagedKeyFileIsRefusedNotReplaced) {
  std::string key_path = (fs::path(root_.path()) / "secret.key").string();
  std::ofstream(key_path) << "too short";
  Result<SecretBox> box = SecretBox::LoadOrCreate(key_path);
  ASSERT_FALSE(box);
  // "too short" is 9 bytes, so the error names both sizes; the file size checked next shows it was
  // not overwritten.
  EXPECT_NE(box.error().text().find("want 32 bytes, found 9"), std::string::npos) << box.error().text();
  EXPECT_EQ(fs::file_size(key_path), 9u);
}

}  // namespace
}  // namespace quorvin::servercore::store
