// The two passes of DecodeFrame. Scan walks the bytes once along the schema without building
// anything: it checks them as libprotobuf's parser does (tags, lengths, wire types, groups,
// nesting depth, UTF-8) and adds up what decoding would build. Only then are the records read,
// by a reader that can trust the structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvin::protocol::wire::pb {

struct ScanResult {
  bool ok = false;        // libprotobuf would parse the bytes as a Frame message
  bool too_many = false;  // counting stopped past the element cap; nothing after was checked
  size_t elements = 0;    // list elements: messages, strings, map entries, histogram counts
  size_t cost = 0;        // bytes the records would take (record sizes, long strings, map nodes)
  // A message field that is not a list occurs twice in one message: libprotobuf merges the two.
  bool merged = false;
  // A Timestamp whose nanos lie outside a second, or that reads as the zero time: merged with a
  // later one it gives another instant than merging the decoded times does.
  bool odd_time = false;
};

// Stops early, with too_many set, once elements exceeds max_elements.
ScanResult ScanFrame(std::string_view data, size_t max_elements);

// The record size the decoder builds for one element of a list of the named message
// ("Metric"); 0 for messages that never travel in lists.
size_t RecordSize(std::string_view message);

}  // namespace quorvin::protocol::wire::pb
