#pragma once

#include "textfile/Strings.h"

#include <memory>

// The table the file commands offer: "ASCII", "UNICODE" and "UTF8", in that
// order, each carrying its shared encoding object. Built afresh for every
// command; the list borrows the encodings. Throws what obtaining an encoding
// throws.
std::unique_ptr<TStringList> BuildEncodingTable();
