// A temporary folder per test, and saved environment variables that are put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace olvarn::settings::testing {

namespace fs = std::filesystem;

// Fixture whose folder name joins the process id and the test's name, so test processes running
// side by side and different tests within one do not share files.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("olvarn-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would otherwise leak its files into
    // names().
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    // A test may have taken the folder's rights away; without them its entries could not be
    // removed. The error_code overloads keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // Sets (or, with nullopt, removes) an environment variable until the test ends.
  void set_env(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name records the old value. Setting X twice must not store the
    // test's own first value as the one to restore.
    if (!saved_env_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  fs::path write(const std::string& name, const std::string& content) const {
    const fs::path file = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    // Directory iteration has no specified order; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace olvarn::settings::testing
