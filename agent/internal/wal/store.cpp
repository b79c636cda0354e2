/*
 * Keeps an outbox of record groups for several servers. Groups are first buffered in mem_, then
 * spilled to segment files listed in the disk_ index. Each server's cursor holds the highest
 * acknowledged gid, an optional claim (a gid range sent under one sequence number) and resync
 * flags. Append buffers groups and spills them once size or age thresholds are reached. NextBatch
 * hands out a resync probe, a pending claim again, or a new claim taken from disk before memory.
 * Ack and FastForward advance the cursors and the sequence floor. Public methods take mu_, and
 * *Locked helpers expect it held.
 */
#include "agent/internal/wal/store.h"

#include <cassert>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/text.h"

namespace quorvin::agent::wal {

namespace log = base::log;
using base::errors::New;

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Appends every list of src to dst, list by list.
void AppendRecords(Records& dst, const Records& src) {
  auto add = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
  add(dst.Metrics, src.Metrics);
  add(dst.Events, src.Events);
  add(dst.Inventory, src.Inventory);
  add(dst.Snapshots, src.Snapshots);
  add(dst.GameRuns, src.GameRuns);
  add(dst.GameBuckets, src.GameBuckets);
  add(dst.GameGaps, src.GameGaps);
  add(dst.GameHostSeconds, src.GameHostSeconds);
  add(dst.TraceResults, src.TraceResults);
}

// The nine lists of the groups concatenated in group order.
Records flatten(const std::vector<const Records*>& groups) {
  // Records come out grouped by kind: all metrics of every group first, then all events, and so
  // on, each list in group order.
  Records out;
  for (const Records* r : groups) AppendRecords(out, *r);
  return out;
}

// Log lines of a dropped-records counter: when it reaches 1 and every multiple of 600.
bool CounterCrossed(int64_t before, int64_t after) {
  // For example, 0→3 logs (the first drop), 599→601 logs (601/600 is 1, 599/600 is 0), and 3→5
  // does not.
  if (before < 1 && after >= 1) return true;
  return after / 600 > before / 600;
}

}  // namespace

Store::Store(std::string dir, Options opts) : dir_(std::move(dir)), opts_(std::move(opts)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir,
                                           const std::vector<std::string>& servers, bool persist,
                                           Duration persist_window, Options opts) {
  (void)persist;
  (void)persist_window;
  // Without a cursor no group could be appended or sent.
  if (servers.empty()) return New("wal: Open needs at least one server name");
  if (Error err = makeDir(dir, 0700)) return err;
  // Temps from an interrupted write are removed first; their names never parse as segments.
  removeStaleTemps(dir);

  std::unique_ptr<Store> s(new Store(dir, std::move(opts)));
  std::lock_guard lock(s->mu_);
  // Only configured servers get cursors; the state can fill these but cannot add new ones.
  for (const std::string& name : servers) s->cursors_[name] = cursor{};

  // bad covers both a read or decode failure and a state version other than kStateVersion.
  auto state = readState(dir);
  Error bad;
  if (!state) bad = state.error();
  else if (*state && (*state)->V != kStateVersion)
    bad = New(fmt::format("state format {}, want {}", (*state)->V, kStateVersion));
  if (bad) {
    log::Printf("wal: unreadable {} ({}); discarding the durable backlog and starting fresh",
                kStateFile, bad.text());
    auto segs = listSegments(dir);
    if (!segs) return segs.error();
    // Without a readable state, no acked gid or claim is known for any group, so every segment is
    // deleted; unlink failures are ignored.
    for (uint64_t seg : *segs) ::unlink(segPath(dir, seg).c_str());
  }
  if (bad || !*state) {
    // Numbering starts again at 1 while the server may have stored higher numbers: each server
    // first gets an empty batch whose acknowledgement carries its watermark past which to go on.
    for (auto& [name, cur] : s->cursors_) cur.resync = true;
    // With a bad state the segments are already gone, so the scan below is skipped and numbering
    // keeps its initial values.
    if (bad) return s;
  } else {
    const walState& st = **state;
    // A NextSeq of 0 leaves durableSeq_ alone; allocSeqLocked then reserves from floor 1.
    if (st.NextSeq != 0) s->durableSeq_ = st.NextSeq;
    s->nextGid_ = std::max(s->nextGid_, st.NextGid);
    for (const auto& [name, cs] : st.Cursors) {
      auto it = s->cursors_.find(name);
      if (it == s->cursors_.end()) {
        log::Printf("wal: server {} is no longer configured; discarding what it had not acknowledged",
                    base::text::Quote(name));
        continue;
      }
      cursor& cur = it->second;
      cur.acked = cs.Acked;
      cur.resync = cs.Resync;
      // A ClaimN of 0 is how a cursor without a claim is stored, since the claim fields are
      // omitted when empty.
      if (cs.ClaimN > 0)
        cur.claim = claim{.seq = cs.ClaimSeq, .from = cs.ClaimFrom, .to = cs.ClaimTo, .n = cs.ClaimN};
      // gids up to acked count as delivered, so new groups must be numbered above every acked
      // value or they would be skipped.
      if (s->nextGid_ <= cur.acked) s->nextGid_ = cur.acked + 1;
    }
  }

  auto segs = listSegments(dir);
  if (!segs) return segs.error();
  for (uint64_t seg : *segs) {
    std::string path = segPath(dir, seg);
    scanResult scan = scanSegment(path, seg);
    // A read failure aborts Open; torn or undecodable lines only end that segment's entries.
    if (scan.err) return scan.err;
    bool kept = false;
    for (diskGroup& e : scan.entries) {
      // Raised for every line, including groups dropped below, so no gid on disk is ever reused.
      if (s->nextGid_ <= e.gid) s->nextGid_ = e.gid + 1;
      auto it = s->cursors_.find(e.owner);
      // Groups of servers no longer configured, and groups already acknowledged, stay out of the
      // index.
      if (it == s->cursors_.end() || e.gid <= it->second.acked) continue;
      s->disk_.push_back(std::move(e));
      kept = true;
    }
    // A segment that contributes no groups is deleted right away instead of waiting for gcLocked.
    if (!kept) ::unlink(path.c_str());
    if (s->nextSeg_ <= seg) s->nextSeg_ = seg + 1;
  }

  // Whatever of a claim survived goes out again under the claim's sequence, never under a new
  // one: the server may have stored that packet already (only its acknowledgement was lost), and
  // it drops a sequence it has seen but would store the same rows again under another. More
  // groups than recorded are ones that had expired while their segment lived on; the next batch
  // expires them again before it is built.
  for (auto& [name, cur] : s->cursors_) {
    if (!cur.claim) continue;
    int64_t count = 0;
    for (const diskGroup& e : s->disk_)
      if (e.owner == name && cur.claim->covers(e.gid)) ++count;
    if (count == 0) {
      log::Printf("wal: claim {} for {} covers {} groups but {} survived; dropping the claim",
                  cur.claim->seq, base::text::Quote(name), cur.claim->n, count);
      cur.claim.reset();
      continue;
    }
    if (count < cur.claim->n)
      log::Printf("wal: claim {} for {} covers {} groups but {} survived; sending those again "
                  "under sequence {}",
                  cur.claim->seq, base::text::Quote(name), cur.claim->n, count, cur.claim->seq);
    // n is set to the surviving count, whether that is fewer or more than recorded.
    cur.claim->n = count;
  }
  return s;
}

// Reads the clock in opts_.now, in UTC; all group times and expiry cutoffs come from here.
Time Store::nowLocked() const { return base::time::NowFrom(opts_.now).UTC(); }

// A copy, so that spillLocked can adjust claims on a draft and apply them only after its rename
// succeeds.
Store::claimMap Store::claimsLocked() const {
  claimMap out;
  for (const auto& [name, cur] : cursors_) out[name] = cur.claim;
  return out;
}

walState Store::stateLocked(const claimMap* claims) const {
  walState st{.V = kStateVersion, .NextSeq = durableSeq_, .NextGid = nextGid_};
  for (const auto& [name, cur] : cursors_) {
    cursorState cs{.Acked = cur.acked, .Resync = cur.resync};
    // With a draft map, at() expects an entry for each cursor, which claimsLocked provides.
    const std::optional<claim>& c = claims ? claims->at(name) : cur.claim;
    if (c) {
      cs.ClaimSeq = c->seq;
      cs.ClaimFrom = c->from;
      cs.ClaimTo = c->to;
      cs.ClaimN = c->n;
    }
    st.Cursors[name] = cs;
  }
  return st;
}

Error Store::saveStateLocked() { return writeState(dir_, stateLocked(nullptr), opts_.files); }

void Store::countNonFiniteLocked(int64_t dropped) {
  int64_t before = nonFinite_;
  nonFinite_ += dropped;
  if (CounterCrossed(before, nonFinite_))
    log::Printf("wal: dropped {} non-finite metric value(s)", nonFinite_);
}

// Returns the rows dropped from disk by the cap or evicted from memory, usually 0. An empty record
// set returns before the lock and before the server is checked.
Result<int64_t> Store::Append(const std::string& server, Records rec) {
  if (rowsOf(rec) == 0) return int64_t{0};
  // Declared before the lock_guard, so it is destroyed after it; spilled record memory is freed
  // outside the lock.
  std::deque<memGroup> spilled;  // freed after the lock is released
  std::lock_guard lock(mu_);
  // Every producer must have stopped before Close; rows appended later would never be spilled.
  assert(!closed_ && "wal: append after Close");
  if (closed_) return New("wal: append after close");
  if (!cursors_.count(server))
    return New(fmt::format("wal: append for unknown server {}", base::text::Quote(server)));
  // A NaN or an infinity cannot be written to a segment (nor sent as JSON): one such value would
  // make every spill fail and keep the rows in memory until they are evicted.
  size_t before = rec.Metrics.size();
  std::erase_if(rec.Metrics, [](const tel::Metric& m) { return !std::isfinite(m.Value); });
  if (rec.Metrics.size() != before)
    countNonFiniteLocked(static_cast<int64_t>(before - rec.Metrics.size()));
  int64_t n = rowsOf(rec);
  // If every row was non-finite, nothing is stored and no gid is used.
  if (n == 0) return int64_t{0};

  Time now = nowLocked();
  // gids are assigned under the lock, so mem_ stays in gid order.
  mem_.push_back(memGroup{.gid = nextGid_++, .owner = server, .at = now, .rec = std::move(rec), .n = n});
  memRows_ += n;
  // A spill happens once buffered rows reach kSpillRows or the oldest buffered group reaches
  // kSpillAge.
  if (memRows_ < kSpillRows && now.Sub(mem_.front().at) < kSpillAge) return int64_t{0};

  auto spill = spillLocked(spilled);
  if (spill) return *spill;
  log::Printf("wal: spill failed, {} rows still buffered: {}", memRows_, spill.error().text());
  int64_t dropped = 0;
  // After a failed spill, rows stay buffered until they exceed kEvictAbove; then the oldest
  // unclaimed groups are evicted to bring memory back to about kSpillRows.
  if (memRows_ > kEvictAbove) dropped = evictOldestLocked(memRows_ - kSpillRows);
  return dropped;
}

Result<int64_t> Store::spillLocked(std::deque<memGroup>& spilled) {
  // Nothing buffered: no segment and no state write.
  if (mem_.empty()) return int64_t{0};
  auto tmp = writeSegmentTemp(dir_, mem_, opts_.files);
  if (!tmp) return tmp.error();
  uint64_t seg = nextSeg_;
  // nextSeg_ advances only after the rename succeeds, so a failed spill reuses the same number.
  for (diskGroup& e : tmp->entries) e.seg = seg;

  // A draft of the new index; disk_ stays as it was until the commit below.
  std::vector<diskGroup> index = disk_;
  index.insert(index.end(), std::make_move_iterator(tmp->entries.begin()),
               std::make_move_iterator(tmp->entries.end()));
  claimMap claims = claimsLocked();
  expireIndex(index, nowLocked().Add(-retention_));
  // mem_ is passed as null because every memory group is already in the draft as a new entry.
  reconcileClaims(claims, index, nullptr);
  // Dropped rows are returned to the caller, which logs them as a data gap.
  int64_t dropped = capOldest(index, claims, maxRows_);

  // The state goes to disk before the segment it describes takes its final name.
  if (Error err = writeState(dir_, stateLocked(&claims), opts_.files)) {
    ::unlink(tmp->path.c_str());
    return err;
  }
  std::string final_path = segPath(dir_, seg);
  Error renamed = opts_.files.rename ? opts_.files.rename(tmp->path, final_path)
                                     : RealRename(tmp->path, final_path);
  if (Error err = renamed) {
    // The state written above describes the draft; rewriting it from the unchanged in-memory view
    // restores what the on-disk segments match.
    if (Error back = saveStateLocked())
      log::Printf("wal: could not roll back {} after a failed spill: {}", kStateFile, back.text());
    ::unlink(tmp->path.c_str());
    return err;
  }

  disk_ = std::move(index);
  ++nextSeg_;
  for (auto& [name, cur] : cursors_) cur.claim = claims[name];
  // The moved-from deque is cleared so it is known to be empty; the groups are freed in the caller
  // after the lock is released.
  spilled = std::move(mem_);
  mem_.clear();
  memRows_ = 0;
  // Deletes segments that expiry or the cap left with no indexed groups.
  gcLocked();
  return dropped;
}

// Only the leading run of groups older than cutoff is removed, so this relies on the index being
// ordered oldest first. Returns whether anything was removed.
bool Store::expireIndex(std::vector<diskGroup>& index, Time cutoff) {
  size_t k = 0;
  while (k < index.size() && index[k].at.Before(cutoff)) ++k;
  index.erase(index.begin(), index.begin() + static_cast<ptrdiff_t>(k));
  return k > 0;
}

void Store::reconcileClaims(claimMap& claims, const std::vector<diskGroup>& index,
                            const std::deque<memGroup>* mem) {
  for (auto& [name, c] : claims) {
    if (!c) continue;
    int64_t count = 0;
    for (const diskGroup& e : index)
      if (e.owner == name && c->covers(e.gid)) ++count;
    if (mem)
      for (const memGroup& g : *mem)
        if (g.owner == name && c->covers(g.gid)) ++count;
    // Claim sizes follow the groups that remain; a claim with none left is dropped, and its cursor
    // then builds a fresh claim.
    if (count > 0) c->n = count;
    else c.reset();
  }
}

// For example, with a cap of 10 and unclaimed groups of 4, 4 and 4 rows, the total of 12 drops the
// first group and returns 4. Groups covered by a claim are kept even while the total exceeds the
// cap, so the result can stay above max_rows.
int64_t Store::capOldest(std::vector<diskGroup>& index, const claimMap& claims, int64_t max_rows) {
  int64_t total = 0;
  for (const diskGroup& e : index) total += e.n;
  if (total <= max_rows) return 0;
  int64_t removed = 0;
  std::vector<diskGroup> kept;
  kept.reserve(index.size());
  for (diskGroup& e : index) {
    if (total > max_rows) {
      auto it = claims.find(e.owner);
      bool covered = it != claims.end() && it->second && it->second->covers(e.gid);
      if (!covered) {
        total -= e.n;
        removed += e.n;
        continue;
      }
    }
    kept.push_back(std::move(e));
  }
  index = std::move(kept);
  return removed;
}

// Whole groups are removed, so the count can pass want. Groups under a claim are kept, because a
// claim may cover memory groups that have not yet been sent and acknowledged.
int64_t Store::evictOldestLocked(int64_t want) {
  int64_t removed = 0;
  std::deque<memGroup> kept;
  for (memGroup& g : mem_) {
    if (removed < want) {
      auto it = cursors_.find(g.owner);
      bool covered = it != cursors_.end() && it->second.claim && it->second.claim->covers(g.gid);
      if (!covered) {
        removed += g.n;
        continue;
      }
    }
    kept.push_back(std::move(g));
  }
  mem_ = std::move(kept);
  memRows_ -= removed;
  return removed;
}

void Store::gcLocked() {
  auto segs = listSegments(dir_);
  // Segment cleanup is best effort: listing and unlink errors are ignored.
  if (!segs) return;
  std::set<uint64_t> used;
  for (const diskGroup& e : disk_) used.insert(e.seg);
  for (uint64_t seg : *segs)
    if (!used.count(seg)) ::unlink(segPath(dir_, seg).c_str());
}

Error Store::expireLocked() {
  // When nothing expired, there is no state write and no segment cleanup.
  if (!expireIndex(disk_, nowLocked().Add(-retention_))) return Error();
  claimMap claims = claimsLocked();
  // Memory groups are counted too, because a claim may cover groups not yet spilled.
  reconcileClaims(claims, disk_, &mem_);
  for (auto& [name, cur] : cursors_) cur.claim = claims[name];
  if (Error err = saveStateLocked()) return err;
  gcLocked();
  return Error();
}

// Hands out sequence numbers from a block reserved in the state. With block size B and durableSeq_
// 0, the floor is 1, durableSeq_ becomes 1+B and is saved, 1 is returned, and 2 to B come from
// memory. After a restart the next block starts at 1+B, so no number given out before is reused.
Result<uint64_t> Store::allocSeqLocked() {
  if (seqNext_ < seqCeil_) return seqNext_++;
  uint64_t floor = durableSeq_ == 0 ? 1 : durableSeq_;
  if (floor > kMaxU64 - kSeqBlock)
    return New(fmt::format("wal: next_seq {} cannot reserve a block of {}", floor, kSeqBlock));
  uint64_t old = durableSeq_;
  durableSeq_ = floor + kSeqBlock;
  // The reservation is saved before any number from the block is used; on failure durableSeq_ is
  // restored and no number is given out.
  if (Error err = saveStateLocked()) {
    durableSeq_ = old;
    return err;
  }
  seqNext_ = floor + 1;
  seqCeil_ = floor + kSeqBlock;
  return floor;
}

Result<Batch> Store::loadClaimLocked(const std::string& server, const claim& c) {
  std::vector<diskGroup> entries;
  for (const diskGroup& e : disk_)
    if (e.owner == server && c.covers(e.gid)) entries.push_back(e);
  // Disk groups are read back by offset; memory groups are taken by pointer. Disk parts come
  // first, and from_disk must outlive flatten because parts point into it.
  auto from_disk = readGroups(dir_, entries);
  if (!from_disk) return from_disk.error();
  std::vector<const Records*> parts;
  for (const Records& r : *from_disk) parts.push_back(&r);
  for (const memGroup& g : mem_)
    if (g.owner == server && c.covers(g.gid)) parts.push_back(&g.rec);
  return Batch{.Seq = c.seq, .Records = flatten(parts)};
}

Result<std::optional<Batch>> Store::nextDiskBatchLocked(const std::string& server, cursor& cur,
                                                        int64_t max_rows) {
  claim c;
  int64_t rows = 0;
  for (const diskGroup& e : disk_) {
    if (e.owner != server || e.gid <= cur.acked) continue;
    // The first group is always taken even if it alone exceeds max_rows. For example, with a limit
    // of 100 and groups of 60, 30 and 20 rows, the first two are taken and the third would make
    // 110.
    if (c.n > 0 && rows + e.n > max_rows) break;
    if (c.n == 0) c.from = e.gid;
    c.to = e.gid;
    ++c.n;
    rows += e.n;
  }
  if (c.n == 0) return std::optional<Batch>();
  auto seq = allocSeqLocked();
  if (!seq) return seq.error();
  c.seq = *seq;
  cur.claim = c;
  // The claim is saved before the batch is read, so after a crash the same gids go out under the
  // same sequence. If the save fails the claim is cleared, but the sequence number stays used.
  if (Error err = saveStateLocked()) {
    cur.claim.reset();
    return err;
  }
  auto b = loadClaimLocked(server, c);
  if (!b) return b.error();
  return std::optional<Batch>(std::move(*b));
}

Result<std::optional<Batch>> Store::nextMemBatchLocked(const std::string& server, cursor& cur,
                                                       int64_t max_rows) {
  claim c;
  int64_t rows = 0;
  std::vector<const Records*> parts;
  for (const memGroup& g : mem_) {
    if (g.owner != server || g.gid <= cur.acked) continue;
    if (c.n > 0 && rows + g.n > max_rows) break;
    if (c.n == 0) c.from = g.gid;
    c.to = g.gid;
    ++c.n;
    rows += g.n;
    parts.push_back(&g.rec);
  }
  if (c.n == 0) return std::optional<Batch>();
  auto seq = allocSeqLocked();
  if (!seq) return seq.error();
  c.seq = *seq;
  // Saved with the next state write of any kind; a memory batch costs no disk write.
  cur.claim = c;
  // Builds from the same pointers that were collected during selection.
  return std::optional<Batch>(Batch{.Seq = c.seq, .Records = flatten(parts)});
}

Result<std::optional<Batch>> Store::NextBatch(const std::string& server, int64_t max_rows) {
  std::lock_guard lock(mu_);
  auto it = cursors_.find(server);
  if (it == cursors_.end())
    return New(fmt::format("wal: unknown server {}", base::text::Quote(server)));
  // Expiry runs before every batch, so old groups are not sent.
  if (Error err = expireLocked()) return err;
  cursor& cur = it->second;
  if (cur.resync) {
    // A resync cursor first gets an empty batch. Its sequence is allocated once and offered again
    // until the matching Ack arrives after FastForward.
    if (cur.resyncSeq == 0) {
      auto seq = allocSeqLocked();
      if (!seq) return seq.error();
      cur.resyncSeq = *seq;
      cur.resyncFF = false;
    }
    return std::optional<Batch>(Batch{.Seq = cur.resyncSeq});
  }
  // A pending claim is always sent again under its own sequence, even if max_rows has changed
  // since.
  if (cur.claim) {
    auto b = loadClaimLocked(server, *cur.claim);
    if (!b) return b.error();
    return std::optional<Batch>(std::move(*b));
  }
  auto disk = nextDiskBatchLocked(server, cur, max_rows);
  // A read error or a disk batch is returned as is; memory is used only when disk has no
  // unacknowledged group for this server.
  if (!disk || *disk) return disk;
  return nextMemBatchLocked(server, cur, max_rows);
}

bool Store::dropClaimedLocked(const std::string& server, const claim& c) {
  size_t before = disk_.size();
  std::erase_if(disk_, [&](const diskGroup& e) { return e.owner == server && c.covers(e.gid); });
  std::erase_if(mem_, [&](const memGroup& g) {
    if (g.owner != server || !c.covers(g.gid)) return false;
    memRows_ -= g.n;
    return true;
  });
  // Reports only disk changes, so an Ack of memory-only groups skips the state write; the new
  // acked value reaches disk with the next state write.
  return disk_.size() != before;
}

Error Store::Ack(const std::string& server, uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = cursors_.find(server);
  // An unknown server or a sequence other than the current claim or resync probe is ignored
  // without error, which covers late or repeated acknowledgements.
  if (it == cursors_.end()) return Error();
  cursor& cur = it->second;
  if (cur.resync) {
    // The probe is accepted only after FastForward has taken over the server's watermark, so
    // numbering resumes above it.
    if (cur.resyncSeq == 0 || seq != cur.resyncSeq || !cur.resyncFF) return Error();
    cur.resync = false;
    cur.resyncSeq = 0;
    cur.resyncFF = false;
    return saveStateLocked();
  }
  if (!cur.claim || cur.claim->seq != seq) return Error();
  claim c = *cur.claim;
  // acked jumps to the claim's upper gid; the groups inside the claim are removed below.
  cur.acked = c.to;
  cur.claim.reset();
  if (!dropClaimedLocked(server, c)) return Error();
  if (Error err = saveStateLocked()) return err;
  gcLocked();
  return Error();
}

Error Store::FastForward(uint64_t watermark) {
  std::lock_guard lock(mu_);
  // A server that has stored the last number there is leaves none above it. Its acknowledgement
  // must still go through, or the packet in flight would be sent again for ever; the floor then
  // stops at the last number, where no block can be reserved, so every later batch fails to get
  // a number (before and after a restart) instead of reusing one the server has seen.
  const uint64_t next = watermark == kMaxU64 ? kMaxU64 : watermark + 1;
  // For example, with the in-memory block at 10 below a ceiling of 100, a watermark of 50 moves
  // seqNext_ to 51. A watermark of 150 empties the block, and durableSeq_ is then raised to 151
  // and saved.
  if (seqNext_ < seqCeil_ && seqNext_ < next) {
    if (next < seqCeil_) {
      seqNext_ = next;
    } else {
      seqNext_ = seqCeil_ = 0;
    }
  }
  if (durableSeq_ < next) {
    uint64_t old = durableSeq_;
    durableSeq_ = next;
    if (Error err = saveStateLocked()) {
      durableSeq_ = old;
      return err;
    }
    // The block is emptied so that the next allocation reserves from the raised floor.
    seqNext_ = seqCeil_ = 0;
  }
  // Marks every cursor with a resync probe outstanding, which lets Ack accept that probe.
  for (auto& [name, cur] : cursors_)
    if (cur.resyncSeq != 0) cur.resyncFF = true;
  return Error();
}

// Counts rows on disk and in memory, including rows under a claim not yet acknowledged.
int64_t Store::Pending(const std::string& server) {
  std::lock_guard lock(mu_);
  if (!cursors_.count(server)) return 0;
  int64_t n = 0;
  for (const diskGroup& e : disk_)
    if (e.owner == server) n += e.n;
  for (const memGroup& g : mem_)
    if (g.owner == server) n += g.n;
  return n;
}

Error Store::Flush() {
  std::deque<memGroup> spilled;
  std::lock_guard lock(mu_);
  // Spills even below the size and age thresholds; an empty buffer writes nothing.
  auto dropped = spillLocked(spilled);
  if (!dropped) return dropped.error();
  if (*dropped > 0)
    log::Printf("WAL over capacity while flushing: dropped {} oldest samples (data gap)", *dropped);
  return Error();
}

Error Store::Close() {
  std::deque<memGroup> spilled;
  std::lock_guard lock(mu_);
  // Set before the spill, so Append refuses further rows even if the spill fails.
  closed_ = true;
  auto dropped = spillLocked(spilled);
  if (!dropped) return dropped.error();
  if (*dropped > 0)
    log::Printf("WAL over capacity at shutdown: dropped {} oldest samples (data gap)", *dropped);
  return Error();
}

}  // namespace quorvin::agent::wal
