#pragma once

// Forces the chunked conversions onto small inputs: each setting below puts
// chunk and block boundaries inside texts of a few bytes. A guard puts the
// machine's settings back when it goes.

#include "textfile/Chunks.h"

#include <QList>

// Splittings that run the chunked path on any input of 2 bytes or more:
// chunks of 1 to 7 bytes, blocks of 1 to 5, up to 64 chunks.
inline QList<TSplitting> ForcedSplittings()
{
    return {{0, 1, 1, 64}, {0, 1, 3, 64}, {0, 2, 1, 3}, {0, 3, 2, 64}, {0, 7, 5, 2}};
}

class SplittingGuard {
  public:
    explicit SplittingGuard(const TSplitting& s) : FSaved(splitting()) { setSplitting(s); }
    ~SplittingGuard() { setSplitting(FSaved); }
    SplittingGuard(const SplittingGuard&) = delete;
    SplittingGuard& operator=(const SplittingGuard&) = delete;

  private:
    TSplitting FSaved;
};
