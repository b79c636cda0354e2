// main() of the benchmarks that time the server's reads: malloc keeps freed memory as the
// executable has it (base/alloc), so that the figures are the server's.
#include <benchmark/benchmark.h>

#include "base/alloc/alloc.h"

int main(int argc, char** argv) {
  quorvin::base::alloc::KeepFreedMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
