// Raw float32 files and the system python3 for the voice tests' independent references.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace voices_test {

inline std::filesystem::path scratch_dir(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline void write_f32(const std::filesystem::path& file, const std::vector<float>& values) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

inline std::vector<float> read_f32(const std::filesystem::path& file) {
  std::vector<float> values(std::filesystem::file_size(file) / sizeof(float));
  std::ifstream(file, std::ios::binary)
      .read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

// Runs one of the test folder's scripts with the interpreter that has numpy and onnx.
inline void run_script(const char* script, const std::vector<std::string>& args) {
  std::string cmd = std::string("'") + OLVARN_VOICES_PYTHON + "' '" + script + "'";
  for (const auto& a : args) {
    cmd += " '" + a + "'";
  }
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace voices_test
