#pragma once

// Compressed bitmaps of 64-bit values.

#include <roaring/roaring64map.hh>

namespace platform::bitmap {

using Bitmap64 = Roaring64Map;

}  // namespace platform::bitmap
