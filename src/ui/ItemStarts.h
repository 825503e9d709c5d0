#pragma once

#include <QStringView>
#include <Qt>

#include <optional>
#include <vector>

// Where one QTextLayout of a whole paragraph starts its script items, found
// without laying it out. Qt 6.4 shapes a layout's text item by item and hands
// each item alone to the line breaker's dictionary (Thai, Lao, Khmer): an item
// ends where the script (as QUnicodeTools::initScripts assigns it), the bidi
// level or the tab flag changes, and after 4096 units of one item. A layout
// of part of the paragraph given the same starts as format boundaries, and no
// longer than 4096 units, shapes and breaks it as the whole paragraph's
// layout does.
struct ItemStart {
    qsizetype at = 0;
    // Made by the length limit, not by a change of script, level or tab: a layout
    // of part of the paragraph would not start an item there.
    bool limit = false;
    bool operator==(const ItemStart&) const = default;
};

// Returns the item starts after 0 of `text` laid out in `direction` with a
// font of mixed case. The bidi levels are the Unicode bidi algorithm's
// implicit ones (its bracket pairs taken as other neutrals); none when the
// text holds explicit embeddings, overrides or isolates, or boundary
// neutrals (such as U+200D), whose levels are not found.
std::optional<std::vector<ItemStart>> itemStarts(QStringView text, Qt::LayoutDirection direction);
