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
    n->firstUnit = b->unit(start);
    n->lastUnit = b->unit(start + size - 1);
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

void destroy(Node* t, std::vector<Buffer*>* orphans) noexcept
{
    while (t) {
        destroy(t->left, orphans);
        Node* next = t->right;
        if (!orphans)
            Buffer::release(t->buffer);
        else if (Buffer::releaseKeeping(t->buffer))
            orphans->push_back(t->buffer);
        delete t;
        t = next;
    }
}

namespace {

// split() that leaves a cut piece's second half out of `right`: it goes to
// `tail` as a lone node (untouched when no piece is cut). Both halves keep
// the heap order of `t`.
void splitApart(Node* t, qsizetype at, Node*& left, Node*& right, Node*& spare,
                Node*& tail) noexcept
{
    if (!t) {
        left = right = nullptr;
        return;
    }
    const qsizetype leftSize = sizeOf(t->left);
    if (at <= leftSize) {
        splitApart(t->left, at, left, t->left, spare, tail);
        update(t);
        right = t;
    } else if (at >= leftSize + t->size) {
        splitApart(t->right, at - leftSize - t->size, t->right, right, spare, tail);
        update(t);
        left = t;
    } else {
        // Cut the piece: `t` keeps the head and the left subtree; the tail
        // leaves with the spare's own random priority (giving it t's would
        // pile up equal priorities along the pieces of one often cut buffer,
        // and with them the tree's height), to be put in from the top.
        const qsizetype head = at - leftSize;
        tail = spare;
        spare = nullptr;
        setPiece(tail, t->buffer, t->start + head, t->size - head, tail->priority);
        right = t->right;
        t->right = nullptr;
        t->size = head;
        t->pairs = t->buffer->pairsIn(t->start, head);
        t->lastUnit = t->unit(head - 1);
        update(t);
        left = t;
    }
}

// The tree `t` with the lone node `n` put in at `at`, which is an end of a
// piece (or of the text), so no piece is cut.
Node* insertAtBoundary(Node* t, qsizetype at, Node* n) noexcept
{
    if (!t)
        return n;
    if (n->priority > t->priority) {
        Node* noSpare = nullptr;
        Node* noTail = nullptr;
        splitApart(t, at, n->left, n->right, noSpare, noTail);
        update(n);
        return n;
    }
    const qsizetype leftSize = sizeOf(t->left);
    if (at <= leftSize)
        t->left = insertAtBoundary(t->left, at, n);
    else
        t->right = insertAtBoundary(t->right, at - leftSize - t->size, n);
    update(t);
    return t;
}

// insertAt() that leaves a cut piece's tail to `tail`, as splitApart does.
Node* insertApart(Node* t, qsizetype at, Node* n, Node*& spare, Node*& tail) noexcept
{
    if (!t)
        return n;
    if (n->priority > t->priority) {
        splitApart(t, at, n->left, n->right, spare, tail);
        update(n);
        return n;
    }
    const qsizetype leftSize = sizeOf(t->left);
    if (at <= leftSize) {
        t->left = insertApart(t->left, at, n, spare, tail);
    } else if (at >= leftSize + t->size) {
        t->right = insertApart(t->right, at - leftSize - t->size, n, spare, tail);
    } else {
        // Inside t's own piece, which outranks n: cut it around n.
        Node *before = nullptr, *after = nullptr;
        splitApart(t, at, before, after, spare, tail);
        return merge(merge(before, n), after);
    }
    update(t);
    return t;
}

} // namespace

void split(Node* t, qsizetype at, Node*& left, Node*& right, Node*& spare) noexcept
{
    Node* tail = nullptr;
    splitApart(t, at, left, right, spare, tail);
    if (tail)
        right = insertAtBoundary(right, 0, tail);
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
    Node* tail = nullptr;
    const qsizetype end = at + n->size;
    Node* root = insertApart(t, at, n, spare, tail);
    return tail ? insertAtBoundary(root, end, tail) : root;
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
        t->lastUnit = t->unit(t->size - 1);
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
            return t->unit(position - leftSize);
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

bool visitRange(const Node* t, qsizetype from, qsizetype to, bool (*visit)(void*, TTextChunk),
                void* context) noexcept
{
    // Positions are relative to t's subtree; the right spine is a loop.
    while (t && from < to && from < t->subSize && to > 0) {
        const qsizetype leftSize = sizeOf(t->left);
        if (from < leftSize && !visitRange(t->left, from, to, visit, context))
            return false;
        const qsizetype lo = std::max(from - leftSize, qsizetype(0));
        const qsizetype hi = std::min(to - leftSize, t->size);
        if (lo < hi) {
            const Buffer* b = t->buffer;
            const qsizetype at = t->start + lo;
            const TTextChunk chunk =
                b->isLatin1() ? TTextChunk(QLatin1StringView(
                                    reinterpret_cast<const char*>(b->narrow() + at), hi - lo))
                              : TTextChunk(QStringView(b->wide() + at, hi - lo));
            if (!visit(context, chunk))
                return false;
        }
        from -= leftSize + t->size;
        to -= leftSize + t->size;
        t = t->right;
    }
    return true;
}

namespace {

// What a subtree holds, taken from its pieces' units.
struct Contents {
    qsizetype size = 0;
    qsizetype pairs = 0;
    char16_t first = 0;
    char16_t last = 0;
};

// The CR LF pairs wholly inside the piece of `t`, unit by unit.
qsizetype pairsWithin(const Node* t)
{
    qsizetype pairs = 0;
    for (qsizetype i = 1; i < t->size; ++i)
        pairs += pairAcross(t->unit(i - 1), t->unit(i));
    return pairs;
}

// The contents of the subtree `t` whose text starts at `offset`; the first
// fault found goes to `fault` (and the contents returned are then
// meaningless).
Contents checkSubtree(const Node* t, qsizetype offset, QString& fault)
{
    if (!t)
        return {};
    const Contents left = checkSubtree(t->left, offset, fault);
    if (!fault.isEmpty())
        return {};
    const qsizetype here = offset + left.size;
    const auto wrong = [&](const QString& what) {
        fault = QStringLiteral("node at %1: %2").arg(here).arg(what);
        return Contents{};
    };
    for (const Node* child : {t->left, t->right})
        if (child && child->priority > t->priority)
            return wrong(QStringLiteral("a child's priority %1 above its own %2")
                             .arg(child->priority)
                             .arg(t->priority));
    if (!t->buffer || t->size < 1 || t->start < 0 || t->start + t->size > t->buffer->used())
        return wrong(
            QStringLiteral("piece [%1, +%2) outside its buffer").arg(t->start).arg(t->size));
    // Read unit by unit in the buffer's width, against the buffer's index
    // (vector counts over that width) and the piece's own count.
    const qsizetype pairs = pairsWithin(t);
    const qsizetype indexed = t->buffer->pairsIn(t->start, t->size);
    if (indexed != pairs)
        return wrong(QStringLiteral("%1 pairs in the %2 buffer's index, its units hold %3")
                         .arg(indexed)
                         .arg(QLatin1StringView(t->buffer->isLatin1() ? "Latin-1" : "wide"))
                         .arg(pairs));
    if (t->pairs != pairs)
        return wrong(
            QStringLiteral("%1 pairs in the piece, its units hold %2").arg(t->pairs).arg(pairs));
    const char16_t firstUnit = t->unit(0);
    const char16_t lastUnit = t->unit(t->size - 1);
    if (t->firstUnit != firstUnit || t->lastUnit != lastUnit)
        return wrong(QStringLiteral("the piece's first or last unit differs from its units"));
    const Contents right = checkSubtree(t->right, here + t->size, fault);
    if (!fault.isEmpty())
        return {};
    Contents whole;
    whole.size = left.size + t->size + right.size;
    whole.pairs = left.pairs + pairs + right.pairs;
    if (left.size > 0)
        whole.pairs += pairAcross(left.last, firstUnit);
    if (right.size > 0)
        whole.pairs += pairAcross(lastUnit, right.first);
    whole.first = left.size > 0 ? left.first : firstUnit;
    whole.last = right.size > 0 ? right.last : lastUnit;
    if (t->subSize != whole.size)
        return wrong(QStringLiteral("subtree length %1, its pieces hold %2")
                         .arg(t->subSize)
                         .arg(whole.size));
    if (t->subPairs != whole.pairs)
        return wrong(QStringLiteral("subtree pairs %1, its pieces hold %2")
                         .arg(t->subPairs)
                         .arg(whole.pairs));
    if (t->first != whole.first || t->last != whole.last)
        return wrong(QStringLiteral("the subtree's first or last unit differs from its pieces'"));
    return whole;
}

} // namespace

QString treeFault(const Node* t)
{
    QString fault;
    checkSubtree(t, 0, fault);
    return fault;
}

} // namespace textbuffer
