#include "textbuffer/TextBuffer.h"

#include "core/Exception.h"
#include "core/Latin1.h"
#include "core/Simd.h"
#include "core/TextBlocks.h"
#include "textbuffer/Buffers.h"
#include "textbuffer/PieceTree.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using namespace textbuffer;

namespace {

// Inserts at least this long get a buffer of their own; shorter ones go
// into the current add block.
constexpr qsizetype OwnBufferFrom = qsizetype(1) << 16;
constexpr qsizetype FirstAddBlock = qsizetype(1) << 12;
constexpr qsizetype LargestAddBlock = qsizetype(1) << 20;
// Copies of at least this many units go past the cache.
constexpr qsizetype StreamFrom = qsizetype(1) << 22;
// Splits and a new piece need at most this many nodes in one edit.
constexpr int NodesPerEdit = 5;
// A dropped text holding at least this many bytes of its own is freed on a
// thread of its own: giving a large text's pages back takes about 0.1 s a
// GiB.
constexpr qsizetype FreeAsideFrom = qsizetype(16) << 20;

// Counts the nodes of `t`.
std::size_t countNodes(const Node* t) noexcept
{
    std::size_t n = 0;
    for (; t; t = t->right)
        n += 1 + countNodes(t->left);
    return n;
}

// The owner of a tree of pieces.
class Tree {
  public:
    Tree() = default;
    explicit Tree(Node* root) : FRoot(root) {}
    ~Tree() { destroy(FRoot); }
    Tree(Tree&& other) noexcept : FRoot(std::exchange(other.FRoot, nullptr)) {}
    Tree& operator=(Tree&& other) noexcept
    {
        std::swap(FRoot, other.FRoot); // the old tree goes with `other`
        return *this;
    }

    Node* get() const { return FRoot; }
    Node* release() { return std::exchange(FRoot, nullptr); }
    void reset(Node* root)
    {
        destroy(FRoot);
        FRoot = root;
    }

  private:
    Node* FRoot = nullptr;
};

// One step of the history. While it is done, the `present` units at
// `position` are what it put in and `absent` is what it took out; undoing
// it swaps the two, so `absent` then holds what redoing puts back. Either
// way `absent` refers to the immutable buffers, never to a copy.
struct HistoryStep {
    qsizetype position = 0;
    qsizetype present = 0;
    Tree absent;
    TextBuffer::Selection before;
    TextBuffer::Selection after;
    bool whole = false;
};

// What undoing (redoing) `s` changes in the text it is done (undone) in.
TextBuffer::Change changeOf(const HistoryStep& s) noexcept
{
    return {s.position, s.present, sizeOf(s.absent.get())};
}

} // namespace

struct TextBuffer::Impl {
    ~Impl()
    {
        if (reaper.joinable())
            reaper.join();
        text.reset(nullptr);
        steps.clear();
        for (Buffer* block : addBlocks)
            if (block)
                Buffer::release(block);
        while (spare)
            delete takeNode();
    }

    Tree text;
    std::deque<HistoryStep> steps;
    std::size_t done = 0; // steps[0, done) are done, the rest undone
    bool typingOpen = false;
    qsizetype typingEnd = 0; // where the open typing step's last insertion ended
    // The add blocks short inserts go to: [1] Latin-1, [0] wide.
    Buffer* addBlocks[2] = {nullptr, nullptr};
    Held held;
    // Frees the buffers of the last large text dropped (dispose).
    std::thread reaper;
    // Nodes allocated ahead, linked through `left`.
    Node* spare = nullptr;
    qsizetype spareCount = 0;
    quint64 seed = 0x9E3779B97F4A7C15ULL;

    // A treap priority (xorshift; the same sequence in every run).
    quint32 nextPriority() noexcept
    {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<quint32>(seed >> 32);
    }

    // Makes sure `count` spare nodes are at hand. Throws std::bad_alloc,
    // which changes nothing that can be seen.
    void reserveNodes(qsizetype count)
    {
        while (spareCount < count) {
            Node* n = new Node;
            n->left = spare;
            spare = n;
            ++spareCount;
        }
    }

    // A spare node, holding nothing; reserveNodes() must have made one.
    Node* takeNode() noexcept
    {
        Node* n = spare;
        spare = n->left;
        n->left = nullptr;
        n->buffer = nullptr;
        --spareCount;
        return n;
    }

    // Takes back a node taken and not used (null: nothing), letting go of
    // the piece it may hold.
    void giveBack(Node* n) noexcept
    {
        if (!n)
            return;
        if (n->buffer)
            Buffer::release(std::exchange(n->buffer, nullptr));
        n->left = spare;
        spare = n;
        ++spareCount;
    }

    // split() with a spare node, handing back the spare when it was not used.
    void cut(Node* t, qsizetype at, Node*& left, Node*& right) noexcept
    {
        // At either end nothing needs walking.
        if (at <= 0 || at >= sizeOf(t)) {
            left = at <= 0 ? nullptr : t;
            right = at <= 0 ? t : nullptr;
            return;
        }
        Node* one = takeNode();
        one->priority = nextPriority();
        split(t, at, left, right, one);
        giveBack(one);
    }

    // Empties `tree` as its reset does, except that the buffers only it
    // held, when they are large, are freed on the reaper thread (they leave
    // `held` at once).
    void dispose(Tree& tree) noexcept
    {
        std::vector<Buffer*> orphans;
        try {
            orphans.reserve(countNodes(tree.get()));
        } catch (const std::bad_alloc&) {
            tree.reset(nullptr);
            return;
        }
        destroy(tree.release(), &orphans);
        qsizetype bytes = 0;
        for (const Buffer* b : orphans)
            bytes += b->bytes();
        if (bytes >= FreeAsideFrom) {
            if (reaper.joinable())
                reaper.join();
            for (Buffer* b : orphans)
                b->disown();
            try {
                reaper = std::thread([aside = orphans] {
                    for (Buffer* b : aside)
                        delete b;
                });
                return;
            } catch (const std::exception&) {
                // No thread or no copy to be had (std::system_error,
                // std::bad_alloc): freed here.
            }
        }
        for (Buffer* b : orphans)
            delete b;
    }

    // Drops the front step (`front`) or the back one.
    void dropStep(bool front) noexcept
    {
        HistoryStep& s = front ? steps.front() : steps.back();
        dispose(s.absent);
        if (front)
            steps.pop_front();
        else
            steps.pop_back();
    }

    // Makes room for a new step after the done ones. Throws std::bad_alloc,
    // which changes nothing that can be seen.
    void reserveStep()
    {
        if (done == steps.size())
            steps.emplace_back();
    }

    // The step after the done ones, emptied, with every undone step after it
    // dropped; it counts as done. Needs reserveStep() first.
    HistoryStep& recordStep() noexcept
    {
        while (steps.size() > done + 1)
            dropStep(false);
        HistoryStep& s = steps[done++];
        dispose(s.absent);
        s.whole = false;
        return s;
    }

    // Drops the oldest steps beyond the bounds; only a new whole-text step
    // (`whole`) can bring more of those than allowed, and only then are
    // they counted.
    void trimHistory(bool whole) noexcept
    {
        int wholes = 0;
        for (std::size_t i = 0; whole && i < done; ++i)
            wholes += steps[i].whole ? 1 : 0;
        while (wholes > MaxReplaceAllSteps) {
            wholes -= steps.front().whole ? 1 : 0;
            dropStep(true);
            --done;
        }
        while (steps.size() > std::size_t(MaxSteps)) {
            dropStep(true);
            --done;
        }
    }

    // Whether an edit of [position, position + removed) by `inserted` units
    // continues the open typing step.
    bool continuesTyping(qsizetype position, qsizetype removed, qsizetype inserted) const
    {
        if (!typingOpen || done == 0 || done != steps.size())
            return false;
        if (removed == 0)
            return position == typingEnd;
        return inserted == 0 && (position + removed == typingEnd || position == typingEnd);
    }

    // Reserves what an edit inserting `inserted` units (all at most U+00FF
    // when `latin1`) needs: the spare nodes, a new buffer of that width when
    // its add block has no room (returned; null when none is needed), and
    // room for a new step unless the edit `joins` the open typing step.
    // Throws EOutOfMemory, having changed nothing that can be seen.
    std::unique_ptr<Buffer> reserveEdit(qsizetype inserted, bool latin1, bool joins)
    {
        std::unique_ptr<Buffer> fresh;
        const Buffer* addBlock = addBlocks[latin1];
        try {
            reserveNodes(NodesPerEdit);
            if (inserted >= OwnBufferFrom) {
                fresh = std::make_unique<Buffer>(inserted, latin1, &held);
            } else if (inserted > 0 && (!addBlock || addBlock->room() < inserted)) {
                const qsizetype grown = addBlock ? addBlock->capacity() * 2 : FirstAddBlock;
                fresh = std::make_unique<Buffer>(
                    std::max(inserted, std::clamp(grown, FirstAddBlock, LargestAddBlock)), latin1,
                    &held);
            }
            if (!joins)
                reserveStep();
        } catch (const std::bad_alloc&) {
            RaiseOutOfMemory();
        }
        return fresh;
    }

    // Puts `units` in the tree in place of the `removed` units at `position`:
    // appended to `fresh` when reserveEdit() gave one (which becomes the add
    // block of its width unless the text has it to itself), else to the add
    // block of the width `latin1` says. Returns the tree of the removed
    // units. Needs reserveEdit() with the same width first.
    Node* editTree(qsizetype position, qsizetype removed, QStringView units, bool latin1,
                   std::unique_ptr<Buffer> fresh) noexcept
    {
        const qsizetype inserted = units.size();
        Buffer*& addBlock = addBlocks[latin1];
        Buffer* target = addBlock;
        // A new buffer is held here until its piece holds it.
        const bool isFresh = fresh != nullptr;
        if (isFresh) {
            target = fresh.release();
            target->retain();
            if (inserted < OwnBufferFrom) {
                if (addBlock)
                    Buffer::release(addBlock);
                addBlock = target;
                target->retain();
            }
        }
        // A pure insert walks the tree once (none when it grows the piece
        // before it); anything that removes cuts out the range.
        Node* middle = nullptr;
        Node* piece = nullptr;
        if (inserted > 0) {
            const qsizetype start = target->used();
            target->append(units.utf16(), inserted);
            piece = takeNode();
            setPiece(piece, target, start, inserted, nextPriority());
        }
        if (removed == 0) {
            if (extendPieceEndingAt(text.get(), position, target, inserted)) {
                giveBack(piece);
            } else {
                Node* one = takeNode();
                one->priority = nextPriority();
                text.reset(insertAt(text.release(), position, piece, one));
                giveBack(one);
            }
        } else {
            Node *head = nullptr, *rest = nullptr, *tail = nullptr;
            cut(text.release(), position, head, rest);
            cut(rest, removed, middle, tail);
            if (piece && extendPieceEndingAt(head, position, target, inserted))
                giveBack(piece);
            else
                head = merge(head, piece);
            text.reset(merge(head, tail));
        }
        if (isFresh)
            Buffer::release(target);
        return middle;
    }

    // Adds the edit of [position, position + removed) by `inserted` units to
    // the open typing step; `middle` holds the removed units.
    void joinTypingStep(qsizetype position, qsizetype removed, qsizetype inserted, Node* middle,
                        Selection after) noexcept
    {
        HistoryStep& s = steps[done - 1];
        if (removed == 0) {
            s.present += inserted;
        } else {
            // What the step had put in goes for good; what lay outside it
            // joins what the step took out, on its side.
            const qsizetype end = position + removed;
            const qsizetype outsideBefore = std::max(s.position - position, qsizetype(0));
            const qsizetype inside =
                std::max(std::min(end, s.position + s.present) - std::max(position, s.position),
                         qsizetype(0));
            Node *ahead = nullptr, *rest = nullptr, *within = nullptr, *beyond = nullptr;
            cut(middle, outsideBefore, ahead, rest);
            cut(rest, inside, within, beyond);
            destroy(within);
            s.absent.reset(merge(merge(ahead, s.absent.release()), beyond));
            s.position = std::min(position, s.position);
            s.present -= inside;
        }
        s.after = after;
    }

    // Records the edit as a new step (a typing step when `typing`) that put
    // `inserted` units at `position` in place of `middle`. Needs
    // reserveEdit() first.
    void recordEdit(qsizetype position, qsizetype inserted, Node* middle, Selection before,
                    Selection after, bool typing) noexcept
    {
        HistoryStep& s = recordStep();
        s.position = position;
        s.present = inserted;
        s.absent.reset(middle);
        s.before = before;
        s.after = after;
        trimHistory(false);
        typingOpen = typing;
    }

    // Swaps the step's present units with its absent ones; returns the change.
    Change swapStep(HistoryStep& s) noexcept
    {
        Node *before = nullptr, *rest = nullptr, *present = nullptr, *after = nullptr;
        cut(text.release(), s.position, before, rest);
        cut(rest, s.present, present, after);
        const Change change = changeOf(s);
        text.reset(merge(merge(before, s.absent.release()), after));
        s.absent.reset(present);
        s.present = change.inserted;
        return change;
    }
};

TextBuffer::TextBuffer() : d(std::make_unique<Impl>()) {}

TextBuffer::~TextBuffer() = default;

qsizetype TextBuffer::length() const
{
    return sizeOf(d->text.get());
}

qsizetype TextBuffer::lineCount() const
{
    return pairsOf(d->text.get()) + 1;
}

char16_t TextBuffer::at(qsizetype position) const
{
    if (position < 0 || position >= length())
        return 0;
    return unitAt(d->text.get(), position);
}

QString TextBuffer::mid(qsizetype position, qsizetype count) const
{
    position = std::clamp(position, qsizetype(0), length());
    count = std::clamp(count, qsizetype(0), length() - position);
    try {
        QString out(count, Qt::Uninitialized);
        copyTo(position, count, reinterpret_cast<char16_t*>(out.data()));
        return out;
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
}

QString TextBuffer::text() const
{
    return mid(0, length());
}

void TextBuffer::copyTo(qsizetype position, qsizetype count, char16_t* out) const
{
    // A copy too large for the cache streams past it, as one memcpy would.
    const bool streaming = count >= StreamFrom;
    forEachHeldChunk(position, count, [&out, streaming](TTextChunk chunk) {
        if (chunk.isLatin1())
            WidenLatin1(out, Latin1Bytes(chunk.latin1()), chunk.size());
        else if (streaming)
            streamUnits(out, chunk.utf16().utf16(), chunk.size());
        else
            std::memcpy(out, chunk.utf16().utf16(),
                        static_cast<std::size_t>(chunk.size()) * sizeof(char16_t));
        out += chunk.size();
        return true;
    });
    if (streaming)
        finishStreaming();
}

namespace {

// Whether the `count` units of `a` and `b` are the same, whatever the widths.
bool sameUnits(TTextChunk a, TTextChunk b, qsizetype count)
{
    const auto bytesOrUnits = [](TTextChunk c) {
        return c.isLatin1() ? static_cast<const void*>(c.latin1().data())
                            : static_cast<const void*>(c.utf16().data());
    };
    if (a.isLatin1() == b.isLatin1())
        return std::memcmp(bytesOrUnits(a), bytesOrUnits(b),
                           static_cast<std::size_t>(count) * (a.isLatin1() ? 1 : 2)) == 0;
    if (!a.isLatin1())
        std::swap(a, b);
    return SameAsLatin1(Latin1Bytes(a.latin1()), b.utf16().utf16(), count);
}

} // namespace

bool TextBuffer::sameAt(qsizetype position, TTextChunk other) const
{
    qsizetype offset = 0;
    bool same = true;
    forEachHeldChunk(position, other.size(), [&](TTextChunk chunk) {
        same = sameUnits(chunk, other.mid(offset), chunk.size());
        offset += chunk.size();
        return same;
    });
    return same;
}

bool TextBuffer::equals(QStringView other) const
{
    return other.size() == length() && sameAt(0, other);
}

bool TextBuffer::equals(const TTextBlocks& other) const
{
    if (other.length() != length())
        return false;
    qsizetype at = 0;
    for (const TTextBlocks::Block& b : other.blocks()) {
        const TTextChunk block =
            b.isLatin1 ? TTextChunk(QLatin1StringView(b.latin1)) : TTextChunk(QStringView(b.utf16));
        if (!sameAt(at, block))
            return false;
        at += block.size();
    }
    return true;
}

void TextBuffer::visitHeldChunks(qsizetype position, qsizetype count,
                                 bool (*visit)(void*, TTextChunk), void* context) const
{
    position = std::clamp(position, qsizetype(0), length());
    count = std::clamp(count, qsizetype(0), length() - position);
    visitRange(d->text.get(), position, position + count, visit, context);
}

void TextBuffer::visitChunks(qsizetype position, qsizetype count, bool (*visit)(void*, QStringView),
                             void* context) const
{
    char16_t scratch[ScratchUnits];
    forEachHeldChunk(position, count, [&](TTextChunk chunk) {
        if (!chunk.isLatin1())
            return visit(context, chunk.utf16());
        const unsigned char* from = Latin1Bytes(chunk.latin1());
        for (qsizetype done = 0; done < chunk.size();) {
            const qsizetype n = std::min(ScratchUnits, chunk.size() - done);
            WidenLatin1(scratch, from + done, n);
            if (!visit(context, QStringView(scratch, n)))
                return false;
            done += n;
        }
        return true;
    });
}

qsizetype TextBuffer::lineStart(qsizetype line) const
{
    line = std::clamp(line, qsizetype(0), lineCount() - 1);
    return line == 0 ? 0 : nthPairEnd(d->text.get(), line) + 1;
}

qsizetype TextBuffer::lineEnd(qsizetype line) const
{
    line = std::clamp(line, qsizetype(0), lineCount() - 1);
    return line + 1 == lineCount() ? length() : nthPairEnd(d->text.get(), line + 1) - 1;
}

qsizetype TextBuffer::lineOf(qsizetype position) const
{
    position = std::clamp(position, qsizetype(0), length());
    return pairEndsBefore(d->text.get(), position);
}

qsizetype TextBuffer::heldUnits() const
{
    return d->held.units;
}

qsizetype TextBuffer::heldBytes() const
{
    return d->held.bytes;
}

QString TextBuffer::checkInvariants() const
{
    if (QString fault = treeFault(d->text.get()); !fault.isEmpty())
        return QStringLiteral("text: ") + fault;
    for (std::size_t i = 0; i < d->steps.size(); ++i)
        if (QString fault = treeFault(d->steps[i].absent.get()); !fault.isEmpty())
            return QStringLiteral("history step %1: ").arg(i) + fault;
    return QString();
}

TextBuffer::Change TextBuffer::replace(qsizetype position, qsizetype removed, QStringView text,
                                       Selection before, Selection after, bool typing)
{
    Impl& m = *d;
    position = std::clamp(position, qsizetype(0), length());
    removed = std::clamp(removed, qsizetype(0), length() - position);
    const qsizetype inserted = text.size();
    const Change change{position, removed, inserted};
    if (removed == 0 && inserted == 0)
        return change;
    const bool joins = typing && m.continuesTyping(position, removed, inserted);
    const bool latin1 = IsLatin1(text.utf16(), inserted);

    // Everything that can fail, before anything changes.
    std::unique_ptr<Buffer> fresh = m.reserveEdit(inserted, latin1, joins);
    // From here on nothing fails.
    Node* middle = m.editTree(position, removed, text, latin1, std::move(fresh));
    if (joins)
        m.joinTypingStep(position, removed, inserted, middle, after);
    else
        m.recordEdit(position, inserted, middle, before, after, typing);
    m.typingEnd = position + inserted;
    return change;
}

TextBuffer::Change TextBuffer::replaceAll(QString text, Selection before)
{
    TTextBlocks blocks;
    try {
        blocks.appendUtf16(std::move(text));
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
    return replaceAll(blocks, before);
}

TextBuffer::Change TextBuffer::replaceAll(TTextBlocks& blocks, Selection before)
{
    Impl& m = *d;
    m.typingOpen = false;
    const Change change{0, length(), blocks.length()};
    if (change.removed == 0 && change.inserted == 0)
        return change;
    // Each block becomes a buffer sharing its data (so a throw leaves
    // `blocks` whole), and a piece of its own.
    std::vector<std::unique_ptr<Buffer>> taken;
    try {
        m.reserveNodes(NodesPerEdit + static_cast<qsizetype>(blocks.blocks().size()));
        taken = Buffer::takeOver(blocks, &m.held);
        m.reserveStep();
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
    blocks.clear();

    Node* piece = nullptr;
    for (std::unique_ptr<Buffer>& b : taken) {
        Node* n = m.takeNode();
        setPiece(n, b.get(), 0, b->used(), m.nextPriority());
        b.release();
        piece = merge(piece, n);
    }
    HistoryStep& s = m.recordStep();
    s.position = 0;
    s.present = change.inserted;
    s.absent.reset(m.text.release());
    s.before = before;
    s.after = {};
    s.whole = true;
    m.text.reset(piece);
    m.trimHistory(true);
    return change;
}

void TextBuffer::closeTypingStep()
{
    d->typingOpen = false;
}

bool TextBuffer::canUndo() const
{
    return d->done > 0;
}

bool TextBuffer::canRedo() const
{
    return d->done < d->steps.size();
}

TextBuffer::Step TextBuffer::undo()
{
    Impl& m = *d;
    m.typingOpen = false;
    if (m.done == 0)
        return {};
    try {
        m.reserveNodes(NodesPerEdit);
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
    HistoryStep& s = m.steps[m.done - 1];
    const Change change = m.swapStep(s);
    --m.done;
    return {change, s.before};
}

TextBuffer::Step TextBuffer::redo()
{
    Impl& m = *d;
    m.typingOpen = false;
    if (m.done == m.steps.size())
        return {};
    try {
        m.reserveNodes(NodesPerEdit);
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
    HistoryStep& s = m.steps[m.done];
    const Change change = m.swapStep(s);
    ++m.done;
    return {change, s.after};
}

std::optional<TextBuffer::Change> TextBuffer::nextUndoChange() const
{
    if (d->done == 0)
        return std::nullopt;
    return changeOf(d->steps[d->done - 1]);
}

std::optional<TextBuffer::Change> TextBuffer::nextRedoChange() const
{
    if (d->done == d->steps.size())
        return std::nullopt;
    return changeOf(d->steps[d->done]);
}

void TextBuffer::clearHistory()
{
    while (!d->steps.empty())
        d->dropStep(false);
    d->done = 0;
    d->typingOpen = false;
}
