/*
 * Pairs each encoding name with its encoding object in a new string list.
 */
#include "textfile/EncodingTable.h"

#include "textfile/Encoding.h"

std::unique_ptr<TStringList> BuildEncodingTable()
{
    // Owned from the start, so a throw below frees the partly filled list.
    auto table = std::make_unique<TStringList>();
    table->AddObject(QStringLiteral("ASCII"), TEncoding::ASCII());
    table->AddObject(QStringLiteral("UNICODE"), TEncoding::Unicode());
    table->AddObject(QStringLiteral("UTF8"), TEncoding::UTF8());
    return table;
}
