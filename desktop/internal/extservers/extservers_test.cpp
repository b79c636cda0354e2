/*
 * Exercises Manager against a temporary data root. The tests cover the file format and mode,
 * duplicate and transport refusals, grant changes, token clearing, and the read flag after
 * unusable files. They also cover a failed write and the counted change callbacks. Each test opens
 * managers through the fixture, which counts callbacks under its own mutex and waits on a
 * condition variable.
 */
#include "desktop/internal/extservers/extservers.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/internal/testkit/testkit.h"

namespace quorvin::desktop::extservers {
namespace {

namespace fs = std::filesystem;
using base::time::Millisecond;
using Perms = std::vector<std::string>;

// A default context; Manager's operations leave their context parameter unnamed and unused.
const base::Context kBg;

std::string Read(const std::string& p) {
  std::stringstream ss;
  ss << std::ifstream(p).rdbuf();
  return ss.str();
}

// Each spec carries the token "tok-" plus its name, so the file shows whose token is whose.
api::LocalAgentServerSpec Spec(std::string name, std::string url, std::optional<Perms> perms = std::nullopt) {
  std::string token = "tok-" + name;
  return {std::move(name), std::move(url), std::move(token), false, std::move(perms)};
}

class ExtServers : public ::testing::Test {
 protected:
  std::string File() const { return dir_.path() + "/agent-servers.json"; }
  // A 50 ms delay keeps the callback waits short, and each callback bumps the counter and wakes
  // waiters.
  std::unique_ptr<Manager> Open() {
    return Manager::Open(dir_.path(), nullptr, [this] {
      std::lock_guard l(mu_);
      changes_++;
      cv_.notify_all();
    }, Millisecond * 50);
  }
  // Waits up to 20 seconds for at least n callbacks and returns false on timeout.
  bool WaitChanges(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return changes_ >= n; });
  }
  testkit::TempDir dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;
};

TEST_F(ExtServers, AddWritesTheSortedFileWithTheDefaultGrant) {
  auto m = Open();
  // With no file yet, the list counts as read.
  EXPECT_TRUE(m->ListRead());
  ASSERT_TRUE(m->Add(kBg, Spec("lab", "https://lab.example")));
  // Perms{} is an explicitly empty grant and must be stored as [], not replaced by the default.
  auto edge = m->Add(kBg, Spec("edge", "http://127.0.0.1:8080", Perms{}));
  ASSERT_TRUE(edge) << edge.error().text();
  EXPECT_TRUE(edge->Permissions.empty());
  EXPECT_FALSE(edge->Enrolled);
  // A server just added is being connected to, until the agent reports on it.
  EXPECT_EQ(edge->Status.State, "connecting");
  // An otherwise empty status marshals to just its state.
  EXPECT_EQ(base::json::Marshal(edge->Status).value_or(""), R"({"state":"connecting"})");
  // edge comes first although it was added second, because save sorts by name. tls_insecure is
  // absent because it is false and omitted when empty. lab carries the 11 default IDs in catalogue
  // order.
  EXPECT_EQ(Read(File()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"name\": \"edge\",\n"
            "      \"url\": \"http://127.0.0.1:8080\",\n"
            "      \"permissions\": [],\n"
            "      \"enroll_token\": \"tok-edge\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"lab\",\n"
            "      \"url\": \"https://lab.example\",\n"
            "      \"permissions\": [\n"
            "        \"probe.icmp\",\n"
            "        \"probe.dns\",\n"
            "        \"probe.http\",\n"
            "        \"probe.tcp\",\n"
            "        \"probe.nat\",\n"
            "        \"network.gateway.probe\",\n"
            "        \"network.interface.status.read\",\n"
            "        \"network.interface.address.read\",\n"
            "        \"network.wifi.status.read\",\n"
            "        \"diagnostic.traceroute.icmp\",\n"
            "        \"diagnostic.traceroute.tcp\"\n"
            "      ],\n"
            "      \"enroll_token\": \"tok-lab\"\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st {};
  ::stat(File().c_str(), &st);
  // Only the permission bits are compared, which must be owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto entries = m->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Name, "edge");
  // One callback per successful Add.
  EXPECT_TRUE(WaitChanges(2));
  // A restart reads the same list.
  EXPECT_EQ(Open()->Entries(), entries);
}

TEST_F(ExtServers, RefusesDuplicatesAndPlainHttpElsewhere) {
  auto m = Open();
  ASSERT_TRUE(m->Add(kBg, Spec("lab", "https://lab.example")));
  auto by_name = m->Add(kBg, Spec("lab", "https://other.example"));
  EXPECT_TRUE(base::errors::Is(by_name.error(), api::ErrLocalAgentServerExists()));
  EXPECT_EQ(by_name.error().text(), "local agent server already exists");
  auto by_url = m->Add(kBg, Spec("other", "https://lab.example"));
  EXPECT_TRUE(base::errors::Is(by_url.error(), api::ErrLocalAgentServerExists()));
  // A URL clash names the server that already holds the URL.
  EXPECT_EQ(by_url.error().text(), "local agent server already exists: \"lab\" already points at https://lab.example");

  // Plain http to any host that is not this machine is refused, including a non-loopback IPv6
  // address.
  for (const char* url : {"http://lab2.example", "http://192.168.1.5:8080", "http://[::2]"}) {
    auto r = m->Add(kBg, Spec("plain", url));
    ASSERT_FALSE(r) << url;
    // The user's input is refused (the API answers 400 with this text), not a failure of the list.
    EXPECT_TRUE(base::errors::Is(r.error(), api::ErrLocalAgentServerRefused())) << url;
    EXPECT_EQ(r.error().text(),
              "local agent server URL must use https for a server on another machine: "
              "its enrolment and agent tokens would cross the network unencrypted");
  }
  // The names come from the growing list size, giving local-1, local-2 and local-3 after lab.
  for (const char* url : {"http://localhost:9000", "http://127.0.0.9", "http://[::1]:8080"})
    EXPECT_TRUE(m->Add(kBg, Spec(std::string("local-") + std::to_string(m->Entries().size()), url))) << url;
  EXPECT_EQ(m->Entries().size(), 4u);
}

TEST_F(ExtServers, ChangesAndTokens) {
  auto m = Open();
  ASSERT_TRUE(m->Add(kBg, Spec("lab", "https://lab.example", Perms{"probe.icmp"})));
  // nullopt replaces the one-permission grant with the default.
  ASSERT_TRUE(m->SetPermissions(kBg, "lab", std::nullopt).ok());
  EXPECT_EQ(*m->Entries()[0].Permissions, DefaultGrant());
  ASSERT_TRUE(m->SetPermissions(kBg, "lab", Perms{}).ok());
  EXPECT_TRUE(m->Entries()[0].Permissions->empty());
  EXPECT_TRUE(base::errors::Is(m->SetPermissions(kBg, "nope", std::nullopt), api::ErrLocalAgentServerNotFound()));

  auto list = m->List(kBg).value();
  // Enrolled is false while the token is stored, and "stopped" comes from the null status
  // function.
  EXPECT_FALSE(list[0].Enrolled);
  EXPECT_EQ(list[0].Status.State, "stopped");
  m->ClearToken("lab");
  EXPECT_TRUE(m->List(kBg).value()[0].Enrolled);
  // The cleared token is empty and so omitted from the rewritten file.
  EXPECT_EQ(Read(File()).find("enroll_token"), std::string::npos);

  // Nothing to clear writes nothing.
  fs::remove(File());
  m->ClearToken("lab");
  m->ClearToken("nope");
  EXPECT_FALSE(fs::exists(File()));

  EXPECT_TRUE(base::errors::Is(m->Remove(kBg, "nope"), api::ErrLocalAgentServerNotFound()));
  ASSERT_TRUE(m->Remove(kBg, "lab").ok());
  // Removing the last server still writes the file, with an empty array.
  EXPECT_EQ(Read(File()), "{\n  \"schema_version\": 1,\n  \"servers\": []\n}");
  EXPECT_TRUE(WaitChanges(4));  // add, two grants, remove; not the cleared token
  // With a 50 ms delay, 200 ms more is ample for any fifth callback to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard l(mu_);
  EXPECT_EQ(changes_, 4);
}

TEST_F(ExtServers, NullGrantIsKeptOnRewrite) {
  // "extra" is unknown to Entry, and permissions null must survive a rewrite as null.
  std::ofstream(File()) << R"({"schema_version":1,"servers":[{"name":"old","url":"https://old.example","permissions":null,"extra":1}]})";
  auto m = Open();
  ASSERT_EQ(m->Entries().size(), 1u);
  EXPECT_FALSE(m->Entries()[0].Permissions.has_value());
  ASSERT_TRUE(m->Add(kBg, Spec("new", "https://new.example")));
  // The expected text has permissions null as the old entry's last field, so neither "extra" nor
  // an empty token is written back.
  EXPECT_NE(Read(File()).find("\"name\": \"old\",\n      \"url\": \"https://old.example\",\n      \"permissions\": null\n"),
            std::string::npos)
      << Read(File());
  // A null grant lists as empty.
  EXPECT_TRUE(m->List(kBg).value()[1].Permissions.empty());
}

// An unusable file is left alone and the list counts as unread until a change is saved; the
// first change writes a version-1 file with only the new list.
TEST_F(ExtServers, UnusableFileAndTheReadFlag) {
  // A file with schema version 2 and a file that is not JSON are both unusable.
  for (const char* text : {R"({"schema_version":2,"servers":[{"name":"x","url":"https://x"}]})", "{oops"}) {
    std::ofstream(File()) << text;
    auto m = Open();
    EXPECT_TRUE(m->Entries().empty());
    EXPECT_FALSE(m->ListRead()) << text;
    // The unusable file stays byte for byte until a change replaces it.
    EXPECT_EQ(Read(File()), text);
    ASSERT_TRUE(m->Add(kBg, Spec("lab", "https://lab.example")));
    EXPECT_TRUE(m->ListRead());
    // A second manager reads the version-1 file that the Add wrote, holding only the new entry.
    EXPECT_EQ(Open()->Entries().size(), 1u);
    fs::remove(File());
  }
}

TEST_F(ExtServers, FailedWriteChangesNothingAndLeavesNoTemporary) {
  auto m = Open();
  ASSERT_TRUE(m->Add(kBg, Spec("lab", "https://lab.example")));
  const std::string before = Read(File());
  // A directory in the file's place: the rename fails.
  fs::remove(File());
  // A non-empty directory at the file's path makes the final rename fail.
  fs::create_directories(File() + "/inner");
  auto r = m->Add(kBg, Spec("edge", "https://edge.example"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("save external server list: rename ", 0), 0u) << r.error().text();
  // The failed Add leaves the in-memory list as it was.
  EXPECT_EQ(m->Entries().size(), 1u);
  m->ClearToken("lab");
  // The failed save in ClearToken keeps the token, so lab still reads as not enrolled.
  EXPECT_FALSE(m->List(kBg).value()[0].Enrolled);
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) n++;
  // Only the directory remains, so the failed write left no temporary file behind.
  EXPECT_EQ(n, 1u);

  // With an empty root there is no list to load, and every change fails before any write.
  auto none = Manager::Open("", nullptr, nullptr);
  EXPECT_EQ(none->Add(kBg, Spec("lab", "https://lab.example")).error().text(),
            "save external server list: extservers: no data directory to save the server list in");
}

}  // namespace
}  // namespace quorvin::desktop::extservers
