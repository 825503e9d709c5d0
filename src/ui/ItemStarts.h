#pragma once

#include <QChar>
#include <QString>
#include <QStringView>
#include <Qt>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

// Where one QTextLayout of a whole paragraph starts its script items, found
// without laying it out. Qt 6.4 shapes a layout's text item by item and hands
// each item alone to the line breaker's dictionary (Thai, Lao, Khmer): an item
// ends where the script (as QUnicodeTools::initScripts assigns it), the bidi
// level or the tab flag changes, and after 4096 units of one item. A layout
// of part of the paragraph given the same starts as format boundaries, and no
// longer than 4096 units, shapes and breaks it as the whole paragraph's
// layout does.
// The longest item Qt's itemizer makes.
constexpr qsizetype MaxItemUnits = 4096;

struct ItemStart {
    qsizetype at = 0;
    // Made by the length limit, not by a change of script, level or tab: a
    // layout of part of the paragraph would not start an item there.
    bool limit = false;
    // The script run and whether a tab came just before: what a scan from
    // here on starts from; the script is -1 inside a surrogate pair.
    int script = 0;
    bool tabBefore = false;
    bool operator==(const ItemStart&) const = default;
};

// The item starts of one paragraph in a given direction, found forward a
// piece at a time while its bidi levels are all the paragraph's own.
class ItemScanner {
  public:
    explicit ItemScanner(Qt::LayoutDirection direction);
    // Scans on over `text`, the paragraph's units from reached(); `end` when
    // they reach its end (else a high surrogate at the end waits for the
    // next piece). `levels`, when given, are the units' bidi levels; without
    // them, returns false at a character that leaves the paragraph's level,
    // and what was found is of no use.
    bool scan(QStringView text, bool end, const quint8* levels = nullptr);
    // The units scanned, from the paragraph's start.
    qsizetype reached() const { return m_reached; }
    const std::vector<ItemStart>& starts() const { return m_starts; }
    // Forgets what the units from `position` on decided: goes back to the
    // last item start before it that a scan can start from.
    void rewind(qsizetype position);

  private:
    bool m_rtl = false;
    std::vector<ItemStart> m_starts;
    int m_script = QChar::Script_Common;
    qsizetype m_itemStart = 0;
    bool m_afterTab = false;
    qsizetype m_reached = 0;
};

// The bidi level of each unit of the paragraph `text` laid out in
// `direction`, as Qt 6.4's own bidi pass gives it to the itemizer: explicit
// embeddings, overrides and isolates (no deeper than level 125), boundary
// neutrals such as U+200D at the lower level of their neighbours, bracket
// pairs, and a tab at the paragraph's level.
std::vector<quint8> bidiLevels(QStringView text, Qt::LayoutDirection direction);

// What an edit of a paragraph may change of its bidi levels far from the
// edit: nothing beyond the strong characters either side of it while the
// paragraph holds no explicit embedding, override, isolate or boundary
// neutral, and no right-to-left character outside the BMP (whose level
// depends on what else the paragraph holds), but for its bracket pairs.
struct BidiContext {
    bool local = false;
    // The bracket pairs as Qt finds them (opening, closing), in order.
    std::vector<std::pair<qsizetype, qsizetype>> pairs;
    // Where an embedding, override or isolate is open: [from, to) of the
    // positions before which one is, in order. A layout of part of the
    // paragraph that starts there lacks it.
    std::vector<std::pair<qsizetype, qsizetype>> embedded;
    // Whether a layout of part of the paragraph starting at `at` has none
    // of them to lack.
    bool startsOutside(qsizetype at) const { return outsideFrom(at) == at; }
    // The first position from `at` on where that holds.
    qsizetype outsideFrom(qsizetype at) const;
};

// Returns the item starts after 0 of the whole paragraph `text` laid out in
// `direction` with a font of mixed case; `context`, when given, gets the
// paragraph's context from the same pass. `text` holds no U+2028 or U+FFFC,
// to which Qt gives items of their own (the edit area lays out marks in
// their place).
std::vector<ItemStart> itemStarts(QStringView text, Qt::LayoutDirection direction,
                                  BidiContext* context = nullptr);

// The context of the paragraph `text` laid out in `direction`.
BidiContext bidiContext(QStringView text, Qt::LayoutDirection direction);

// Makes `starts` and `context`, the item starts of a paragraph laid out in
// `direction` and its context, those of the paragraph after an edit
// replaced `removed` units at `position` by `inserted`: the same as
// itemStarts() and bidiContext() of the edited paragraph, found from the
// units around the edit, as `text(from, to)` gives them from the edited
// paragraph of `length` units. Returns where the starts after it are the
// old ones shifted (`length` when the scan reached the end); none, both
// left as they were, when the edit may have changed levels far from it (an
// explicit control or a bracket typed or removed, a bracket pair around it)
// or no old start near it is met again.
std::optional<qsizetype> editItemStarts(const std::function<QString(qsizetype, qsizetype)>& text,
                                        qsizetype length, Qt::LayoutDirection direction,
                                        std::vector<ItemStart>& starts, BidiContext& context,
                                        qsizetype position, qsizetype removed, qsizetype inserted);
