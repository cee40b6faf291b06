// ZIP archives of stored (uncompressed) entries.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Packs files into a ZIP archive at path: each pair is (member name in the archive, path of the file to
// pack), stored byte for byte in list order and stamped with the local time of the call. True when the
// whole archive was written. Nothing is written when a source cannot be read whole or the archive would
// not fit the format (more than 65535 entries, a name longer than 65535 bytes, sizes or offsets past
// 4 GiB); an existing file at path is then left as it was. The archive reaches its name whole or not at all
// (a full disk leaves no cut archive); `reason`, when given, says why it was not written.
bool Zq6WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                 std::string* reason = nullptr);
