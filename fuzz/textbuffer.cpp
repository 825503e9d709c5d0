// The text store against a plain string doing the same: the input is a
// script of edits, typing, undo, redo, closed typing steps, cleared history
// and whole-text replacements. After every operation what it returned, the
// text, the line index and every reading must agree with the model.

#include "FuzzCheck.h"

#include "common/TextBufferCheck.h"
#include "common/TextBufferModel.h"
#include "core/TextBlocks.h"
#include "textbuffer/TextBuffer.h"

using namespace fuzzcheck;

namespace {

// Reads the script: bytes run out as zeros.
class Script {
  public:
    Script(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
    bool done() const { return FAt >= FSize; }
    unsigned byte() { return FAt < FSize ? FData[FAt++] : 0u; }
    qsizetype upTo(qsizetype bound) // 0..bound
    {
        const unsigned v = byte() | (byte() << 8);
        return bound <= 0 ? 0 : qsizetype(v) % (bound + 1);
    }

    // A short text of units that matter here: breaks, surrogates, U+0000,
    // U+2029, noncharacters, the ends of Latin-1 and the unit past them (so
    // that edits go to pieces of both widths); now and then a long run that
    // spans index blocks.
    QString text()
    {
        static constexpr char16_t alphabet[] = {u'a',   u'\r',  u'\n',  u'\r',  u'\n', 0xD83D,
                                                0xDE00, 0,      0x2029, 0xFDD0, u'b',  u'\r',
                                                0x00E9, 0x00FF, 0x0100, 0x0080};
        const unsigned n = byte();
        if (n >= 250) {
            const QString unit = (n & 1) ? QStringLiteral("xy\r\n") : QStringLiteral("\rz\n");
            return unit.repeated(1000 + qsizetype(byte()) * 16);
        }
        QString s;
        for (unsigned i = 0; i < n % 6; ++i)
            s.append(QChar(alphabet[byte() % (sizeof alphabet / sizeof alphabet[0])]));
        return s;
    }

    TextBuffer::Selection selection() { return {upTo(1000), upTo(1000)}; }

  private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FAt = 0;
};

bool same(TextBuffer::Change a, TextBuffer::Change b)
{
    return a.position == b.position && a.removed == b.removed && a.inserted == b.inserted;
}

bool same(TextBuffer::Step a, TextBuffer::Step b)
{
    return same(a.change, b.change) && a.selection.anchor == b.selection.anchor &&
           a.selection.caret == b.selection.caret;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Script script(data, size);
    TextBuffer buffer;
    TextModel model;
    qsizetype caret = 0;
    for (int op = 0; !script.done() && op < 64; ++op) {
        const qsizetype length = model.text().size();
        const TextBuffer::Selection before = script.selection(), after = script.selection();
        switch (script.byte() % 12) {
        case 0:
        case 1: { // typing at the caret, or anywhere
            const qsizetype at = script.byte() % 4 == 0 ? script.upTo(length) : caret;
            const QString t = script.text();
            FUZZ_CHECK(same(buffer.replace(at, 0, t, before, after, true),
                            model.replace(at, 0, t, before, after, true)));
            caret = std::min(at, length) + t.size();
            break;
        }
        case 2:
        case 3: { // Backspace or Delete as typing
            const qsizetype count = 1 + script.upTo(2);
            const bool back = script.byte() % 2 == 0;
            const qsizetype at = back ? caret - count : caret;
            FUZZ_CHECK(same(buffer.replace(at, count, u"", before, after, true),
                            model.replace(at, count, QString(), before, after, true)));
            caret = std::clamp(at, qsizetype(0), length);
            break;
        }
        case 4:
        case 5: { // any replacement, typed or not
            const qsizetype at = script.upTo(length);
            const qsizetype count = script.upTo(length - at);
            const QString t = script.text();
            const bool typing = script.byte() % 2 == 0;
            FUZZ_CHECK(same(buffer.replace(at, count, t, before, after, typing),
                            model.replace(at, count, t, before, after, typing)));
            caret = at + t.size();
            break;
        }
        case 6:
        case 7:
            FUZZ_CHECK(same(buffer.undo(), model.undo()));
            break;
        case 8:
            FUZZ_CHECK(same(buffer.redo(), model.redo()));
            break;
        case 9:
            buffer.closeTypingStep();
            model.closeTypingStep();
            break;
        case 10: {
            // Taken over in 16 bits, or in blocks cut at two places, each in
            // 8 bits when it can be.
            const QString t = script.text() + script.text() + script.text();
            TextBuffer::Change change;
            if (script.byte() % 2 == 0) {
                change = buffer.replaceAll(t, before);
            } else {
                const qsizetype cut = script.upTo(t.size());
                const qsizetype cut2 = cut + script.upTo(t.size() - cut);
                TTextBlocks blocks;
                blocks.appendCompact(t.left(cut));
                blocks.appendCompact(t.mid(cut, cut2 - cut));
                blocks.appendCompact(t.mid(cut2));
                change = buffer.replaceAll(blocks, before);
                FUZZ_CHECK(blocks.isEmpty());
            }
            FUZZ_CHECK(same(change, model.replaceAll(t, before)));
            break;
        }
        default:
            if (script.byte() % 4 == 0) {
                buffer.clearHistory();
                model.clearHistory();
            }
            break;
        }
        FUZZ_CHECK(buffer.canUndo() == model.canUndo());
        FUZZ_CHECK(buffer.canRedo() == model.canRedo());
        const QString difference =
            textbuffercheck::differenceFromModel(buffer, model.text(), model.text().size() < 200);
        if (!difference.isEmpty())
            std::fprintf(stderr, "after operation %d: %s\n", op, qPrintable(difference));
        FUZZ_CHECK(difference.isEmpty());
    }
    return 0;
}
