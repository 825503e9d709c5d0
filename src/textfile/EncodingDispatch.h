#pragma once

// Internal to the textfile library and its tests: which instruction-set paths
// the conversions in Encoding.cpp take. By default they take the widest one
// the processor has; tests lower it to run the same data through every path.

enum class TEncodingSimd { Scalar, Sse2, Ssse3, Avx2 };

// The widest path this build and processor offer.
TEncodingSimd encodingSimdAvailable();

// The path the conversions take now.
TEncodingSimd encodingSimd();

// Makes the conversions take `level`, or the widest available below it.
// Not for use while other threads convert.
void setEncodingSimd(TEncodingSimd level);
