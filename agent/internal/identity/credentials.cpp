/*
 * Keeps one credential per server in agent.json as a versioned JSON table. Every public call holds
 * one process-wide mutex for its whole read-change-write: it reloads the file through loadLocked,
 * changes the table in memory and, only when something changed, passes the whole table to saveAll.
 * saveAll writes a 0600 temp file and renames it over agent.json, so the file is replaced in one
 * step rather than edited in place.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "agent/internal/identity/files_internal.h"
#include "agent/internal/identity/identity.h"

namespace quorvin::agent::identity {

namespace {

constexpr char kCredentialsFile[] = "agent.json";
// A file whose "v" differs from this reads as empty and is overwritten by the next save.
constexpr int64_t kVersion = 2;

using Table = std::map<std::string, Credential>;

struct credentialsFile {
  int64_t V = 0;
  Table Servers;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("v", &credentialsFile::V),
                              Field("servers", &credentialsFile::Servers));
  }
};

// Held for every read-change-write of agent.json in this process.
std::mutex& credentialsMu() {
  // A function-local static is initialised once, even under concurrent first calls, so every
  // operation locks the same mutex.
  static std::mutex mu;
  return mu;
}

Result<Table> loadLocked(const std::string& dir) {
  auto content = readSecretFile(dir + "/" + kCredentialsFile);
  if (!content) return content.error();
  Table out;
  // A missing file reads as an empty table, not as an error.
  if (!*content) return out;
  credentialsFile f;
  // A file that does not decode, or of another version, holds nothing this build can use: every
  // server enrols again and the next save replaces it.
  if (base::json::Unmarshal(**content, f) || f.V != kVersion) return out;
  // Entries with an empty token are dropped here, so the next save also removes them from the
  // file.
  for (auto& [name, c] : f.Servers)
    if (!c.AgentToken.empty()) out.emplace(name, std::move(c));
  return out;
}

Error saveAll(const std::string& dir, Table table) {
  credentialsFile f{.V = kVersion, .Servers = std::move(table)};
  auto text = base::json::MarshalIndent(f, "", "  ");
  if (!text) return text.error();
  auto tmp = writeTemp(dir, "agent-*.json.tmp", *text);
  if (!tmp) return tmp.error();
  const std::string path = dir + "/" + kCredentialsFile;
  // The rename swaps in the new content in one step; on failure the temp file is unlinked so none
  // is left in the directory.
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    Error cause = base::errors::New(
        fmt::format("rename {} {}: {}", *tmp, path, base::errors::ErrnoText(errno)));
    ::unlink(tmp->c_str());
    return base::errors::Make(fmt::format("identity: publish {}: {}", kCredentialsFile, cause.text()),
                              {cause});
  }
  // By this point the new content is already published, so a chmod failure reports an error even
  // though the table was saved.
  if (::chmod(path.c_str(), 0600) != 0)
    return base::errors::New(fmt::format("chmod {}: {}", path, base::errors::ErrnoText(errno)));
  return Error();
}

}  // namespace

Result<Table> LoadCredentials(const std::string& data_dir) {
  std::lock_guard lock(credentialsMu());
  return loadLocked(data_dir);
}

Error SaveCredential(const std::string& data_dir, const std::string& server, const Credential& c) {
  if (server.empty()) return base::errors::New("identity: credential needs a server name");
  std::lock_guard lock(credentialsMu());
  auto table = loadLocked(data_dir);
  if (!table) return table.error();
  (*table)[server] = c;
  return saveAll(data_dir, std::move(*table));
}

Error DeleteCredential(const std::string& data_dir, const std::string& server) {
  std::lock_guard lock(credentialsMu());
  auto table = loadLocked(data_dir);
  if (!table) return table.error();
  // Nothing was removed, so the file is not rewritten.
  if (table->erase(server) == 0) return Error();
  return saveAll(data_dir, std::move(*table));
}

Result<int64_t> PruneCredentials(const std::string& data_dir, const std::vector<std::string>& keep) {
  std::lock_guard lock(credentialsMu());
  auto table = loadLocked(data_dir);
  if (!table) return table.error();
  // erase_if on a map returns how many entries went; each name is looked up linearly in keep.
  int64_t removed = static_cast<int64_t>(std::erase_if(*table, [&](const auto& entry) {
    return std::find(keep.begin(), keep.end(), entry.first) == keep.end();
  }));
  // Without removals there is no write, so the file's bytes and inode stay the same.
  if (removed == 0) return int64_t{0};
  if (Error err = saveAll(data_dir, std::move(*table))) return err;
  return removed;
}

}  // namespace quorvin::agent::identity
