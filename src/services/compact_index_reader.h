#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <optional>
#include <string_view>

#include "models/ferrolyn_file.h"
#include "services/index_state_map.h"

// Readers of the stored index texts in exactly the form this program
// writes them (compact or with white space, members in the written order,
// kinds as written), straight from their bytes: no copy of the text, no
// parse tree. Any other form, and text that is not JSON, reads as none, so
// that the general reader decides what it means; what these readers do
// return is what the general reader returns for the same text.

std::optional<QList<FerrolynFile>> readCompactFileIndex(std::string_view utf8);
// `known` as for decodeIndexState.
std::optional<IndexStateMap> readCompactIndexState(std::string_view utf8, const QList<FerrolynFile>& known);
