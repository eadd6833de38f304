#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/text_buffer.h"
#include "models/ferrolyn_file.h"
#include "services/index_state_map.h"

// The stored texts of the file index and the two state maps, read and
// written without a JSON tree in between: an index of 100,000 files is
// about 50 MB of JSON, read at every program start and written at every
// checkpoint. Reading follows FerrolynFile::fromJson and the state rules
// exactly; a record of unusual form is handed to fromJson itself. Texts of
// the form this program writes are read straight from their bytes, others
// through a JSON parser.

// The text is not JSON at all.
class IndexTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The records of a JSON array, skipping elements that are not objects;
// none when the text is JSON of another kind.
std::optional<QList<FerrolynFile>> decodeFileIndex(std::string_view utf8);
// Every member of a JSON object with its value's text form; none when the
// text is JSON of another kind. A key equal to the relativePath of a record
// in `known` (in the same order, as the index is stored) shares its text,
// so that a path is held in memory once.
std::optional<IndexStateMap> decodeIndexState(std::string_view utf8, const QList<FerrolynFile>& known = {});

// The JSON array of the records' toJson objects, compact, in list order.
TextBuffer encodeFileIndex(const QList<FerrolynFile>& files);
// The JSON object of the map, compact, in key order.
TextBuffer encodeIndexState(const IndexStateMap& state);
