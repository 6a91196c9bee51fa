#pragma once
// Test-only helpers of the office tests: running the python3 readers that
// open what the writers produce.

#include "testing/temp_dir.hpp"
#include "tools/local_tools.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plexa::tools::office::test {

// Debian's interpreter, where scripts/setup installs the reader modules; a
// python3 earlier on PATH may lack them.
inline const std::string kPython = "/usr/bin/python3";

struct Run {
  int status = -1;
  std::string out;
};

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

inline Run run_command(const std::string& cmd) {
  Run run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) run.out.append(buf.data(), n);
  run.status = ::pclose(p);
  return run;
}

// python3 with a script file, or with a program given as text; stdout is
// returned, stderr goes to the test log.
inline Run python(const std::filesystem::path& script, const std::vector<std::string>& args) {
  std::string cmd = kPython + " " + shell_quote(script.string());
  for (const auto& a : args) cmd += " " + shell_quote(a);
  return run_command(cmd);
}

inline Run python_code(const std::string& code, const std::vector<std::string>& args) {
  std::string cmd = kPython + " -c " + shell_quote(code);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  return run_command(cmd);
}

inline std::filesystem::path testdata(const std::string& name) {
  return std::filesystem::path(PLEXA_TESTDATA_DIR) / name;
}

// The entries of a package as python's zipfile reads them, one line each:
// "name deflate 1980-01-01 well-formed".
inline std::string package_info(const std::filesystem::path& zip) {
  Run r = python(testdata("package_info.py"), {zip.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// A fresh agent workspace "ws" (files on, terminal off) in a temp folder.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = LocalTools::create(dir_ / "ws", true, false);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    ws_ = made->workspace();
    local_.emplace(std::move(made).take_value());
  }
  // The refusal of a path that leaves the workspace.
  std::string outside(const std::string& written) const { return local_->outside(written).to_string(); }

  plexa::testing::TempDir dir_;
  std::optional<LocalTools> local_;
  std::filesystem::path ws_;
};

}  // namespace plexa::tools::office::test
