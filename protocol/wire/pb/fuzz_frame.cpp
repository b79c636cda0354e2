// Fuzz target for a protobuf frame from a peer. The direct decoder refuses what libprotobuf
// refuses (and, within its bounds, nothing else) and gives the records that the library's message
// converts to. What parses must convert without fault, encode (through the message and directly,
// to the same bytes) to bytes that parse again, and reach a fixed point after one more round
// (the first round may drop unknown fields or a present zero time).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "base/errors/error.h"
#include "protocol/wire/pb/convert.h"
#include "protocol/wire/pb/decode.h"
#include "protocol/wire/pb/encode.h"
#include "protocol/wire/pb/utf8.h"

namespace pb = quorvin::protocol::wire::pb;

namespace {

// Maps are written in sorted key order so equal records give equal bytes.
std::string Bytes(const pb::v1::Frame& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!m.SerializeToCodedStream(&coded)) std::abort();
  }
  return out;
}

std::string Round(const pb::v1::Frame& in) {
  quorvin::protocol::frame::Frame records = pb::FromProto(in);
  pb::v1::Frame out;
  pb::ToProto(records, &out);
  // Text that parsed is valid UTF-8, and the conversion copies it unchanged.
  if (pb::ValidateUTF8(out)) std::abort();
  std::string bytes = Bytes(out);
  // The direct encoder writes what the library writes.
  std::string direct;
  if (pb::AppendFrame(records, &direct) || direct != bytes) std::abort();
  return bytes;
}

// Records compared through their encoding, which tells NaN and -0 apart by their bits.
std::string Direct(const quorvin::protocol::frame::Frame& f) {
  std::string out;
  if (pb::AppendFrame(f, &out)) std::abort();
  return out;
}

}  // namespace

// libprotobuf logs every invalid string it parses; the fuzzer makes many.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int,
                                     const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pb::v1::Frame m;
  const bool parsed = m.ParseFromArray(data, static_cast<int>(size));
  auto decoded = pb::DecodeFrame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) {
    if (parsed && !quorvin::base::errors::Is(decoded.error(), pb::ErrFrameTooLarge())) std::abort();
  } else if (!parsed || Direct(*decoded) != Direct(pb::FromProto(m))) {
    std::abort();
  }
  if (!parsed) return 0;
  std::string once = Round(m);
  pb::v1::Frame again;
  if (!again.ParseFromString(once)) std::abort();
  if (Round(again) != once) std::abort();
  return 0;
}
