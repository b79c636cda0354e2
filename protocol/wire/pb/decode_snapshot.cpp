// Reading host and incident snapshots from checked protobuf bytes.
#include "protocol/wire/pb/reader_internal.h"

namespace quorvin::protocol::wire::pb {

// A scope result is three single fields, Scope, Status and Reason; nothing is counted.
void Get(Reader r, tel::SnapshotScopeResult& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Scope); break;
      case 2: Read(r, f, m.Status); break;
      case 3: Read(r, f, m.Reason); break;
      default: r.Skip(f);
    }
  }
}

// Ten single process fields at numbers 1 to 10; a snapshot holds these as elements of its
// Processes list.
void Get(Reader r, tel::ProcessInfo& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.PID); break;
      case 2: Read(r, f, m.Name); break;
      case 3: Read(r, f, m.User); break;
      case 4: Read(r, f, m.Status); break;
      case 5: Read(r, f, m.CPUPct); break;
      case 6: Read(r, f, m.RSSBytes); break;
      case 7: Read(r, f, m.VirtBytes); break;
      case 8: Read(r, f, m.DiskReadBytes); break;
      case 9: Read(r, f, m.DiskWriteBytes); break;
      case 10: Read(r, f, m.RunTimeSeconds); break;
      default: r.Skip(f);
    }
  }
}

// A connection is six single fields, at numbers 1 to 6, and is read as one element of
// HostSnapshot's Connections list.
void Get(Reader r, tel::ConnectionInfo& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Proto); break;
      case 2: Read(r, f, m.LocalAddr); break;
      case 3: Read(r, f, m.RemoteAddr); break;
      case 4: Read(r, f, m.State); break;
      case 5: Read(r, f, m.PID); break;
      case 6: Read(r, f, m.ProcessName); break;
      default: r.Skip(f);
    }
  }
}

// Processes, Connections and Scopes are reserved from counts[4], counts[5] and counts[6], the
// numbers they are read from. Each element is read by the matching Get above, and ProcessTotal is
// a single field alongside them.
void Get(Reader r, tel::HostSnapshot& m) {
  const auto counts = r.CountFields();
  Reserve(m.Processes, counts[4]);
  Reserve(m.Connections, counts[5]);
  Reserve(m.Scopes, counts[6]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.TS); break;
      case 2: Read(r, f, m.RequestID); break;
      case 3: Read(r, f, m.ProcessTotal); break;
      case 4: Read(r, f, m.Processes); break;
      case 5: Read(r, f, m.Connections); break;
      case 6: Read(r, f, m.Scopes); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::SnapshotGroupResult& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Group); break;
      case 2: Read(r, f, m.Status); break;
      case 3: Read(r, f, m.Reason); break;
      case 4: Read(r, f, m.CollectedAt); break;
      default: r.Skip(f);
    }
  }
}

// Addrs, field 2, is reserved from counts[2]. Name, Up and IsWireless are single fields.
void Get(Reader r, tel::SnapshotInterface& m) {
  const auto counts = r.CountFields();
  Reserve(m.Addrs, counts[2]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Name); break;
      case 2: Read(r, f, m.Addrs); break;
      case 3: Read(r, f, m.Up); break;
      case 4: Read(r, f, m.IsWireless); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::SnapshotNetwork& m) {
  // Both lists are reserved before reading. The order of the two Reserve calls does not matter,
  // since each uses the count of its own number: 3 for DNSServers and 1 for Interfaces.
  const auto counts = r.CountFields();
  Reserve(m.DNSServers, counts[3]);
  Reserve(m.Interfaces, counts[1]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Interfaces); break;
      case 2: Read(r, f, m.DefaultRoute); break;
      case 3: Read(r, f, m.DNSServers); break;
      default: r.Skip(f);
    }
  }
}

// Four single identity fields with no lists.
void Get(Reader r, tel::SnapshotAgentInfo& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.AgentID); break;
      case 2: Read(r, f, m.Hostname); break;
      case 3: Read(r, f, m.Platform); break;
      case 4: Read(r, f, m.AgentVersion); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::SnapshotResources& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.CPUPercent); break;
      case 2: Read(r, f, m.MemoryTotalBytes); break;
      case 3: Read(r, f, m.MemoryUsedBytes); break;
      default: r.Skip(f);
    }
  }
}

// ResolvedIPs at 4 and Endpoints at 5 are reserved from their own counts. ErrorClass, at 6, is the
// last field read.
void Get(Reader r, tel::SnapshotTargetResult& m) {
  const auto counts = r.CountFields();
  Reserve(m.ResolvedIPs, counts[4]);
  Reserve(m.Endpoints, counts[5]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.MonitorID); break;
      case 2: Read(r, f, m.Kind); break;
      case 3: Read(r, f, m.Target); break;
      case 4: Read(r, f, m.ResolvedIPs); break;
      case 5: Read(r, f, m.Endpoints); break;
      case 6: Read(r, f, m.ErrorClass); break;
      default: r.Skip(f);
    }
  }
}

// Groups at 4 and Targets at 8 are the reserved lists. Network, Agent and Resources at 5 to 7 are
// single nested records, read through the SnapshotNetwork, SnapshotAgentInfo and SnapshotResources
// overloads above.
void Get(Reader r, tel::IncidentSnapshot& m) {
  const auto counts = r.CountFields();
  Reserve(m.Groups, counts[4]);
  Reserve(m.Targets, counts[8]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.RequestID); break;
      case 2: Read(r, f, m.IncidentID); break;
      case 3: Read(r, f, m.CollectedAt); break;
      case 4: Read(r, f, m.Groups); break;
      case 5: Read(r, f, m.Network); break;
      case 6: Read(r, f, m.Agent); break;
      case 7: Read(r, f, m.Resources); break;
      case 8: Read(r, f, m.Targets); break;
      default: r.Skip(f);
    }
  }
}

}  // namespace quorvin::protocol::wire::pb
