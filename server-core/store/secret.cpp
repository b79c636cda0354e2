/*
 * Seals short secrets with AES-256-GCM under a key kept in a file beside the database.
 * LoadOrCreate opens that key file, or creates it without ever exposing a partial one (temporary
 * file, sync, then link or rename, then directory sync). It goes round again when another process
 * creates or replaces the key between steps. FromKey builds a box from key bytes already in hand.
 * Seal stores kPrefix plus base64 of nonce, ciphertext and tag, and Open reverses it, returning
 * any value IsSealed rejects unchanged.
 */
#include "server-core/store/secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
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

// One shared error that Open returns for bad base64, text too short to hold nonce and tag, or a
// failed decryption or tag check, so a wrong key and damaged text look the same to callers.
const Error& ErrSecretUnreadable() {
  static const Error e = errors::New("store: sealed secret cannot be opened (wrong key or damaged text)");
  return e;
}

namespace {

// Standard AES-GCM sizes: a fresh random 12-byte nonce is stored in front of the ciphertext and
// the 16-byte tag after it.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

Error FileError(std::string_view op, const std::string& path, int errnum) {
  return errors::New(fmt::format("{} {}: {}", op, path, errors::ErrnoText(errnum)));
}

// Lets unique_ptr free the OpenSSL cipher context on every return path of Seal and Open, including
// the early error returns.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Reads exactly kKeySize bytes from an already open fd; a file of any other size is an error,
// never a truncated or padded key.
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
  // read may return fewer bytes than asked, so it loops until the key is full, retries on EINTR
  // and treats an early end of file as an error.
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("read", path, errno);
    if (n == 0) return errors::New(fmt::format("key file {}: short read", path));
    got += static_cast<size_t>(n);
  }
  return key;
}

// Sentinel that WriteNewKey returns when a key file already exists at path; LoadOrCreate matches
// it with errors::Is and reads that file instead.
const Error& KeyFileExists() {
  static const Error e = errors::New("key file exists");
  return e;
}

// Syncs the directory itself, so a rename or link done in it survives a crash and not only the
// file's bytes.
Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FileError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = FileError("sync", dir, errno);
  ::close(fd);
  return err;
}

// Writes a fresh key to a temporary file beside path and syncs it, then puts it in place: over
// the file at path when replace is set, else only where no file exists yet (EEXIST then means
// another process was first). A crash at any point leaves either no key file or a whole one.
Result<std::string> WriteNewKey(const std::string& path, bool replace) {
  Result<std::string> key = crypto::RandomBytes(SecretBox::kKeySize);
  if (!key) return key.error();
  // mkostemp replaces the six X's with a unique name in the same directory, so the later rename or
  // link stays within one filesystem.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return FileError("create", tmp, errno);
  // Cleanup for every failure path: closes fd only while it is still open and removes the
  // temporary file, so no partial key is left beside path.
  auto fail = [&](Error e) -> Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // Restricts the file to its owner before any key byte is written to it.
  if (::fchmod(fd, 0600) != 0) return fail(FileError("chmod", tmp, errno));
  size_t put = 0;
  while (put < key->size()) {
    ssize_t n = ::write(fd, key->data() + put, key->size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(FileError("write", tmp, errno));
    put += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(FileError("sync", tmp, errno));
  ::close(fd);
  // Marks the descriptor as closed so that fail does not close it a second time.
  fd = -1;
  if (replace) {
    // rename swaps the new file in atomically, so a reader sees either the old file or the whole
    // new key.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(FileError("rename", tmp, errno));
  } else {
    // link, unlike rename, refuses an existing target with EEXIST, which tells two processes
    // creating the key at the same time apart; the temporary name is removed in either case.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      if (err == EEXIST) return KeyFileExists();
      return FileError("link", path, err);
    }
    ::unlink(tmp.c_str());
  }
  // A bare file name has an empty parent path, which means the current directory.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (Error e = SyncDir(dir.empty() ? "." : dir)) return e;
  return key;
}

// Two stat results name the same file when both device and inode match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// The key file is named kKeyFileName and sits in the database file's own directory.
std::string SecretBox::KeyPathBeside(const std::string& db_path) {
  return (std::filesystem::path(db_path).parent_path() / std::string(kKeyFileName)).string();
}

// Up to four rounds; each round starts again from opening the path whenever another process
// created or replaced the key between steps.
Result<SecretBox> SecretBox::LoadOrCreate(const std::string& key_path) {
  if (Error e = MakeOwnerOnlyDirs(std::filesystem::path(key_path).parent_path().string())) return e;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // O_NOFOLLOW refuses a symlink at the key path instead of reading through it.
    int fd = ::open(key_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno != ENOENT) return FileError("open", key_path, errno);
      Result<std::string> key = WriteNewKey(key_path, /*replace=*/false);
      if (!key && errors::Is(key.error(), KeyFileExists())) continue;  // another process was first: read theirs
      if (!key) return key.error();
      return SecretBox(std::move(*key));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return FileError("stat", key_path, err);
    }
    // For a non-empty file, ReadKey rejects any size other than kKeySize.
    if (st.st_size != 0) {
      Result<std::string> key = ReadKey(key_path, fd);
      ::close(fd);
      if (!key) return key.error();
      return SecretBox(std::move(*key));
    }
    // An empty key file is what a crash between creating it and writing its bytes left behind
    // (before keys were written aside and renamed into place); nothing was sealed under it.
    // The lock and the second look keep two starts from replacing each other's new key.
    if (::flock(fd, LOCK_EX) != 0) {
      int err = errno;
      ::close(fd);
      return FileError("lock", key_path, err);
    }
    struct stat now;
    // Stats the path, not the fd: the same inode, still empty, means no one replaced the file
    // while this process waited for the lock.
    const bool still_empty = ::stat(key_path.c_str(), &now) == 0 && SameFile(now, st) && now.st_size == 0;
    if (!still_empty) {
      ::close(fd);
      continue;  // replaced meanwhile: read the new one
    }
    // Renames over the empty file. The other process, once it gets the lock on the old inode,
    // finds that the path now names a different file and goes round again to read this key.
    Result<std::string> key = WriteNewKey(key_path, /*replace=*/true);
    ::close(fd);  // only now: the lock holds off the other start until the new key is in place
    if (!key) return key.error();
    return SecretBox(std::move(*key));
  }
  // Reached only when all four rounds lost a race with another process.
  return errors::New(fmt::format("key file {}: changed by another process while loading", key_path));
}

// Checks only the length; the key bytes are copied into the box.
Result<SecretBox> SecretBox::FromKey(std::string_view key) {
  if (key.size() != kKeySize) return errors::New(fmt::format("secret key: want {} bytes, got {}", kKeySize, key.size()));
  return SecretBox(std::string(key));
}

// Empty input gives empty output with no nonce, so an empty value stays empty. Example: 5 plain
// bytes give 12+5+16 = 33 raw bytes, which become 44 base64 characters after kPrefix.
Result<std::string> SecretBox::Seal(std::string_view plain) const {
  if (plain.empty()) return std::string();
  Result<std::string> nonce = crypto::RandomBytes(kNonceSize);
  if (!nonce) return nonce.error();

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out = *nonce;
  // GCM adds no padding, so the ciphertext is exactly plain.size() bytes, the Final call writes
  // nothing more, and the tag goes straight after the ciphertext.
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

// Values IsSealed rejects come back as stored. A sealed value must decode to at least 28 bytes,
// which is nonce plus tag with an empty body.
Result<std::string> SecretBox::Open(std::string_view stored) const {
  if (!IsSealed(stored)) return std::string(stored);
  Result<std::string> raw = crypto::DecodeBase64Std(stored.substr(kPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize) return ErrSecretUnreadable();

  const auto* src = reinterpret_cast<const unsigned char*>(raw->data());
  size_t body = raw->size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  // The tag is the last 16 bytes. It is set before DecryptFinal, which checks it over the body and
  // fails on any mismatch.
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
