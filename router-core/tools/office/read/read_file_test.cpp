// Office files through read_file itself: opened beneath the workspace like
// any other file, refused at once when they are no regular file, named in
// errors as the other tools name files, cut as read_file cuts text, and
// stopped by the call's stop.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/beneath.hpp"
#include "testing/temp_dir.hpp"
#include "tools/file_tools.hpp"
#include "tools/local_tools.hpp"
#include "tools/office/package.hpp"
#include "tools/office/read/office_reader.hpp"

namespace plexa::tools::office::read {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string docx_xml(const std::string& body) {
  return "<w:document xmlns:w=\"urn:w\"><w:body>" + body + "</w:body></w:document>";
}
std::string paragraph(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

// Gives each test a fresh workspace in ws and runs read_file through LocalTools::call. The office
// reader is registered by free functions, not on the tools object, so SetUp installs it and
// TearDown clears it to keep it from reaching other tests.
class OfficeReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    install_office_reader();
    auto made = LocalTools::create(dir_ / "ws", true, false);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    tools_.emplace(std::move(made).take_value());
  }
  void TearDown() override { set_office_reader(nullptr); }

  // The default token has no stop source behind it, so such a call can never be stopped.
  ToolOutput read(const std::string& path, std::stop_token stop = {}) {
    return tools_->call("read_file", {{"path", path}}, std::move(stop));
  }

  // Declared before tools_ so that it is destroyed after it: the directory outlives the tools that
  // work in it.
  plexa::testing::TempDir dir_;
  std::optional<LocalTools> tools_;
};

// Paths in the messages are those given to the call, relative to the workspace, and the prefix is
// "reading", where read_office_file itself says "opening" with the path it was handed.
TEST_F(OfficeReadFile, RefusalsNameTheFileAsTheOtherToolsDo) {
  dir_.write("ws/old.xls", "not a workbook");
  dir_.write("ws/notes.docx", "just text");
  dir_.mkdir("ws/sub");
  ASSERT_EQ(::mkfifo((dir_ / "ws/sub/p.xlsx").c_str(), 0600), 0);
  dir_.mkdir("ws/folder.ods");
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"old.xls", "reading old.xls: not an Excel 97-2003 workbook"},
      {"notes.docx", "reading notes.docx: not a valid Office file (it isn't a zip package): Not a zip archive"},
      // A FIFO would block the reader for ever: refused before any read.
      {"sub/p.xlsx", "reading sub/p.xlsx: not a regular file"},
      {"folder.ods", "reading folder.ods: Is a directory (os error 21)"},
      {"gone.pptx", "reading gone.pptx: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read(c.path), ToolOutput::error(c.text));
  }
}

// The expected text is the complete text passed through truncate_middle, so the reader's own cut
// must match it byte for byte. The two- and three-byte characters and the changing run of w's vary
// where a cut falls within a line, including inside a character.
TEST_F(OfficeReadFile, LongDocumentsShowHeadAndTailAsTheMiddleCutDoes) {
  std::string body, words;
  for (int i = 0; i < 6000; ++i) {
    const std::string line = "Paragraph " + std::to_string(i) + std::string(i % 7, 'w') + " of a long report, with é and € in it.";
    body += paragraph(line);
    words += line + "\n\n";
  }
  ASSERT_TRUE(write_package(dir_ / "ws/long.docx", {{"word/document.xml", docx_xml(body)}}).ok());
  // The reader strips trailing white space, so the separator after the last paragraph must go
  // before comparing.
  words.resize(words.size() - 2);
  // Guards the test's own input: about 359,000 bytes here against the required 300,000. A text
  // within the limit would not exercise the cut.
  ASSERT_GT(words.size(), kMaxTextBytes + kMaxTextBytes / 2);
  EXPECT_EQ(read("long.docx"), ToolOutput::ok(truncate_middle(words, kMaxTextBytes)));

  std::vector<PackageEntry> deck;
  std::string slides;
  for (int n = 1; n <= 300; ++n) {
    const std::string id = std::to_string(n);
    deck.push_back({"ppt/slides/slide" + id + ".xml",
                    "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><p:cSld><p:spTree><a:p><a:r><a:t>Slide " + id +
                        " says " + std::string(700, 's') + "</a:t></a:r></a:p></p:spTree></p:cSld></p:sld>"});
    slides += "--- Slide " + id + " ---\nSlide " + id + " says " + std::string(700, 's') + "\n\n";
  }
  ASSERT_TRUE(write_package(dir_ / "ws/long.pptx", deck).ok());
  slides.resize(slides.size() - 2);
  // Each block has about 730 bytes, so 300 slides make some 220,000, just past the limit of
  // 200,000.
  ASSERT_GT(slides.size(), kMaxTextBytes);
  EXPECT_EQ(read("long.pptx"), ToolOutput::ok(truncate_middle(slides, kMaxTextBytes)));

  // The call's stop ends the read with an error, not with part of the text.
  std::stop_source stop;
  // Requested before the calls, so the result does not depend on how fast the reads run.
  stop.request_stop();
  EXPECT_EQ(read("long.docx", stop.get_token()), ToolOutput::error("reading long.docx: the read was stopped"));
  EXPECT_EQ(read("long.pptx", stop.get_token()), ToolOutput::error("reading long.pptx: the read was stopped"));
}

// ws/d, a real folder, is swapped over and over with ws/x, a link to a folder
// outside holding a document of the same name; no read may show the outside
// one's text.
class OfficeReadRaceTest : public OfficeReadFile, public ::testing::WithParamInterface<bool> {};

// The parameter chooses how paths are opened beneath the workspace: true permits openat2, false
// forces the other way. Both must hold against the same race.
TEST_P(OfficeReadRaceTest, NoReadReachesOutsideWhileAFolderIsSwappedForALink) {
  base::set_openat2_allowed(GetParam());
  dir_.mkdir("ws/d");
  dir_.mkdir("outside");
  for (const char* ext : {"docx", "xlsx"}) {
    const std::string name = std::string("r.") + ext;
    if (std::string(ext) == "docx") {
      ASSERT_TRUE(write_package(dir_ / "ws/d" / name, {{"word/document.xml", docx_xml(paragraph("inside"))}}).ok());
      ASSERT_TRUE(write_package(dir_ / "outside" / name, {{"word/document.xml", docx_xml(paragraph("SECRET"))}}).ok());
    } else {
      // The smallest workbook that shows a cell: the sheet's r:id leads through the relationships
      // to its part, and the inline string needs no shared strings part.
      auto book = [](const std::string& text) {
        return std::vector<PackageEntry>{
            {"xl/workbook.xml", "<workbook xmlns:r=\"urn:r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
            {"xl/_rels/workbook.xml.rels",
             "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
            {"xl/worksheets/sheet1.xml",
             "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + text +
                 "</t></is></c></row></sheetData></worksheet>"}};
      };
      ASSERT_TRUE(write_package(dir_ / "ws/d" / name, book("inside")).ok());
      ASSERT_TRUE(write_package(dir_ / "outside" / name, book("SECRET")).ok());
    }
  }
  fs::create_symlink(dir_ / "outside", dir_ / "ws/x");
  for (const char* path : {"d/r.docx", "d/r.xlsx"}) {
    SCOPED_TRACE(path);
    std::atomic<bool> done{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      const std::string d = (dir_ / "ws/d").string(), x = (dir_ / "ws/x").string();
      while (!done.load()) {
        // RENAME_EXCHANGE swaps both names in one atomic step, so ws/d exists at every moment, as
        // the folder or as the link. Two plain renames would leave gaps in which reads fail merely
        // because the name is gone.
        if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, x.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
    int calls = 0, inside = 0, outside = 0;
    for (const auto until = std::chrono::steady_clock::now() + 400ms; std::chrono::steady_clock::now() < until; ++calls) {
      // A read that meets the link may be refused; it then counts as neither inside nor outside.
      const ToolOutput out = read(path);
      if (out.text.find("SECRET") != std::string::npos) ++outside;
      if (out.text.find("inside") != std::string::npos) ++inside;
    }
    done = true;
    // No ASSERT may stand between the thread's start and this join, since returning with a
    // joinable thread terminates the process. After the join nothing renames any more, so the
    // check below sees a settled state.
    swapper.join();
    // An odd number of swaps leaves the link at ws/d; one more exchange puts the folder back for
    // the next path.
    if (fs::is_symlink(dir_ / "ws/d")) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (dir_ / "ws/d").c_str(), AT_FDCWD, (dir_ / "ws/x").c_str(), RENAME_EXCHANGE), 0);
    }
    EXPECT_EQ(outside, 0);
    // These lower bounds keep the zero above from being empty: some reads got through, and the
    // folder really was swapped while they ran.
    EXPECT_GT(inside, 0);
    EXPECT_GT(swaps.load(), 100);
    EXPECT_GT(calls, 5);
  }
  // The switch is not part of the fixture, so it is put back for the tests that follow.
  base::set_openat2_allowed(true);
}

INSTANTIATE_TEST_SUITE_P(Ways, OfficeReadRaceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

}  // namespace
}  // namespace plexa::tools::office::read
