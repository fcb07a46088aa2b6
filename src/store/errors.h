#pragma once
#include <string>
#include <utility>

#include "support/error.h"

namespace zemtally::store {

// A database lock that another connection (often another process) held past the wait allowed.
class BufferBusy : public Error {
 public:
  using Error::Error;
};

// A file that cannot serve as the buffer as it is: not a database, malformed, or a database
// whose tables do not fit.
class DamagedFile : public Error {
 public:
  DamagedFile(const std::string& path, std::string reason)
      : Error("buffer " + path + ": " + reason), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace zemtally::store
