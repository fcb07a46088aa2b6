#pragma once
#include <functional>
#include <string>
#include <vector>

#include "store/errors.h"

// What happens to a file at the buffer's path that cannot serve as the buffer: set aside beside
// itself when it is the agent's own, left alone when it is anything else.
namespace zemtally::store {

// A buffer file that could not be used as it was and was renamed beside itself.
struct SetAside {
  std::string path;    // where the buffer was
  std::string aside;   // where it is now
  std::string reason;  // what was wrong with it
};

// How the buffer treats a file it cannot open.
struct OpenPolicy {
  // A damaged file (not a database, malformed, or another program's database) is renamed
  // beside itself with a timestamped name, and a fresh buffer is started in its place.
  bool set_aside_damaged = false;
  // Another failure to open (a read-only or full file system) does not fail the constructor:
  // every later operation tries to open again, and fails with the cause until it works.
  bool retry_open = false;
  // Told of each file set aside, under the buffer's lock.
  std::function<void(const SetAside&)> on_set_aside;
  // The file is at the agent's own place for it: whatever is damaged there is the agent's
  // buffer. Elsewhere (a path the user chose) only a database that holds the agent's tables is
  // set aside; any other file is left as it is, and opening fails with ForeignFile.
  bool own_path = false;
};

// A file at the buffer's path that is not a buffer of the agent's (another program's database,
// any other file): never renamed or changed. Thrown whatever the policy says.
class ForeignFile : public Error {
 public:
  using Error::Error;
};

// Whether the file at `path` looks like a buffer of the agent's: an SQLite database whose
// activities table has the agent's app, start_ts and end_ts columns, or, too damaged to be read,
// whose first page holds the statement that made the agent's table. Reads only.
bool holds_agent_tables(const std::string& path);

// Throws DamagedFile when the file at `path` has content that does not even begin like a
// database: such a file is not handed to SQLite, which might play a journal beside it into it
// or delete that journal. An empty or missing file passes.
void check_database_header(const std::string& path);

// The damaged file at `path` as `policy` treats it: renamed beside itself (with its journal),
// and what was done returned; its `aside` is "" when another process set it aside first.
// Throws `damage` again when the policy keeps damaged files, ForeignFile when the file may be
// another program's. Nothing is deleted.
SetAside set_damaged_file_aside(const std::string& path, const OpenPolicy& policy,
                                const DamagedFile& damage);

// Files set aside beside the buffer at `db_path` (their journals left out), oldest first.
std::vector<std::string> set_aside_files(const std::string& db_path);

}  // namespace zemtally::store
