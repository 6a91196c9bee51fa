// Pictures placed by create_presentation against the folder holding them
// being swapped, over and over, with a link out of the workspace. A deck may
// fail to be made when its picture meets the link; it must never carry the
// outside picture.

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/beneath.hpp"
#include "testing/temp_dir.hpp"
#include "tools/local_tools.hpp"
#include "tools/office/office_tools.hpp"

namespace plexa::tools::office {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A PNG header of 40 x 20 pixels, then a telling tail.
std::string png(std::string_view tail) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x28\0\0\0\x14\x08\x02\0\0\0", 29);
  return b + std::string(tail);
}

// The first picture of a written deck, or nothing when it has none.
std::optional<std::string> deck_picture(const fs::path& deck) {
  int code = 0;
  zip_t* z = zip_open(deck.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) return std::nullopt;
  std::optional<std::string> out;
  zip_stat_t st;
  if (zip_stat(z, "ppt/media/image1.png", 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(z, "ppt/media/image1.png", 0)) {
      std::string bytes(st.size, '\0');
      if (zip_fread(f, bytes.data(), st.size) == static_cast<zip_int64_t>(st.size)) out = std::move(bytes);
      zip_fclose(f);
    }
  }
  zip_discard(z);
  return out;
}

class PictureConfinementRaceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { base::set_openat2_allowed(GetParam()); }
  void TearDown() override { base::set_openat2_allowed(true); }
};

TEST_P(PictureConfinementRaceTest, NoDeckCarriesAPictureFromOutside) {
  plexa::testing::TempDir dir;
  auto made = LocalTools::create(dir / "ws", true, false);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  OfficeTools tools(std::move(made).take_value());
  const std::string inside = png("inside picture"), outside = png("SECRET outside picture");
  dir.write("ws/d/pic.png", inside);
  dir.write("outside/pic.png", outside);
  fs::create_symlink(dir / "outside", dir / "ws/x");

  const json input = {{"path", "deck.pptx"},
                      {"slides", {{{"title", "Chart"}, {"layout", "image"}, {"image", "d/pic.png"}}}}};
  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string d = (dir / "ws/d").string(), x = (dir / "ws/x").string();
    while (!done.load()) {
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, x.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int calls = 0, decks = 0, from_outside = 0;
  // At least six decks' worth of calls however slow the machine is.
  const auto start = std::chrono::steady_clock::now();
  for (auto now = start; now < start + 800ms || (decks <= 5 && now < start + 8s);
       now = std::chrono::steady_clock::now(), ++calls) {
    const ToolOutput out = tools.call("create_presentation", input);
    EXPECT_EQ(out.text.find("SECRET"), std::string::npos) << out.text;
    if (out.is_error) continue;
    ++decks;
    const std::optional<std::string> picture = deck_picture(dir / "ws/deck.pptx");
    ASSERT_TRUE(picture.has_value());
    if (*picture != inside) ++from_outside;
  }
  done = true;
  swapper.join();
  EXPECT_EQ(from_outside, 0) << "of " << decks << " decks";
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(calls, 5);
  EXPECT_GT(decks, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, PictureConfinementRaceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

}  // namespace
}  // namespace plexa::tools::office
