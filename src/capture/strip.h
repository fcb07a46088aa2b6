#pragma once
// Strips: a few rows turned on their side, so that work along the rows can run on whole
// vectors of pixels like work down the columns. Shared by the resampler and the blur.
#include <cstddef>
#include <cstdint>

namespace zemtally::image::strip {

constexpr int BPP = 4;     // bytes per pixel
constexpr int ROWS = 16;   // rows of a strip
constexpr std::size_t TURNED_ROW = ROWS * BPP;  // one turned row: pixel x of every row of the strip
// Vector loads may read up to 16 bytes past the last pixel.
constexpr std::size_t SLACK = 16;

// Pixel x of row r goes to turned row x, place r.
void turn_in(const std::uint8_t* const* rows, std::uint8_t* t, int w);
// The way back; rows that are null are skipped.
void turn_out(const std::uint8_t* t, std::uint8_t* const* rows, int w);

}  // namespace zemtally::image::strip
