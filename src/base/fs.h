#pragma once
#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace nolvane {

// Writes data to "<path>.tmp" created with `mode` from its first byte, then
// renames it over path, so readers see the old or the new file, never half.
// Durable: the data reaches the disk before the rename (kept across a power
// loss); a file rewritten every few seconds need not wear the storage so.
enum class Sync { Durable, RenameOnly };
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, Sync sync = Sync::Durable);

// The whole file; a missing file is a NotFound error.
Result<std::string> readFile(const std::string& path);

// Creates path and any missing parents, each new one with exactly `mode`
// (whatever the umask); folders that exist keep their mode.
Status makeDirs(const std::string& path, mode_t mode);

// The search path used when PATH is not set.
inline constexpr const char* kDefaultSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The executable file that a PATH search finds for name (a name with a slash
// is taken as it is); empty when there is none. Only absolute entries of
// PATH are searched, and kDefaultSearchPath when PATH is unset.
std::string lookPath(const std::string& name);

}  // namespace nolvane
