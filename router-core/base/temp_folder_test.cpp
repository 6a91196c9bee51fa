#include "base/temp_folder.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace plexa::base {
namespace {

namespace fs = std::filesystem;

TEST(TempFolder, TmpdirWhenItNamesAFolderElseTmp) {
  testing::TempDir dir;
  std::optional<std::string> old;
  if (const char* v = std::getenv("TMPDIR")) old = v;
  const struct {
    const char* name;
    fs::path tmpdir;
    fs::path expected;
  } cases[] = {
      {"a folder", dir.path(), dir.path()},
      {"a missing folder", dir / "gone", "/tmp"},
      {"a file", dir.write("file", "x"), "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    EXPECT_EQ(temp_folder(), c.expected);
  }
  if (old) ::setenv("TMPDIR", old->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace plexa::base
