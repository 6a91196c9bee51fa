/*
 * Points TMPDIR in turn at a folder, a missing path and a plain file, and expects only the folder
 * to come back from temp_folder().
 */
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
  testing::ScopedTmpdir tmpdir(dir.path());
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
    // temp_folder() caches nothing, so each row's value is read afresh.
    tmpdir.set(c.tmpdir);
    EXPECT_EQ(temp_folder(), c.expected);
  }
}

}  // namespace
}  // namespace plexa::base
