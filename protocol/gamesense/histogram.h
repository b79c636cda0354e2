// The frame-time histogram "log24_v1" and the frame rates read from it.
// Counts are meaningful only under the layout they were binned with; these functions know this one
// layout and report "not computable" (an empty optional, never 0) for anything else. Pure functions,
// safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvin::protocol::gamesense {

inline constexpr std::string_view kLayoutLog24V1 = "log24_v1";
inline constexpr size_t kLog24Bins = 24;

// Edge k is 0.5 * 10^(k/8) ms, written out to full precision: computing them at start-up could
// differ in the last bit and move reported frame rates.
inline constexpr std::array<double, kLog24Bins + 1> kLog24Edges = {
    0.5,                0.666760716081662,  0.8891397050194615, 1.1856868528308278,
    1.5811388300841898, 2.108482517142911,  2.8117066259517456, 3.7494710466622787,
    5.0,                6.66760716081662,   8.891397050194614,  11.856868528308278,
    15.811388300841898, 21.08482517142911,  28.117066259517454, 37.49471046662279,
    50.0,               66.6760716081662,   88.91397050194615,  118.56868528308277,
    158.11388300841898, 210.8482517142911,  281.1706625951746,  374.94710466622786,
    500.0,
};

// Bin k's representative frame time: sqrt(edge k * edge k+1), computed once from the edges.
const std::array<double, kLog24Bins>& Log24Midpoints();

// The number of frames (sum of the counts).
uint64_t HistTotal(const std::vector<uint32_t>& counts);

// Adds src into dst bin by bin with uint32 wrap-around; lists of different lengths leave dst as is.
void HistAdd(std::vector<uint32_t>& dst, const std::vector<uint32_t>& src);

// The mean frame rate; empty unless there are 24 counts holding at least one frame.
std::optional<double> HistMeanFPS(const std::vector<uint32_t>& counts);

// The frame rate of the slowest fraction q (0 < q < 1) of the frames ("1% low" at 0.01); empty
// when the tail would hold fewer than 10 frames.
std::optional<double> HistLowFPS(const std::vector<uint32_t>& counts, double q);

}  // namespace quorvin::protocol::gamesense
