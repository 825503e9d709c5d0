#pragma once

// Internal to the text store: pieces of immutable buffers in a treap (a
// binary search tree by position, heap-ordered by random priorities, so its
// height is O(log n) expected). Each node keeps its subtree's length, its
// CR LF pairs (a pair split across two pieces counted once) and its first
// and last unit. Nothing here allocates: splitting takes its spare node from
// the caller, so every operation below is noexcept.

#include "textbuffer/Buffers.h"
#include "textbuffer/TextBuffer.h"

#include <QString>
#include <QStringView>

#include <vector>

namespace textbuffer {

struct Node {
    // The piece: `size` (>= 1) units of `buffer` from `start`, with `pairs`
    // CR LF pairs wholly inside it, and its first and last unit (kept here,
    // so that updating a path does not reach into the buffers).
    Node* left = nullptr;
    Node* right = nullptr;
    Buffer* buffer = nullptr;
    qsizetype start = 0;
    qsizetype size = 0;
    qsizetype pairs = 0;
    char16_t firstUnit = 0;
    char16_t lastUnit = 0;
    quint32 priority = 0;
    // The subtree's aggregates.
    qsizetype subSize = 0;
    qsizetype subPairs = 0;
    char16_t first = 0;
    char16_t last = 0;

    // The piece's unit at `i` (< size).
    char16_t unit(qsizetype i) const { return buffer->unit(start + i); }
};

inline qsizetype sizeOf(const Node* t)
{
    return t ? t->subSize : 0;
}

inline qsizetype pairsOf(const Node* t)
{
    return t ? t->subPairs : 0;
}

// Makes `n` the piece [start, start + size) of `b`, holding a reference to
// it, as a lone node.
void setPiece(Node* n, Buffer* b, qsizetype start, qsizetype size, quint32 priority) noexcept;
// Recomputes `t`'s aggregates from its piece and its children.
void update(Node* t) noexcept;
// Frees every node of the tree and lets go of their buffers. With `orphans`,
// a buffer no piece refers to any more is appended there (which must have
// room for one a node) instead of deleted.
void destroy(Node* t, std::vector<Buffer*>* orphans = nullptr) noexcept;

// Splits `t` into the first `at` units (`left`) and the rest (`right`). A
// piece cut in two takes `spare` (set to null then) for its second half,
// with the priority the spare carries.
void split(Node* t, qsizetype at, Node*& left, Node*& right, Node*& spare) noexcept;
// The tree of `a`'s pieces followed by `b`'s.
Node* merge(Node* a, Node* b) noexcept;
// The tree `t` with the lone node `n` inserted at position `at`; a piece
// cut in two takes `spare` as split() does.
Node* insertAt(Node* t, qsizetype at, Node* n, Node*& spare) noexcept;

// When the piece that ends at position `at` is the end of what `block`
// holds, grows it by the `count` units appended there since and returns
// true; else changes nothing and returns false.
bool extendPieceEndingAt(Node* t, qsizetype at, const Buffer* block, qsizetype count) noexcept;

// The unit at `position` (< sizeOf(t)).
char16_t unitAt(const Node* t, qsizetype position) noexcept;
// The number of pair LFs at positions below `position` (<= sizeOf(t)).
qsizetype pairEndsBefore(const Node* t, qsizetype position) noexcept;
// The position of the `n`-th pair LF (1 <= n <= pairsOf(t)).
qsizetype nthPairEnd(const Node* t, qsizetype n) noexcept;

// Calls `visit(context, chunk)` for each piece's part of [from, to), in
// order, while it returns true; returns false when it stopped.
// The chunks are in the width their buffers hold.
bool visitRange(const Node* t, qsizetype from, qsizetype to, bool (*visit)(void*, TTextChunk),
                void* context) noexcept;

// For tests: "" when every node of `t` agrees with its piece and its
// subtree (the piece inside its buffer, its CR LF pairs and first and last
// unit as its units give them, the subtree's length, pairs and first and
// last unit as its pieces give them) and no child's priority is above its
// parent's; else the first node that does not, and how. Reads every unit.
QString treeFault(const Node* t);

} // namespace textbuffer
