#pragma once

// Internal to the textfile library and its tests: how the whole-text
// conversions split a large input into chunks that run on every core. Below
// the threshold everything runs on the calling thread, as one chunk. Tests
// lower the settings (as they lower the vector paths, core/Simd.h) to put chunk
// boundaries at every position of small inputs.

#include <QtGlobal>

#include <functional>

struct TSplitting {
    // Inputs of at most this many bytes are converted as one chunk.
    qsizetype threshold;
    // No chunk is planned smaller than this many bytes.
    qsizetype minChunk;
    // Each chunk is counted and converted in blocks of about this many
    // bytes (at most maxBlock), so that a block's work stays in the cache.
    qsizetype block;
    // At most this many chunks: by default the machine's thread count.
    int maxChunks;
};

constexpr qsizetype maxBlock = 16384;

// The settings for this machine.
TSplitting defaultSplitting();
// The settings in force.
TSplitting splitting();
// Replaces the settings (block clamped to 1..maxBlock, the others to 1 and
// up). Not for use while a conversion runs.
void setSplitting(const TSplitting& settings);

// The number of chunks for an input of `bytes` bytes: 1 up to the threshold.
int chunkCountFor(qsizetype bytes);

// RunInParallel (core/Parallel.h), for the chunks of one conversion.
void runChunks(int count, const std::function<void(int)>& work);
