#pragma once
#include <stdexcept>
#include <string>

namespace zemtally {

// An error that reaches the command's caller: main prints what() on stderr and exits 1.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zemtally
