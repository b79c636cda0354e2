// A process that works an outbox the way the agent does, for the durability test, which plays
// the server and kills this process at random points. Lines on stdout:
//   "B <server> <seq> <id>,<id>,..."  a batch taken; then one line is read from stdin:
//                                     "A <watermark>" (fast-forward, then acknowledge) or "N" (none)
//   "F <last id of a> <last id of b>"  a Flush succeeded: every row appended so far is durable
//   "D"                               done
// Usage: crash_driver <dir> <first id of a> <first id of b> <ops> <seed> <kill at spill> <drain>
// Rows are metrics whose value is the row's id. With "kill at spill" k > 0 the process kills
// itself on the k-th spill after the state was written and before the segment takes its name.
// With drain 1 it only ships what is pending for both servers and ends.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "agent/internal/wal/store.h"

namespace wal = quorvin::agent::wal;

namespace {

void Say(const std::string& line) {
  std::string out = line + "\n";
  if (::write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::_Exit(3);
}

// Sends a batch and applies the test's answer as the session runner would.
bool Ship(wal::Store& s, const std::string& server, int64_t max_rows) {
  auto b = s.NextBatch(server, max_rows);
  if (!b) {
    std::cerr << "next batch: " << b.error().text() << "\n";
    std::_Exit(4);
  }
  if (!*b) return false;
  std::string ids;
  for (const auto& m : (*b)->Records.Metrics) {
    if (!ids.empty()) ids += ",";
    ids += std::to_string(static_cast<int64_t>(m.Value));
  }
  Say("B " + server + " " + std::to_string((*b)->Seq) + " " + (ids.empty() ? "-" : ids));
  std::string answer;
  if (!std::getline(std::cin, answer)) std::_Exit(0);
  if (answer.rfind("A ", 0) != 0) return true;
  if (auto err = s.FastForward(std::stoull(answer.substr(2)))) {
    std::cerr << "fast-forward: " << err.text() << "\n";
    std::_Exit(4);
  }
  if (auto err = s.Ack(server, (*b)->Seq)) std::cerr << "ack: " << err.text() << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: crash_driver dir first_a first_b ops seed kill_at_spill drain\n";
    return 2;
  }
  const std::string dir = argv[1];
  int64_t next_id[2] = {std::stoll(argv[2]), std::stoll(argv[3])};
  const int ops = std::stoi(argv[4]);
  std::mt19937_64 rng(std::stoull(argv[5]));
  const int kill_at_spill = std::stoi(argv[6]);
  const bool drain = std::string(argv[7]) == "1";
  const std::string names[2] = {"a", "b"};

  int spills = 0;
  wal::Options opts;
  opts.files.rename = [&](const std::string& from, const std::string& to) {
    if (to.ends_with(".seg") && ++spills == kill_at_spill) ::raise(SIGKILL);
    return wal::RealRename(from, to);
  };
  auto opened = wal::Store::Open(dir, {names[0], names[1]}, true, {}, opts);
  if (!opened) {
    std::cerr << "open: " << opened.error().text() << "\n";
    return 4;
  }
  wal::Store& s = **opened;

  if (drain) {
    for (const std::string& name : names)
      while (Ship(s, name, 500)) {
      }
    Say("D");
    return 0;
  }
  for (int op = 0; op < ops; ++op) {
    int pick = static_cast<int>(rng() % 100);
    int server = static_cast<int>(rng() % 2);
    if (pick < 60) {
      int64_t n = 1 + static_cast<int64_t>(rng() % 12);
      wal::Records r;
      for (int64_t i = 0; i < n; ++i)
        r.Metrics.push_back({.TS = quorvin::base::time::Time::Unix(1700000000), .Kind = "row",
                             .Value = static_cast<double>(next_id[server]++)});
      if (auto err = s.Append(names[server], std::move(r)).error()) {
        std::cerr << "append: " << err.text() << "\n";
        return 4;
      }
    } else if (pick < 85) {
      Ship(s, names[server], 1 + static_cast<int64_t>(rng() % 60));
    } else if (!s.Flush()) {
      Say("F " + std::to_string(next_id[0] - 1) + " " + std::to_string(next_id[1] - 1));
    }
  }
  Say("D");
  return 0;
}
