// Reading game runs, buckets, gaps and host seconds from checked protobuf bytes.
#include "protocol/wire/pb/reader_internal.h"

namespace quorvin::protocol::wire::pb {

// Caps, field 8, is the run's only list and is reserved from counts[8]. Every other field is
// single, and the timestamps at 4 to 6 are read by the Read overload their record types select.
void Get(Reader r, gs::Run& m) {
  const auto counts = r.CountFields();
  Reserve(m.Caps, counts[8]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ID); break;
      case 2: Read(r, f, m.Proc); break;
      case 3: Read(r, f, m.Title); break;
      case 4: Read(r, f, m.StartedAt); break;
      case 5: Read(r, f, m.LastSeenAt); break;
      case 6: Read(r, f, m.EndedAt); break;
      case 7: Read(r, f, m.Source); break;
      case 8: Read(r, f, m.Caps); break;
      case 9: Read(r, f, m.ProfileID); break;
      default: r.Skip(f);
    }
  }
}

// A flat record of five frame counters with no lists; each number from 1 to 5 writes one field.
void Get(Reader r, gs::Frames& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Presented); break;
      case 2: Read(r, f, m.Displayed); break;
      case 3: Read(r, f, m.Dropped); break;
      case 4: Read(r, f, m.App); break;
      case 5: Read(r, f, m.Generated); break;
      default: r.Skip(f);
    }
  }
}

// Six frame-time statistics, one field per number from 1 to 6. Any other number is skipped.
void Get(Reader r, gs::FrameTimes& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Avg); break;
      case 2: Read(r, f, m.P50); break;
      case 3: Read(r, f, m.P95); break;
      case 4: Read(r, f, m.P99); break;
      case 5: Read(r, f, m.Max); break;
      case 6: Read(r, f, m.SD); break;
      default: r.Skip(f);
    }
  }
}

// Counts, field 2, is not reserved here. Its elements still count toward the frame's kMaxElements
// bound, which ScanFrame enforces before any Get runs, so a frame with too many counts never
// reaches this loop.
void Get(Reader r, gs::Histogram& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Layout); break;
      case 2: Read(r, f, m.Counts); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::DispFT& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Avg); break;
      case 2: Read(r, f, m.P95); break;
      default: r.Skip(f);
    }
  }
}

// Present mode, sync, tearing, API and change flag, one field each at numbers 1 to 5.
void Get(Reader r, gs::Present& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Mode); break;
      case 2: Read(r, f, m.Sync); break;
      case 3: Read(r, f, m.Tearing); break;
      case 4: Read(r, f, m.API); break;
      case 5: Read(r, f, m.Changed); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::Stutter& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Count); break;
      case 2: Read(r, f, m.ExcessMs); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::ProcRes& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.CPUPct); break;
      case 2: Read(r, f, m.WSBytes); break;
      case 3: Read(r, f, m.PrivBytes); break;
      default: r.Skip(f);
    }
  }
}

// CPU busy and wait statistics, average and 95th percentile, at numbers 1 to 4.
void Get(Reader r, gs::CPUSplit& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.BusyAvg); break;
      case 2: Read(r, f, m.BusyP95); break;
      case 3: Read(r, f, m.WaitAvg); break;
      case 4: Read(r, f, m.WaitP95); break;
      default: r.Skip(f);
    }
  }
}

// Eight GPU timing fields at numbers 1 to 8; none is a list.
void Get(Reader r, gs::GPUSplit& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.LatencyAvg); break;
      case 2: Read(r, f, m.TimeAvg); break;
      case 3: Read(r, f, m.TimeP95); break;
      case 4: Read(r, f, m.BusyAvg); break;
      case 5: Read(r, f, m.BusyP95); break;
      case 6: Read(r, f, m.WaitAvg); break;
      case 7: Read(r, f, m.InPresentAvg); break;
      case 8: Read(r, f, m.RenderLatencyAvg); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::Latency& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.DisplayAvg); break;
      case 2: Read(r, f, m.AnimErrAvg); break;
      case 3: Read(r, f, m.AnimErrP95); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::ProcVRAM& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Used); break;
      case 2: Read(r, f, m.Budget); break;
      default: r.Skip(f);
    }
  }
}

// On the wire a bucket is flat: RunID and TS are at 1 and 2, and the sample's fields follow from 3
// to 15. The record nests those in m.Sample, so s refers to it and cases 3 onward write through s.
void Get(Reader r, gs::Bucket& m) {
  gs::Sample& s = m.Sample;
  // counts[8] sizes s.Quality, the only list in the bucket. The count is indexed by wire number
  // even though the list lives inside the nested sample.
  const auto counts = r.CountFields();
  Reserve(s.Quality, counts[8]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.RunID); break;
      case 2: Read(r, f, m.TS); break;
      case 3: Read(r, f, s.Frames); break;
      case 4: Read(r, f, s.FT); break;
      case 5: Read(r, f, s.Hist); break;
      case 6: Read(r, f, s.DispFT); break;
      case 7: Read(r, f, s.Present); break;
      case 8: Read(r, f, s.Quality); break;
      case 9: Read(r, f, s.Stutter); break;
      case 10: Read(r, f, s.ProcRes); break;
      case 11: Read(r, f, s.CPUSplit); break;
      case 12: Read(r, f, s.GPUSplit); break;
      case 13: Read(r, f, s.Latency); break;
      // Number 14 has no case and is skipped, so the sample's last field is read from 15.
      case 15: Read(r, f, s.ProcVRAM); break;
      default: r.Skip(f);
    }
  }
}

// A gap is five single fields; none is reserved.
void Get(Reader r, gs::Gap& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ID); break;
      case 2: Read(r, f, m.RunID); break;
      case 3: Read(r, f, m.Reason); break;
      case 4: Read(r, f, m.StartedAt); break;
      case 5: Read(r, f, m.EndedAt); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::HostCPU& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.TotalPct); break;
      case 2: Read(r, f, m.BusiestPct); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::HostMem& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Used); break;
      case 2: Read(r, f, m.Total); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::GPUTel& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.UtilPct); break;
      case 2: Read(r, f, m.MemUsed); break;
      case 3: Read(r, f, m.MemSize); break;
      case 4: Read(r, f, m.CoreMHz); break;
      case 5: Read(r, f, m.MemMHz); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::HostCPUClock& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.CurrentMHz); break;
      case 2: Read(r, f, m.MaxMHz); break;
      default: r.Skip(f);
    }
  }
}

// Like Bucket, the wire message is flat but the record is not. TS belongs to m, and numbers 2 to 6
// fill the nested HostSample through s. Quality is reserved from counts[5].
void Get(Reader r, gs::HostSecond& m) {
  gs::HostSample& s = m.HostSample;
  const auto counts = r.CountFields();
  Reserve(s.Quality, counts[5]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.TS); break;
      case 2: Read(r, f, s.CPU); break;
      case 3: Read(r, f, s.Mem); break;
      case 4: Read(r, f, s.GPU); break;
      case 5: Read(r, f, s.Quality); break;
      case 6: Read(r, f, s.CPUClock); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::Packet& m) {
  // Nine lists are reserved, each from the count of the number it is read from, for example
  // GameBuckets from counts[13]. This is done before the loop, so every list is sized before its
  // first element is read.
  const auto counts = r.CountFields();
  Reserve(m.Metrics, counts[6]);
  Reserve(m.Events, counts[7]);
  Reserve(m.InventoryDelta, counts[8]);
  Reserve(m.InterfaceSnapshots, counts[11]);
  Reserve(m.GameRuns, counts[12]);
  Reserve(m.GameBuckets, counts[13]);
  Reserve(m.GameGaps, counts[14]);
  Reserve(m.GameHostSeconds, counts[15]);
  Reserve(m.TraceResults, counts[16]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.SchemaVersion); break;
      case 2: Read(r, f, m.AgentID); break;
      case 3: Read(r, f, m.SiteID); break;
      case 4: Read(r, f, m.Sequence); break;
      case 5: Read(r, f, m.SentAt); break;
      case 6: Read(r, f, m.Metrics); break;
      case 7: Read(r, f, m.Events); break;
      case 8: Read(r, f, m.InventoryDelta); break;
      case 9: Read(r, f, m.ReportedConfigVersion); break;
      case 11: Read(r, f, m.InterfaceSnapshots); break;
      case 12: Read(r, f, m.GameRuns); break;
      case 13: Read(r, f, m.GameBuckets); break;
      case 14: Read(r, f, m.GameGaps); break;
      case 15: Read(r, f, m.GameHostSeconds); break;
      case 16: Read(r, f, m.TraceResults); break;
      // Number 10 has no case and is skipped along with any unknown number.
      default: r.Skip(f);
    }
  }
}

}  // namespace quorvin::protocol::wire::pb
