/*
 * Exercises the file tools through LocalTools::call, and a few helpers such as walk and
 * write_regular_file directly. The fixture puts the workspace in the subfolder ws of a temporary
 * folder, so a test can plant files beside the workspace and see whether a tool reaches them. Many
 * cases sit in tables that pair a JSON input with the whole expected output, so changing one word
 * of an answer fails here. Where a write must be refused, the test also looks at what is on disk
 * afterwards. Expected system errors carry Linux numbers and messages.
 */
#include "tools/file_tools.hpp"
#include "tools/local_tools.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace plexa::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// gtest builds a new fixture object for each test, so no files carry over from one test to
// another. tools_ is optional because it is filled in SetUp, after the members are constructed;
// dir_ is declared before it and so outlives it.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flags switch on the file tools and the terminal tool, in that order. If this fails,
    // gtest skips the test body, so a running test can dereference tools_ without checking.
    auto made = LocalTools::create(dir_ / "ws", true, true);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    tools_.emplace(std::move(made).take_value());
    // Taken from the tools rather than rebuilt from dir_, so that outside() expects the folder as
    // the tools themselves hold it.
    ws_ = tools_->workspace();
  }

  ToolOutput run(const std::string& name, const json& input) { return tools_->call(name, input); }
  fs::path write(const std::string& rel, std::string_view content) {
    return dir_.write("ws/" + rel, content);
  }
  std::string read(const std::string& rel) { return dir_.read("ws/" + rel); }
  // Returns void because ASSERT_EQ requires it. A failure leaves this helper but not the test that
  // called it.
  void mkfifo_at(const std::string& rel) {
    ASSERT_EQ(::mkfifo((ws_ / rel).c_str(), 0600), 0);
  }

  // One call per case, compared with the whole output.
  struct ToolCase {
    const char* name;
    // nlohmann reads a braced list of pairs as an object when each pair starts with a string, so
    // the tables need no explicit json::object.
    json input;
    ToolOutput expected;
  };
  // N is deduced from the table, so cases can be added without a count. They run in order on one
  // workspace: what an earlier case writes, a later one sees.
  template <std::size_t N>
  void check(const std::string& tool, const ToolCase (&cases)[N]) {
    for (const ToolCase& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(run(tool, c.input), c.expected);
    }
  }

  // The message repeats the path as the call gave it, so the input ../x is reported as ../x and
  // not as an absolute path.
  std::string outside(const std::string& written) const {
    return written + " is outside this agent's workspace (" + ws_.string() +
           "). Ask the user to change the agent's workspace folder if you need it.";
  }

  testing::TempDir dir_;
  std::optional<LocalTools> tools_;
  fs::path ws_;
};

// Builds what read_file shows for plain_lines: the number right-aligned to at least five columns,
// two spaces, then the text. Both ends are included, so (2, 2) gives one line.
std::string numbered_lines(std::size_t from, std::size_t to) {
  std::string s;
  char buf[32];
  for (std::size_t i = from; i <= to; ++i) {
    std::snprintf(buf, sizeof buf, "%5zu  line %zu\n", i, i);
    s += buf;
  }
  return s;
}

std::string plain_lines(std::size_t count) {
  std::string s;
  for (std::size_t i = 1; i <= count; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(SizeText, Table) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The unit is picked from the byte count before rounding: 1048575 is below 1 MB, so it stays in
  // KB and 1023.999 rounds to 1024.0. MB is the largest unit, so 5 * 2^40 bytes become 5 * 2^20 =
  // 5242880 MB.
  const Case cases[] = {{0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
                        {1536, "1.5 KB"},     {1048575, "1024.0 KB"},    {1048576, "1.0 MB"},
                        {2000000, "1.9 MB"}, {5ull << 40, "5242880.0 MB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(size_text(c.bytes), c.text);
  }
}

TEST_F(FileToolsTest, DispatchAndSwitches) {
  auto names = [](const std::vector<ToolDef>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(d.name);
    return out;
  };
  // The order counts too: Schemas below picks definitions by index.
  EXPECT_EQ(names(tools_->definitions()),
            (std::vector<std::string>{"list_files", "read_file", "write_file", "edit_file",
                                      "search_files", "run_command"}));

  auto off = LocalTools::create(ws_, false, false).take_value();
  EXPECT_TRUE(off.definitions().empty());
  // A tool that is switched off answers just like one that doesn't exist.
  EXPECT_EQ(off.call("read_file", {{"path", "a"}}), ToolOutput::error("unknown tool read_file"));

  auto terminal_only = LocalTools::create(ws_, false, true).take_value();
  EXPECT_EQ(names(terminal_only.definitions()), std::vector<std::string>{"run_command"});
  EXPECT_EQ(terminal_only.call("list_files", json::object()),
            ToolOutput::error("unknown tool list_files"));

  // The newline that echo prints at the end is not part of the answer.
  EXPECT_EQ(run("run_command", {{"command", "echo hi"}}), ToolOutput::ok("[exit 0]\nhi"));

  auto files_only = LocalTools::create(ws_, true, false).take_value();
  EXPECT_EQ(files_only.call("run_command", {{"command", "true"}}),
            ToolOutput::error("unknown tool run_command"));

  // The arguments are checked before the name, so even an unknown tool gets the complaint about
  // the object.
  for (const json& bad : {json::array({"a"}), json("text"), json(nullptr), json(3)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(run("list_files", bad), ToolOutput::error("tool arguments must be a JSON object"));
    EXPECT_EQ(run("no_such_tool", bad), ToolOutput::error("tool arguments must be a JSON object"));
  }
  EXPECT_EQ(run("no_such_tool", json::object()), ToolOutput::error("unknown tool no_such_tool"));
}

TEST_F(FileToolsTest, Schemas) {
  const auto defs = tools_->definitions();
  EXPECT_EQ(defs[1].description, "Read a text file from your workspace, with line numbers.");
  // dump() writes keys in alphabetical order, whatever order the schema was built in. The raw
  // strings need the delimiter j because the text itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(defs[1].input_schema.dump(),
            R"j({"properties":{"limit":{"description":"Number of lines (default 2000)","type":"integer"},)j"
            R"j("offset":{"description":"First line to read (1-based)","type":"integer"},)j"
            R"j("path":{"type":"string"}},"required":["path"],"type":"object"})j");
  // list_files requires nothing, so its schema has no required key at all, rather than an empty
  // list.
  EXPECT_EQ(defs[0].input_schema.dump(),
            R"j({"properties":{"depth":{"description":"Levels to show, 1-6 (default 2)","type":"integer"},)j"
            R"j("path":{"description":"Folder relative to the workspace (default \".\")","type":"string"}},)j"
            R"j("type":"object"})j");
  EXPECT_EQ(defs[3].input_schema["required"], json({"path", "old_text", "new_text"}));
  EXPECT_EQ(defs[4].input_schema["properties"]["path"]["description"],
            "Folder to search (default the whole workspace)");
}

TEST_F(FileToolsTest, ListFilesDepth) {
  // Eight folders deep, two more than the deepest listing allowed, so the cap of 6 shows up and
  // deep.txt stays out of sight.
  write("l1/l2/l3/l4/l5/l6/l7/l8/deep.txt", "x");
  // Counts slashes. Each folder line ends in exactly one and names hold none, so this is the
  // number of folders shown.
  auto levels = [](const ToolOutput& out) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = out.text.find("/", pos)) != std::string::npos; ++pos) ++n;
    return n;
  };
  struct Case {
    const char* name;
    json depth;  // null: absent
    std::size_t shown_folders;
  };
  // Whole numbers from zero up are clamped to 1-6: 0 becomes 1, 9 becomes 6. Anything else, such
  // as text, a negative or a fraction, gives the default 2, so -1 shows more than 0 does. 1 << 63
  // doesn't fit a signed 64-bit integer, yet must still clamp to 6 and not count as negative.
  const Case cases[] = {
      {"absent", nullptr, 2},   {"zero", 0, 1},     {"one", 1, 1},        {"three", 3, 3},
      {"nine", 9, 6},           {"text", "3", 2},   {"negative", -1, 2},  {"fraction", 2.5, 2},
      {"huge", 1ull << 63, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json input = json::object();
    if (!c.depth.is_null()) input["depth"] = c.depth;
    const ToolOutput out = run("list_files", input);
    ASSERT_FALSE(out.is_error) << out.text;
    EXPECT_EQ(levels(out), c.shown_folders) << out.text;
  }
  // A folder at the last level is named but its contents are not. The listing has no newline at
  // the end.
  EXPECT_EQ(run("list_files", {{"depth", 9}}).text,
            "l1/\n  l2/\n    l3/\n      l4/\n        l5/\n          l6/");
}

TEST_F(FileToolsTest, ListFilesLines) {
  write("B.txt", std::string(1536, 'b'));
  write("a.txt", "12345");
  write("sub/inner.txt", "");
  write("node_modules/pkg/index.js", "x");
  // Differs from the skipped folder only in case. The skip compares names exactly, so this one is
  // opened.
  write("Node_Modules/seen.js", "x");
  write(".git/HEAD", "x");
  dir_.write("outside/secret.txt", "secret");
  fs::create_symlink(ws_ / "sub", ws_ / "sublink");
  fs::create_symlink(dir_ / "outside/secret.txt", ws_ / "zout");
  mkfifo_at("pipe");

  // stat follows links and so gives the folder's own size. That size depends on the file system,
  // so the expected text is computed, not written out.
  struct stat sub;
  ASSERT_EQ(::stat((ws_ / "sub").c_str(), &sub), 0);
  // A link to a folder is listed as a file, with the folder's size.
  const std::string sublink = "sublink  (" + size_text(sub.st_size) + ")\n";
  // Names sort by byte value, capitals before small letters. .git and node_modules are named but
  // not opened. zout points outside the workspace and gets no size, so nothing about its target is
  // shown.
  EXPECT_EQ(run("list_files", json::object()).text,
            ".git/\n"
            "B.txt  (1.5 KB)\n"
            "Node_Modules/\n"
            "  seen.js  (1 B)\n"
            "a.txt  (5 B)\n"
            "node_modules/\n"
            "pipe  (0 B)\n"
            "sub/\n"
            "  inner.txt  (0 B)\n"
            + sublink +
            "zout");
  EXPECT_EQ(run("list_files", {{"path", "sub"}, {"depth", 1}}).text, "inner.txt  (0 B)");
  // A path that isn't a string counts as absent and lists the workspace. Six characters are enough
  // to recognise its first line.
  EXPECT_EQ(run("list_files", {{"path", 7}, {"depth", 1}}).text.substr(0, 6), ".git/\n");
}

TEST_F(FileToolsTest, ListFilesEmptyAnswersAndRefusals) {
  EXPECT_EQ(run("list_files", json::object()), ToolOutput::ok("the workspace is empty"));
  write("f.txt", "x");
  dir_.mkdir("ws/empty");
  // A missing folder and a plain file are answered as empty, not as errors. Only the path that
  // leaves the workspace is an error.
  const ToolCase cases[] = {
      {"missing", {{"path", "sub"}}, ToolOutput::ok("sub is empty")},
      {"empty folder", {{"path", "empty"}}, ToolOutput::ok("empty is empty")},
      {"a file", {{"path", "f.txt"}}, ToolOutput::ok("f.txt is empty")},
      {"outside", {{"path", ".."}}, ToolOutput::error(outside(".."))},
  };
  check("list_files", cases);
}

TEST_F(FileToolsTest, ListFilesStopsAt400) {
  const std::string stop = "\u2026 stopped at 400 entries; list a subfolder for more";
  struct Case {
    std::size_t files;
    std::size_t lines;
    bool stop_line;
  };
  // The stop line depends on reaching 400 entries, not on leaving some out: exactly 400 files give
  // 400 lines plus the stop line, although nothing is missing.
  for (const Case& c : {Case{399, 399, false}, Case{400, 401, true}, Case{1000, 401, true}}) {
    SCOPED_TRACE(c.files);
    // A new folder for each case, so that the files of the one before don't add to the count.
    testing::TempDir d;
    for (std::size_t i = 0; i < c.files; ++i) {
      char name[32];
      // Zero-padded, so that byte order is also number order and f0000 comes first.
      std::snprintf(name, sizeof name, "f%04zu", i);
      d.write(name, "");
    }
    auto tools = LocalTools::create(d.path(), true, false).take_value();
    const std::string text = tools.call("list_files", json::object()).text;
    // The text has no final newline, so there is one line more than there are newlines.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, c.lines);
    // The size is compared first because substr throws when its start, wrapped below zero, lies
    // past the end.
    EXPECT_EQ(text.size() >= stop.size() && text.substr(text.size() - stop.size()) == stop,
              c.stop_line);
    EXPECT_EQ(text.substr(0, 11), "f0000  (0 B");
  }
}

TEST_F(FileToolsTest, ReadFileTable) {
  write("empty.txt", "");
  write("three.txt", "line 1\nline 2\nline 3\n");
  write("crlf.txt", "one\r\ntwo\r\nlast");
  write("many.txt", plain_lines(5000));
  // Two literals, because b is a hex digit and would otherwise become part of the \xff escape.
  write("bad.txt", "a\xff" "b\n");
  // The NUL sits at index 9000, beyond the 8000 bytes that are checked, so the file counts as text
  // and the NUL comes through in the answer.
  std::string late_nul(9000, 'x');
  late_nul += '\0';
  write("late_nul.txt", late_nul);
  std::string early_nul(1536, 'x');
  // 7999 % 1536 = 319, so the NUL is well inside the checked part. The 1536 bytes give the 1.5 KB
  // in the message.
  early_nul[7999 % 1536] = '\0';
  write("early_nul.bin", early_nul);
  // The length is passed because the content holds NULs; built from the bare literal, the string
  // would end after four bytes.
  write("report.DOCX", std::string("PK\x03\x04\0\0", 6));
  dir_.mkdir("ws/folder");
  mkfifo_at("fifo");

  // Appears when lines remain after the last one shown, or when limit is zero. Lines skipped
  // before offset don't cause it: reading 4001 to 5000 ends without it.
  const std::string total5000 = "\u2026 5000 lines in total; read further with `offset`\n";
  const ToolCase cases[] = {
      {"empty file", {{"path", "empty.txt"}}, ToolOutput::ok("(empty file)")},
      {"offset past the end", {{"path", "three.txt"}, {"offset", 10}},
       ToolOutput::ok("(empty file)")},
      {"limit zero", {{"path", "three.txt"}, {"limit", 0}},
       ToolOutput::ok("\u2026 3 lines in total; read further with `offset`\n")},
      {"whole small file", {{"path", "three.txt"}}, ToolOutput::ok(numbered_lines(1, 3))},
      {"offset zero is one", {{"path", "three.txt"}, {"offset", 0}, {"limit", 1}},
       ToolOutput::ok(numbered_lines(1, 1) +
                      "\u2026 3 lines in total; read further with `offset`\n")},
      {"offset and limit", {{"path", "three.txt"}, {"offset", 2}, {"limit", 1}},
       ToolOutput::ok(numbered_lines(2, 2) +
                      "\u2026 3 lines in total; read further with `offset`\n")},
      {"unusable options fall back", {{"path", "three.txt"}, {"offset", "2"}, {"limit", -1}},
       ToolOutput::ok(numbered_lines(1, 3))},
      {"default 2000 lines", {{"path", "many.txt"}},
       ToolOutput::ok(numbered_lines(1, 2000) + total5000)},
      {"offset to the end", {{"path", "many.txt"}, {"offset", 4001}},
       ToolOutput::ok(numbered_lines(4001, 5000))},
      {"huge limit", {{"path", "three.txt"}, {"offset", 2}, {"limit", UINT64_MAX}},
       ToolOutput::ok(numbered_lines(2, 3))},
      {"crlf", {{"path", "crlf.txt"}},
       ToolOutput::ok("    1  one\n    2  two\n    3  last\n")},
      {"invalid UTF-8", {{"path", "bad.txt"}}, ToolOutput::ok("    1  a\uFFFDb\n")},
      {"NUL after 8000 bytes", {{"path", "late_nul.txt"}},
       ToolOutput::ok("    1  " + late_nul + "\n")},
      {"NUL in the first 8000 bytes", {{"path", "early_nul.bin"}},
       ToolOutput::error("early_nul.bin is a binary file (1.5 KB). Use run_command with a "
                         "converter (e.g. pdftotext) to read it.")},
      {"office file without a reader", {{"path", "report.DOCX"}},
       ToolOutput::error("report.DOCX is a binary file (6 B). Use run_command with a converter "
                         "(e.g. pdftotext) to read it.")},
      {"missing", {{"path", "nope.txt"}},
       ToolOutput::error("reading nope.txt: No such file or directory (os error 2)")},
      {"folder", {{"path", "folder"}}, ToolOutput::error("reading folder: Is a directory (os error 21)")},
      {"fifo", {{"path", "fifo"}}, ToolOutput::error("reading fifo: not a regular file")},
      {"no path", {{"offset", 1}}, ToolOutput::error("missing string argument `path`")},
      {"outside", {{"path", "../x"}}, ToolOutput::error(outside("../x"))},
  };
  check("read_file", cases);
}

TEST_F(FileToolsTest, ReadFileWideNumbersAndBudget) {
  // Five columns are a minimum width, so from 100000 on the number grows by one column instead of
  // being cut.
  write("wide.txt", plain_lines(100001));
  EXPECT_EQ(run("read_file", {{"path", "wide.txt"}, {"offset", 99999}}).text,
            "99999  line 99999\n100000  line 100000\n100001  line 100001\n");

  // 3000 lines of 100 bytes: each shown line takes 107 bytes, so the 1870th
  // is the first to pass 200,000 bytes.
  std::string body;
  // The 107 bytes are 5 for the number, 2 spaces, 99 letters and a newline. 1869 lines make
  // 199,983 bytes; the next brings 200,090 and is still shown whole.
  for (int i = 0; i < 3000; ++i) body += std::string(99, 'y') + "\n";
  write("big.txt", body);
  const std::string text = run("read_file", {{"path", "big.txt"}}).text;
  // Both notes appear, the cut first. The total counts the whole file, also the lines after the
  // cut. The byte budget ends the output here before the default of 2000 lines would.
  const std::string tail = "\u2026 truncated; read further with `offset`\n"
                           "\u2026 3000 lines in total; read further with `offset`\n";
  // Fatal, because the subtractions below are unsigned and would wrap on a shorter text.
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.size() - tail.size(), 1870u * 107u);
}

TEST_F(FileToolsTest, ReadFileOfficeReader) {
  write("report.DOCX", "zip bytes");
  write("broken.xlsx", "zip bytes");
  mkfifo_at("p.xlsx");
  ::mkdir((ws_ / "folder.ods").c_str(), 0700);
  // The reader gets the file read_file opened, never its name.
  set_office_reader([](base::UniqueFd file, std::string_view ext, std::stop_token) -> base::Result<std::string> {
    // The extension arrives without its dot and in lower case, even for report.DOCX.
    if (ext == "xlsx") return base::Error("not a valid Office file (it isn't a zip package)");
    char buf[64];
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    // A failed read returns -1, which must not be turned into a huge length.
    return std::string(ext) + ": " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  });
  // The reader's text is returned as it is, without line numbers, as the expected answer below
  // shows.
  const ToolOutput docx = run("read_file", {{"path", "report.DOCX"}, {"limit", 1}});
  const ToolOutput broken = run("read_file", {{"path", "broken.xlsx"}});
  const ToolOutput fifo = run("read_file", {{"path", "p.xlsx"}});
  const ToolOutput folder = run("read_file", {{"path", "folder.ods"}});
  // The reader is set through a free function, not on tools_, so it would outlast this test. It is
  // taken out before the results are compared.
  set_office_reader(nullptr);
  EXPECT_EQ(docx, ToolOutput::ok("docx: zip bytes"));
  EXPECT_EQ(broken, ToolOutput::error(
                        "reading broken.xlsx: not a valid Office file (it isn't a zip package)"));
  // The file type is checked before the reader is called. Otherwise the fifo would get the
  // reader's zip error and the folder a text starting with ods.
  EXPECT_EQ(fifo, ToolOutput::error("reading p.xlsx: not a regular file"));
  EXPECT_EQ(folder, ToolOutput::error("reading folder.ods: Is a directory (os error 21)"));
}

TEST_F(FileToolsTest, WriteFile) {
  EXPECT_EQ(run("write_file", {{"path", "a/b/c.txt"}, {"content", "hello"}}),
            ToolOutput::ok("Created a/b/c.txt (5 B)"));
  // Both bytes of the line ending are kept and counted: x, CR, LF, y make 4 B.
  EXPECT_EQ(run("write_file", {{"path", "a/b/c.txt"}, {"content", "x\r\ny"}}),
            ToolOutput::ok("Overwrote a/b/c.txt (4 B)"));
  EXPECT_EQ(read("a/b/c.txt"), "x\r\ny");

  dir_.write("outside/secret.txt", "secret");
  write("real.txt", "old");
  fs::create_symlink(ws_ / "real.txt", ws_ / "link_in");
  fs::create_symlink(dir_ / "outside/secret.txt", ws_ / "link_out");
  // The target doesn't exist, so a check of existing files alone would miss it; writing through
  // the link would create made.txt outside.
  fs::create_symlink(dir_ / "outside/made.txt", ws_ / "dangling_out");
  fs::create_symlink(dir_ / "outside", ws_ / "dir_out");
  mkfifo_at("fifo");

  // The answer names the file really written, so link_in is reported as real.txt. A fifo that
  // nobody reads must fail at once with error 6, since a blocking open would wait for a reader. In
  // the last case both arguments are unusable, and path is the one reported.
  const ToolCase cases[] = {
      {"link inside writes its target", {{"path", "link_in"}, {"content", "new"}},
       ToolOutput::ok("Overwrote real.txt (3 B)")},
      {"link outside", {{"path", "link_out"}, {"content", "pwned"}},
       ToolOutput::error(outside("link_out"))},
      {"dangling link outside", {{"path", "dangling_out"}, {"content", "pwned"}},
       ToolOutput::error(outside("dangling_out"))},
      {"through a folder link outside", {{"path", "dir_out/new.txt"}, {"content", "pwned"}},
       ToolOutput::error(outside("dir_out/new.txt"))},
      {"fifo without a reader", {{"path", "fifo"}, {"content", "x"}},
       ToolOutput::error("No such device or address (os error 6)")},
      {"below a file", {{"path", "real.txt/x"}, {"content", "x"}},
       ToolOutput::error("Not a directory (os error 20)")},
      {"no content", {{"path", "n.txt"}}, ToolOutput::error("missing string argument `content`")},
      {"path checked first", {{"content", 1}}, ToolOutput::error("missing string argument `path`")},
  };
  check("write_file", cases);
  // An error text alone doesn't prove that nothing was written, so the targets are checked on
  // disk.
  EXPECT_EQ(read("real.txt"), "new");
  EXPECT_EQ(dir_.read("outside/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(dir_ / "outside/made.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(ws_ / "n.txt"));
}

TEST_F(FileToolsTest, WriteIntoAFifoWithAReader) {
  mkfifo_at("fifo");
  // Without O_NONBLOCK this open would wait for a writer. With a reader present, opening the fifo
  // for writing succeeds, so the refusal has to come from the file type and not from error 6.
  const int reader = ::open((ws_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(run("write_file", {{"path", "fifo"}, {"content", "x"}}),
            ToolOutput::error("not a regular file"));
  char c;
  // 0 means end of file, which also shows that the tool closed its end: with a writer still open,
  // an empty fifo would give -1 here.
  EXPECT_EQ(::read(reader, &c, 1), 0);  // nothing was written into it
  ::close(reader);
}

TEST_F(FileToolsTest, WriteNeverFollowsAFinalLink) {
  // A link that appears after resolve() checked the path must not be written
  // through.
  dir_.write("outside/secret.txt", "secret");
  fs::create_symlink(dir_ / "outside/secret.txt", ws_ / "late_link");
  // Called directly because write_file would already refuse this link when it resolves the path.
  // This leaves the open itself as the last guard, and it fails with ELOOP on a final link.
  auto written = write_regular_file(ws_ / "late_link", "pwned");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().to_string(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(dir_.read("outside/secret.txt"), "secret");
}

TEST_F(FileToolsTest, EditFileTable) {
  struct Case {
    const char* name;
    std::string before;
    json input;  // path f.txt added
    ToolOutput expected;
    // The file's content after the call. For an error it equals before, since a refused edit must
    // leave the file untouched.
    std::string after;
  };
  const std::string ambiguous_2 =
      "old_text appears 2 times. Include more surrounding lines to make it unique, or set "
      "replace_all.";
  const std::string not_found =
      "old_text was not found. Read the file again and copy the text exactly.";
  const Case cases[] = {
      {"single", "one two", {{"old_text", "two"}, {"new_text", "2"}},
       ToolOutput::ok("Edited f.txt (1 replacement)"), "one 2"},
      {"same text", "one two", {{"old_text", "two"}, {"new_text", "two"}},
       ToolOutput::ok("Edited f.txt (1 replacement)"), "one two"},
      {"replace all", "x.x.x", {{"old_text", "x"}, {"new_text", "yy"}, {"replace_all", true}},
       ToolOutput::ok("Edited f.txt (3 replacements)"), "yy.yy.yy"},
      {"overlapping counts once", "aaa", {{"old_text", "aa"}, {"new_text", "b"}},
       ToolOutput::ok("Edited f.txt (1 replacement)"), "ba"},
      {"ambiguous", "ab ab", {{"old_text", "ab"}, {"new_text", "c"}},
       ToolOutput::error(ambiguous_2), "ab ab"},
      {"replace_all must be true", "ab ab",
       {{"old_text", "ab"}, {"new_text", "c"}, {"replace_all", "true"}},
       ToolOutput::error(ambiguous_2), "ab ab"},
      {"not found", "abc", {{"old_text", "zz"}, {"new_text", "c"}}, ToolOutput::error(not_found),
       "abc"},
      {"empty old_text is ambiguous", "abc", {{"old_text", ""}, {"new_text", "-"}},
       ToolOutput::error("old_text appears 4 times. Include more surrounding lines to make it "
                         "unique, or set replace_all."),
       "abc"},
      {"empty old_text everywhere", "a\u00e9",
       {{"old_text", ""}, {"new_text", "-"}, {"replace_all", true}},
       ToolOutput::ok("Edited f.txt (3 replacements)"), "-a-\u00e9-"},
      {"empty old_text on an empty file", "", {{"old_text", ""}, {"new_text", "start"}},
       ToolOutput::ok("Edited f.txt (1 replacement)"), "start"},
      {"invalid UTF-8", "a\xff", {{"old_text", "a"}, {"new_text", "b"}},
       ToolOutput::error("reading f.txt: stream did not contain valid UTF-8"), "a\xff"},
      {"missing new_text", "abc", {{"old_text", "a"}},
       ToolOutput::error("missing string argument `new_text`"), "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, so no edit builds on the one before.
    write("f.txt", c.before);
    json input = c.input;
    input["path"] = "f.txt";
    EXPECT_EQ(run("edit_file", input), c.expected);
    EXPECT_EQ(read("f.txt"), c.after);
  }
  EXPECT_EQ(run("edit_file", {{"path", "nope.txt"}, {"old_text", "a"}, {"new_text", "b"}}),
            ToolOutput::error("reading nope.txt: No such file or directory (os error 2)"));
}

TEST_F(FileToolsTest, SearchFilesTable) {
  write("a.txt", "first\n   Hello World   \nhello again\r\n");
  write("b/c.md", "f(x) = 1\nF(Y)\n");
  // The match lies beyond the part that is shown. The pattern is tried on the full line, but the
  // answer holds only the first 240 characters after trimming.
  write("long.txt", "  " + std::string(1000, 'L') + "  match\n");
  write("node_modules/m.txt", "hello\n");
  // The bytes contain l, NUL, l, so the pattern l.l in the table would find them if this file were
  // searched as plain bytes.
  write("utf16.txt", std::string("\xFF\xFEh\0e\0l\0l\0o\0", 12));
  // One line of h only, which h.*h would match if a file of this size were read.
  write("huge.txt", std::string(2'000'001, 'h'));
  dir_.write("outside/secret.txt", "hello from outside\n");
  // A link out of the workspace is passed over, while z_in below is searched and reported under
  // the link's own name.
  fs::create_symlink(dir_ / "outside/secret.txt", ws_ / "z_out");
  fs::create_symlink(ws_ / "a.txt", ws_ / "z_in");
  mkfifo_at("fifo");

  // Shown lines are trimmed, including the CR, and paths stay relative to the workspace even when
  // a subfolder is searched. f( is no valid expression because its group isn't closed; it is then
  // searched as plain text and ignores case, even with ignore_case set to false, so F(Y) is found
  // as well.
  const ToolCase cases[] = {
      {"ignore case by default", {{"pattern", "hello"}},
       ToolOutput::ok("a.txt:2: Hello World\na.txt:3: hello again\nz_in:2: Hello World\n"
                      "z_in:3: hello again")},
      {"case-sensitive", {{"pattern", "^h\\w+"}, {"ignore_case", false}, {"path", "a.txt"}},
       ToolOutput::ok("No matches.")},
      {"case-sensitive in a folder", {{"pattern", "^hel+o"}, {"ignore_case", false}},
       ToolOutput::ok("a.txt:3: hello again\nz_in:3: hello again")},
      {"invalid pattern is literal and case-insensitive",
       {{"pattern", "f("}, {"ignore_case", false}, {"path", "b"}},
       ToolOutput::ok("b/c.md:1: f(x) = 1\nb/c.md:2: F(Y)")},
      {"a file as the folder", {{"pattern", "first"}, {"path", "a.txt"}},
       ToolOutput::ok("No matches.")},
      {"missing folder", {{"pattern", "x"}, {"path", "nope"}}, ToolOutput::ok("No matches.")},
      {"long line", {{"pattern", "match"}},
       ToolOutput::ok("long.txt:1: " + std::string(240, 'L'))},
      {"huge and UTF-16 files are not read", {{"pattern", "h.*h|l.l"}, {"ignore_case", false}},
       ToolOutput::ok("No matches.")},
      {"outside folder", {{"pattern", "x"}, {"path", "../outside"}},
       ToolOutput::error(outside("../outside"))},
      {"no pattern", {{"path", "."}}, ToolOutput::error("missing string argument `pattern`")},
  };
  check("search_files", cases);
}

TEST_F(FileToolsTest, SearchFilesStopsAt200) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "hit\n";
  write("1.txt", hundred);
  write("2.txt", hundred);
  write("3.txt", hundred);
  const std::string text = run("search_files", {{"pattern", "hit"}}).text;
  // 200 matches, each ended by a newline, then the stop line without one. Files are taken in name
  // order, so the limit falls on the last line of 2.txt and 3.txt is not reached.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  EXPECT_NE(text.find("2.txt:100: hit\n\u2026 stopped at 200 matches"), std::string::npos);
  EXPECT_EQ(text.find("3.txt"), std::string::npos);
}

TEST(Walk, OrderDepthAndSkippedFolders) {
  testing::TempDir d;
  d.write("b/x.txt", "");
  d.write("a/deep/y.txt", "");
  d.write("target/t.txt", "");
  d.write("Z.txt", "");
  fs::create_symlink(d / "a", d / "alink");
  // walk starts from an open folder. The same descriptor serves both walks below and is closed
  // here in the test, so walk must leave it open.
  const int start = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(start, 0);
  std::vector<std::string> seen;
  // Depth 3 covers levels 0 to 2, which is just enough to reach y.txt.
  walk(start, d.path(), 3, [&](const WalkEntry& e) {
    seen.push_back(std::to_string(e.level) + (e.is_folder ? "D " : "F ") +
                   e.path.lexically_relative(d.path()).string());
    return Visit::go_on;
  });
  // A folder comes right before its contents. The link alink counts as a file and is not entered,
  // and target is reported but not opened, so t.txt is absent.
  EXPECT_EQ(seen, (std::vector<std::string>{"0F Z.txt", "0D a", "1D a/deep", "2F a/deep/y.txt",
                                            "0F alink", "0D b", "1F b/x.txt", "0D target"}));

  seen.clear();
  // walk returns false when the visitor stops it. The stop comes at the folder a, before anything
  // inside it is visited.
  EXPECT_FALSE(walk(start, d.path(), 3, [&](const WalkEntry& e) {
    seen.push_back(e.name);
    return seen.size() == 2 ? Visit::stop : Visit::go_on;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"Z.txt", "a"}));
  ::close(start);
}

}  // namespace
}  // namespace plexa::tools
