// Temporary file names for native tests. ctest runs every test of an
// executable as its own process, several at once, so names carry the process id.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

inline std::string native_temp_path(const std::string& name) {
  return ::testing::TempDir() + "valtrea_" + std::to_string(::getpid()) + "_" + name;
}
