// Test helpers for code that fails with EngineError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/error.h"

namespace tovlex::test_support {

// Runs f and returns the EngineError it throws; records a test failure when it throws none.
template <class F>
EngineError engine_error(F&& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e;
  }
  ADD_FAILURE() << "no EngineError thrown";
  return EngineError::file_io("<none>");
}

// Bytes from hex digits; spaces between them are ignored ("0a 1b" -> {0x0a, 0x1b}).
inline std::vector<std::uint8_t> hex_bytes(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : s)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace tovlex::test_support
