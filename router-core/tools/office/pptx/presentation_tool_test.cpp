/*
 * Runs the create_presentation tool from JSON input to a file in a test workspace and compares the
 * message it returns.
 */
#include "tools/office/office_tools.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::tools::office {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PresentationToolTest : public test::WorkspaceTest {
 protected:
  // A new OfficeTools is built per call, so "Overwrote" in the second message can't come from
  // state kept in that object.
  ToolOutput call(const json& input) { return OfficeTools(*local_).call("create_presentation", input); }
};

TEST_F(PresentationToolTest, WritesDecksWithPicturesFromTheWorkspace) {
  fs::create_directories(ws_ / "img");
  fs::copy_file(fs::path(PLEXA_SOURCE_DIR) / "router-core/tools/office/pptx/testdata/chart.png", ws_ / "img/c.png");
  // The path has no extension and names a folder this test doesn't create; the result is
  // talks/pitch.pptx. Notes on one of the two slides are enough for the message to mention them.
  const json input = {{"path", "talks/pitch"},
                      {"slides", {{{"title", "Pitch"}}, {{"title", "Chart"}, {"image", "img/c.png"}, {"notes", "n"}}}}};
  EXPECT_EQ(call(input), ToolOutput::ok("Created talks/pitch.pptx: 2 slides with speaker notes"));
  EXPECT_EQ(call(input), ToolOutput::ok("Overwrote talks/pitch.pptx: 2 slides with speaker notes"));
  EXPECT_TRUE(fs::is_regular_file(ws_ / "talks/pitch.pptx"));
}

}  // namespace
}  // namespace plexa::tools::office
