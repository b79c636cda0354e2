#include "server-core/store/secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::store {

namespace errors = base::errors;
namespace crypto = base::crypto;

const Error& ErrSecretUnreadable() {
  static const Error e = errors::New("store: sealed secret cannot be opened (wrong key or damaged text)");
  return e;
}

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

Error FileError(std::string_view op, const std::string& path, int errnum) {
  return errors::New(fmt::format("{} {}: {}", op, path, errors::ErrnoText(errnum)));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Result<std::string> ReadKey(const std::string& path, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return FileError("stat", path, errno);
  if (st.st_size != static_cast<off_t>(SecretBox::kKeySize))
    return errors::New(fmt::format("key file {}: want {} bytes, found {}", path, SecretBox::kKeySize,
                                   static_cast<int64_t>(st.st_size)));
  // A key file someone loosened is tightened again rather than refused.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  std::string key(SecretBox::kKeySize, '\0');
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("read", path, errno);
    if (n == 0) return errors::New(fmt::format("key file {}: short read", path));
    got += static_cast<size_t>(n);
  }
  return key;
}

Result<std::string> CreateKey(const std::string& path, int fd) {
  Result<std::string> key = crypto::RandomBytes(SecretBox::kKeySize);
  if (!key) return key.error();
  if (::fchmod(fd, 0600) != 0) return FileError("chmod", path, errno);
  size_t put = 0;
  while (put < key->size()) {
    ssize_t n = ::write(fd, key->data() + put, key->size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("write", path, errno);
    put += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return FileError("sync", path, errno);
  return key;
}

}  // namespace

std::string SecretBox::KeyPathBeside(const std::string& db_path) {
  return (std::filesystem::path(db_path).parent_path() / std::string(kKeyFileName)).string();
}

Result<SecretBox> SecretBox::LoadOrCreate(const std::string& key_path) {
  if (Error e = MakeOwnerOnlyDirs(std::filesystem::path(key_path).parent_path().string())) return e;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(key_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      Result<std::string> key = ReadKey(key_path, fd);
      ::close(fd);
      if (!key) return key.error();
      return SecretBox(std::move(*key));
    }
    if (errno != ENOENT) return FileError("open", key_path, errno);

    fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another process created it first: read theirs
      return FileError("create", key_path, errno);
    }
    Result<std::string> key = CreateKey(key_path, fd);
    ::close(fd);
    if (!key) {
      ::unlink(key_path.c_str());  // a partial key file would fail every later start
      return key.error();
    }
    return SecretBox(std::move(*key));
  }
  return errors::New(fmt::format("key file {}: created and removed concurrently", key_path));
}

Result<SecretBox> SecretBox::FromKey(std::string_view key) {
  if (key.size() != kKeySize) return errors::New(fmt::format("secret key: want {} bytes, got {}", kKeySize, key.size()));
  return SecretBox(std::string(key));
}

Result<std::string> SecretBox::Seal(std::string_view plain) const {
  if (plain.empty()) return std::string();
  Result<std::string> nonce = crypto::RandomBytes(kNonceSize);
  if (!nonce) return nonce.error();

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out = *nonce;
  out.resize(kNonceSize + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key_.data()),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + kNonceSize + plain.size()) != 1)
    return errors::New("store: sealing secret failed");
  return std::string(kPrefix) + crypto::Base64Std(out);
}

Result<std::string> SecretBox::Open(std::string_view stored) const {
  if (!IsSealed(stored)) return std::string(stored);
  Result<std::string> raw = crypto::DecodeBase64Std(stored.substr(kPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize) return ErrSecretUnreadable();

  const auto* src = reinterpret_cast<const unsigned char*>(raw->data());
  size_t body = raw->size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  std::string tag = raw->substr(kNonceSize + body);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key_.data()), src) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, src + kNonceSize, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) != 1)
    return ErrSecretUnreadable();
  return plain;
}

}  // namespace quorvin::servercore::store
