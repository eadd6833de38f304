#pragma once

#include <string_view>

// Whether a file of this name (its last segment, as the bytes on disk) is
// never synchronised: hidden files, Windows thumbnail caches and unfinished
// or temporary files. The scan and the watch of local changes both go by it.
bool leftOutByName(std::string_view name);
