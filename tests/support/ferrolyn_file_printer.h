#pragma once

#include <ostream>

#include "models/ferrolyn_file.h"

// Failure messages show a record as its stored JSON.
inline void PrintTo(const FerrolynFile& file, std::ostream* os) { *os << file.toJson().dump(); }
