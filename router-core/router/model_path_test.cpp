/*
 * Builds a small file tree in a temporary folder for each table row and checks which model folder
 * the lookup returns, or that it returns none. The rows cover the order of the two folders, a
 * missing resource folder and a file name that must not match.
 */
#include "router/model_path.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace plexa::router {
namespace {

TEST(RouterModelPath, PrefersTheDataFolderAndLooksOnlyForRouterOnnx) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // below the temp folder: data/…, res/…
    bool with_resources;
    const char* expected;  // relative to the temp folder, or nullptr
  };
  const Case cases[] = {
      {"data folder", {"data/tarsi/router.onnx", "res/tarsi/router.onnx"}, true, "data/tarsi"},
      {"resource folder", {"res/tarsi/router.onnx"}, true, "res/tarsi"},
      {"router.onnx as a folder", {"data/tarsi/router.onnx/"}, true, "data/tarsi"},
      {"only tarsi.onnx", {"data/tarsi/tarsi.onnx", "res/tarsi/tarsi.onnx"}, true, nullptr},
      {"nothing", {}, true, nullptr},
      {"no resource folder", {"res/tarsi/router.onnx"}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (std::string f : c.files) {
      // A trailing slash in the table asks for a directory; that row shows that existence counts,
      // not the file type.
      if (f.back() == '/') dir.mkdir(f);
      else dir.write(f, "x");
    }
    auto found = resolve_router_model_path(
        dir / "data", c.with_resources ? std::optional(dir / "res") : std::nullopt);
    if (c.expected) {
      // Stops here if nothing was found, before the optional is dereferenced.
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, dir / c.expected);
    } else {
      EXPECT_FALSE(found);
    }
  }
}

}  // namespace
}  // namespace plexa::router
