#include "tools/office/office_tools.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::tools::office {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PresentationToolTest : public test::WorkspaceTest {
 protected:
  ToolOutput call(const json& input) { return OfficeTools(*local_).call("create_presentation", input); }
};

TEST_F(PresentationToolTest, WritesDecksWithPicturesFromTheWorkspace) {
  fs::create_directories(ws_ / "img");
  fs::copy_file(fs::path(PLEXA_SOURCE_DIR) / "router-core/tools/office/pptx/testdata/chart.png", ws_ / "img/c.png");
  const json input = {{"path", "talks/pitch"},
                      {"slides", {{{"title", "Pitch"}}, {{"title", "Chart"}, {"image", "img/c.png"}, {"notes", "n"}}}}};
  EXPECT_EQ(call(input), ToolOutput::ok("Created talks/pitch.pptx: 2 slides with speaker notes"));
  EXPECT_EQ(call(input), ToolOutput::ok("Overwrote talks/pitch.pptx: 2 slides with speaker notes"));
  EXPECT_TRUE(fs::is_regular_file(ws_ / "talks/pitch.pptx"));
}

TEST_F(PresentationToolTest, PicturesAreConfinedToTheWorkspace) {
  dir_.write("secret.png", "not for the deck");
  const json input = {{"path", "deck.pptx"}, {"slides", {{{"title", "A"}}, {{"image", "../secret.png"}}}}};
  EXPECT_EQ(call(input), ToolOutput::error("slide 2: " + outside("../secret.png")));
  EXPECT_FALSE(fs::exists(ws_ / "deck.pptx"));
  EXPECT_EQ(call({{"path", "deck.pptx"}, {"slides", json::array()}}),
            ToolOutput::error("a presentation needs at least one slide"));
}

}  // namespace
}  // namespace plexa::tools::office
