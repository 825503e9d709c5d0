#include "textbuffer/PieceTree.h"

namespace textbuffer {

namespace {

// Whether `a` then `b` is a CR LF pair.
inline qsizetype pairAcross(char16_t a, char16_t b)
{
    return a == CR && b == LF ? 1 : 0;
}

} // namespace

void setPiece(Node* n, Buffer* b, qsizetype start, qsizetype size, quint32 priority) noexcept
{
    b->retain();
    n->left = n->right = nullptr;
    n->buffer = b;
    n->start = start;
    n->size = size;
    n->pairs = b->pairsIn(start, size);
    n->firstUnit = b->units()[start];
    n->lastUnit = b->units()[start + size - 1];
    n->priority = priority;
    update(n);
}

void update(Node* t) noexcept
{
    const Node* l = t->left;
    const Node* r = t->right;
    t->subSize = sizeOf(l) + t->size + sizeOf(r);
    t->subPairs = pairsOf(l) + t->pairs + pairsOf(r);
    if (l) {
        t->subPairs += pairAcross(l->last, t->firstUnit);
        t->first = l->first;
    } else {
        t->first = t->firstUnit;
    }
    if (r) {
        t->subPairs += pairAcross(t->lastUnit, r->first);
        t->last = r->last;
    } else {
        t->last = t->lastUnit;
    }
}

void destroy(Node* t) noexcept
{
    while (t) {
        destroy(t->left);
        Node* next = t->right;
        Buffer::release(t->buffer);
        delete t;
        t = next;
    }
}

void split(Node* t, qsizetype at, Node*& left, Node*& right, Node*& spare) noexcept
{
    if (!t) {
        left = right = nullptr;
        return;
    }
    const qsizetype leftSize = sizeOf(t->left);
    if (at <= leftSize) {
        split(t->left, at, left, t->left, spare);
        update(t);
        right = t;
    } else if (at >= leftSize + t->size) {
        split(t->right, at - leftSize - t->size, t->right, right, spare);
        update(t);
        left = t;
    } else {
        // Cut the piece: `t` keeps the head and the left subtree; the tail
        // goes in front of the right subtree with the spare's own random
        // priority (giving it t's would pile up equal priorities along the
        // pieces of one often cut buffer, and with them the tree's height).
        const qsizetype head = at - leftSize;
        Node* tail = spare;
        spare = nullptr;
        setPiece(tail, t->buffer, t->start + head, t->size - head, tail->priority);
        Node* after = t->right;
        t->right = nullptr;
        t->size = head;
        t->pairs = t->buffer->pairsIn(t->start, head);
        t->lastUnit = t->units()[head - 1];
        update(t);
        left = t;
        right = merge(tail, after);
    }
}

Node* merge(Node* a, Node* b) noexcept
{
    if (!a)
        return b;
    if (!b)
        return a;
    if (a->priority >= b->priority) {
        a->right = merge(a->right, b);
        update(a);
        return a;
    }
    b->left = merge(a, b->left);
    update(b);
    return b;
}

Node* insertAt(Node* t, qsizetype at, Node* n, Node*& spare) noexcept
{
    if (!t)
        return n;
    if (n->priority > t->priority) {
        split(t, at, n->left, n->right, spare);
        update(n);
        return n;
    }
    const qsizetype leftSize = sizeOf(t->left);
    if (at <= leftSize) {
        t->left = insertAt(t->left, at, n, spare);
    } else if (at >= leftSize + t->size) {
        t->right = insertAt(t->right, at - leftSize - t->size, n, spare);
    } else {
        // Inside t's own piece, which outranks n: cut it around n.
        Node *before = nullptr, *after = nullptr;
        split(t, at, before, after, spare);
        return merge(merge(before, n), after);
    }
    update(t);
    return t;
}

bool extendPieceEndingAt(Node* t, qsizetype at, const Buffer* block, qsizetype count) noexcept
{
    if (!t)
        return false;
    const qsizetype leftSize = sizeOf(t->left);
    bool grown = false;
    if (at <= leftSize) {
        grown = extendPieceEndingAt(t->left, at, block, count);
    } else if (at > leftSize + t->size) {
        grown = extendPieceEndingAt(t->right, at - leftSize - t->size, block, count);
    } else if (at == leftSize + t->size && t->buffer == block &&
               t->start + t->size + count == block->used()) {
        t->size += count;
        t->pairs = block->pairsIn(t->start, t->size);
        t->lastUnit = t->units()[t->size - 1];
        grown = true;
    }
    if (grown)
        update(t);
    return grown;
}

char16_t unitAt(const Node* t, qsizetype position) noexcept
{
    for (;;) {
        const qsizetype leftSize = sizeOf(t->left);
        if (position < leftSize) {
            t = t->left;
        } else if (position < leftSize + t->size) {
            return t->units()[position - leftSize];
        } else {
            position -= leftSize + t->size;
            t = t->right;
        }
    }
}

qsizetype pairEndsBefore(const Node* t, qsizetype position) noexcept
{
    qsizetype count = 0;
    char16_t before = 0; // the unit before t's subtree (0 at the start)
    while (t && position > 0) {
        const Node* l = t->left;
        const qsizetype leftSize = sizeOf(l);
        if (position <= leftSize) {
            t = l;
            continue;
        }
        if (l) {
            count += l->subPairs + pairAcross(before, l->first);
            before = l->last;
        }
        position -= leftSize;
        count += pairAcross(before, t->firstUnit);
        if (position <= t->size)
            return count + t->buffer->pairsIn(t->start, position);
        count += t->pairs;
        position -= t->size;
        before = t->lastUnit;
        t = t->right;
    }
    return count;
}

qsizetype nthPairEnd(const Node* t, qsizetype n) noexcept
{
    qsizetype base = 0;
    char16_t before = 0;
    for (;;) {
        const Node* l = t->left;
        const qsizetype inLeft = l ? l->subPairs + pairAcross(before, l->first) : 0;
        if (n <= inLeft) {
            t = l;
            continue;
        }
        n -= inLeft;
        if (l) {
            base += l->subSize;
            before = l->last;
        }
        if (pairAcross(before, t->firstUnit) != 0 && --n == 0)
            return base;
        if (n <= t->pairs) {
            const Buffer* b = t->buffer;
            return base + b->nthPairEnd(b->pairEndsBefore(t->start + 1) + n) - t->start;
        }
        n -= t->pairs;
        base += t->size;
        before = t->lastUnit;
        t = t->right;
    }
}

bool visitRange(const Node* t, qsizetype from, qsizetype to, bool (*visit)(void*, QStringView),
                void* context) noexcept
{
    // Positions are relative to t's subtree; the right spine is a loop.
    while (t && from < to && from < t->subSize && to > 0) {
        const qsizetype leftSize = sizeOf(t->left);
        if (from < leftSize && !visitRange(t->left, from, to, visit, context))
            return false;
        const qsizetype lo = std::max(from - leftSize, qsizetype(0));
        const qsizetype hi = std::min(to - leftSize, t->size);
        if (lo < hi && !visit(context, QStringView(t->units() + lo, hi - lo)))
            return false;
        from -= leftSize + t->size;
        to -= leftSize + t->size;
        t = t->right;
    }
    return true;
}

} // namespace textbuffer
