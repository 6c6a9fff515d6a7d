// Small helpers shared by the C++ suites.
#pragma once

#include <string>

#include "support/failure.hpp"

namespace norvane {

// The message of the internal failure that `call` ends with, or a marker.
template <class Call>
std::string failure_of(Call&& call) {
  try {
    call();
  } catch (const InternalFailure& failure) {
    return std::string(failure.message().data(), failure.message().size());
  }
  return "<no failure>";
}

}  // namespace norvane
