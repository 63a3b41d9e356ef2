// The configuration file reader and writer: state machine, error texts, bounds, round trips.
#include "control/config_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "support/log_capture.h"

namespace {

// The sixteen bytes are the id's hex pairs in reading order, so this is
// a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4 and its first byte is 0xa0. The id texts in the cases below
// must stay in step with it.
const Uuid kIdA = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0xa6, 0xb7,
                   0xc8, 0xd9, 0xea, 0xf0, 0xb1, 0xc2, 0xd3, 0xe4};
// Written in a file as b0c1d2e3-f4a5-b6c7-d8e9-fa0b1c2d3e4f.
const Uuid kIdB = {0xb0, 0xc1, 0xd2, 0xe3, 0xf4, 0xa5, 0xb6, 0xc7,
                   0xd8, 0xe9, 0xfa, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f};

// The worked example: aa\.bb stored for two ids.
const char kWorkedExample[] =
    "{\n"
    "\t{\n"
    "\t\tEXPRESSION: aa\\.bb\n"
    "\t\t{\n"
    "\t\t\tUUID: a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4\n"
    "\t\t\tUUID: b0c1d2e3-f4a5-b6c7-d8e9-fa0b1c2d3e4f\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";

std::string entry(const std::string& expressionLine, const std::vector<std::string>& idLines) {
  std::string text = "{\n{\n" + expressionLine + "\n{\n";
  for (const auto& line : idLines) text += line + "\n";
  return text + "}\n}\n}\n";
}

// A fresh folder that lives as long as the object. Don't copy one: the copy would share the path,
// and whichever dies first removes the folder for both.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ctl-config-XXXXXX";
    // mkdtemp fills in the X characters of the array itself, so the pattern has to be a writable
    // local and not a string literal.
    path = mkdtemp(pattern);
  }
  // Removes whatever the test left inside, fifos included. The single quotes suffice because the
  // path is the fixed pattern plus the characters mkdtemp chose.
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// Replaces the file's contents. Binary mode keeps the bytes exactly as given.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Gives an empty string both for an empty file and for one that cannot be opened, so compare the
// result with text that is known not to be empty.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Counts the log lines that carry the error code, not its occurrences: a line naming it twice
// counts once.
size_t countErrors(const std::vector<kivtest::CapturedLine>& lines) {
  size_t n = 0;
  for (const auto& l : lines)
    if (l.text.find("LUMO001") != std::string::npos) ++n;
  return n;
}

// Each trim works on one end only and stops at the first character outside the set: "\t{ \r"
// becomes "{ \r" from the left and "\t{" from the right, and the blank inside "a b" stays.
TEST(ConfigFileTrim, RemovesOnlyTheGivenSetAtItsEnd) {
  struct Case {
    const char* in;
    const char* left;
    const char* right;
  } cases[] = {
      {"", "", ""},
      {" \t\n\r\f\v", "", ""},
      {"\t{ \r", "{ \r", "\t{"},
      {"a b", "a b", "a b"},
      {"  x  ", "x  ", "  x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ltrim(c.in, kConfigTrimSet), c.left) << '"' << c.in << '"';
    EXPECT_EQ(rtrim(c.in, kConfigTrimSet), c.right) << '"' << c.in << '"';
  }
  // The set comes from the caller: with "x" the two leading ones go, and the one behind the 'a'
  // stays.
  EXPECT_EQ(ltrim("xxaxx", "x"), "axx");
}

// States as the braces move through them: 0 before the file's block, 2 inside it, 4 inside an
// entry, 5 after its expression, 7 inside the id list, 6 after that list, 3 after the entry, 1 at
// the end and 8 for an error. No brace leads out of 4, since an expression line is due there.
// States outside the table, such as 9 and -1, give 8 as well. The line must equal the brace
// exactly: "{ " is an error, so trimming has to come before the lookup.
TEST(ConfigFileStates, TransitionTable) {
  struct Case {
    int state;
    const char* line;
    int next;
  } cases[] = {
      {0, "{", 2}, {0, "}", 8}, {2, "{", 4}, {2, "}", 3}, {3, "{", 4}, {3, "}", 1},
      {5, "{", 7}, {5, "}", 6}, {6, "{", 8}, {6, "}", 3}, {7, "{", 8}, {7, "}", 6},
      {4, "{", 8}, {1, "{", 8}, {8, "{", 8}, {9, "}", 8}, {-1, "{", 8}, {2, "{ ", 8},
      {2, "", 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextConfigState(c.line, c.state), c.next) << c.state << " '" << c.line << "'";
  }
}

// The size is checked before the lookup because operator[] would add an empty entry for a missing
// expression.
TEST(ConfigFileReader, WorkedExample) {
  ExpressionUUIDTable table;
  ASSERT_TRUE(readConfigText(kWorkedExample, table));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table["aa\\.bb"], (UuidSet{kIdA, kIdB}));
}

// Exactly one character after "EXPRESSION:" is dropped, whatever it is: "EXPRESSION:aa\.bb" yields
// "a\.bb", and three blanks before "aa" leave two of them in the expression. Id text is trimmed on
// both sides instead. When an expression comes twice, the second id set replaces the first and is
// not merged with it, hence kIdB alone in the last case.
TEST(ConfigFileReader, AcceptedVariants) {
  const std::string idA = "UUID: a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4";
  struct Case {
    const char* what;
    std::string text;
    ExpressionUUIDTable want;
  } cases[] = {
      {"one character after the colon is always skipped",
       entry("EXPRESSION:aa\\.bb", {idA}), {{"a\\.bb", {kIdA}}}},
      {"the skipped character may be anything", entry("EXPRESSION:\taa", {idA}),
       {{"aa", {kIdA}}}},
      {"only one character is skipped", entry("EXPRESSION:   aa", {idA}), {{"  aa", {kIdA}}}},
      {"upper-case hex digits", entry("EXPRESSION: aa", {"UUID: A0B1C2D3-E4F5-A6B7-C8D9-EAF0B1C2D3E4"}),
       {{"aa", {kIdA}}}},
      {"id text trimmed", entry("EXPRESSION: aa", {"UUID:  a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4 \t"}),
       {{"aa", {kIdA}}}},
      {"repeated id stored once", entry("EXPRESSION: aa", {idA, idA}), {{"aa", {kIdA}}}},
      {"CRLF and odd indentation",
       "{\r\n \v{\r\n\f EXPRESSION: aa\r\n{\r\n" + idA + "\r\n}\r\n}\r\n}", {{"aa", {kIdA}}}},
      {"nothing after the outer block is read", entry("EXPRESSION: aa", {idA}) + "garbage\n{",
       {{"aa", {kIdA}}}},
      {"last line without newline", "{\n{\nEXPRESSION: aa\n{\n" + idA + "\n}\n}\n}",
       {{"aa", {kIdA}}}},
      {"the later entry of an expression wins",
       "{\n{\nEXPRESSION: aa\n{\n" + idA +
           "\n}\n}\n{\nEXPRESSION: aa\n{\nUUID: b0c1d2e3-f4a5-b6c7-d8e9-fa0b1c2d3e4f\n}\n}\n}\n",
       {{"aa", {kIdB}}}},
  };
  for (const auto& c : cases) {
    // A new table for each case, since the reader adds to the table it is given.
    ExpressionUUIDTable table;
    EXPECT_TRUE(readConfigText(c.text, table)) << c.what;
    EXPECT_EQ(table, c.want) << c.what;
  }
}

TEST(ConfigFileReader, BadFilesGiveTheirErrorLine) {
  const std::string idA = "UUID: a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4";
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "(lineno : 0) unexpected EOF enountered"},
      {"{\n}\n", "(lineno : 2) unexpected EOF enountered"},
      {"{\n{\nEXPRESSION: aa\n{\n" + idA + "\n", "(lineno : 5) unexpected EOF enountered"},
      {"x\n", "(lineno : 1) invalid input"},
      {"{\n\n", "(lineno : 2) invalid input"},
      {"{\n{\nEXPRESSION: aa\nx\n", "(lineno : 4) invalid input"},
      {"{\n{\nEXPRESSION: aa\n{\n" + idA + "\n}\n}\nnot a brace\n", "(lineno : 8) invalid input"},
      {"{\n{\n}\n", "(lineno : 2) invalid syntax, expected EXPRESSION:"},
      // A keyword counts only at the start of a line.
      {"{\n{\nxx EXPRESSION: aa\n", "(lineno : 2) invalid syntax, expected EXPRESSION:"},
      {"{\n{\nEXPRESSION: aa\n{\nxx UUID: a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4\n",
       "(lineno : 4) invalid syntax, expected UUID: or }"},
      {"{\n{\n\n", "(lineno : 2) invalid syntax, expected EXPRESSION:"},
      {"{\n{\nEXPRESSION:\n", "(lineno : 2) invalid expression length"},
      {"{\n{\nEXPRESSION: \n", "(lineno : 2) invalid expression length"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID: 1234\n", "(lineno : 4) invalid uuid length"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID:\n", "(lineno : 4) invalid uuid length"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID: zzb1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4\n",
       "(lineno : 4) failed to read uuid"},
      // 36 characters, but not 16 hex pairs in the 8-4-4-4-12 groups.
      {"{\n{\nEXPRESSION: aa\n{\nUUID: 0x0x0x0x-0x0x-0x0x-0x0x-0x0x0x0x0x0x\n",
       "(lineno : 4) failed to read uuid"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID: 0XA0B1C2-e4f5-a6b7-c8d9-eaf0b1c2d3e4\n",
       "(lineno : 4) failed to read uuid"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID: -0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4\n",
       "(lineno : 4) failed to read uuid"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID: a0b1c2d3-+4f5-a6b7-c8d9-eaf0b1c2d3e4\n",
       "(lineno : 4) failed to read uuid"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID: a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d 34\n",
       "(lineno : 4) failed to read uuid"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID: a0b1c2d3-e4f5-a6b7-c8d9e-af0b1c2d3e4\n",
       "(lineno : 4) failed to read uuid"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID: a0b1c2d3e4f5a6b7c8d9eaf0b1c2d3e4----\n",
       "(lineno : 4) failed to read uuid"},
      {"{\n{\nEXPRESSION: aa\n{\n{\n", "(lineno : 4) invalid syntax, expected UUID: or }"},
      {"{\n{\nEXPRESSION: aa\n{\n\n", "(lineno : 4) invalid syntax, expected UUID: or }"},
      {"{\n}\n}\n", "(lineno : 2) empty expression string"},
      {"{\n{\nEXPRESSION: aa\n{\n}\n}\n}\n", "(lineno : 6) empty uuid set"},
      {"{\n{\nEXPRESSION: aa\n}\n}\n}\n", "(lineno : 5) empty uuid set"},
  };
  for (const auto& c : cases) {
    kivtest::LogCapture capture;
    ExpressionUUIDTable table;
    EXPECT_FALSE(readConfigText(c.text, table)) << c.error;
    auto lines = capture.take();
    // One failed read logs one error line: the reader stops at the first problem and does not go
    // on to report others.
    ASSERT_EQ(countErrors(lines), 1u) << c.error;
    bool found = false;
    for (const auto& l : lines) found = found || l.text.find(c.error) != std::string::npos;
    EXPECT_TRUE(found) << "missing: " << c.error;
  }
}

// An entry reaches the table once its closing brace has been read, so "aa" is there although the
// read fails inside "bb". A caller that needs all or nothing must check the result before using
// the table.
TEST(ConfigFileReader, FailedReadKeepsCommittedEntries) {
  const std::string text =
      "{\n{\nEXPRESSION: aa\n{\nUUID: a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4\n}\n}\n"
      "{\nEXPRESSION: bb\n{\nUUID: bad\n";
  kivtest::LogCapture capture;
  ExpressionUUIDTable table;
  EXPECT_FALSE(readConfigText(text, table));
  EXPECT_EQ(table, (ExpressionUUIDTable{{"aa", {kIdA}}}));
}

// Nesting is shown with one tab per level, and the single blank after each keyword is the
// character the reader skips.
TEST(ConfigFileWriter, FormatsTheWorkedExampleLayout) {
  EXPECT_EQ(formatConfigText({}), "{\n}\n");
  EXPECT_EQ(formatConfigText({{"aa\\.bb", {kIdA}}}),
            "{\n\t{\n\t\tEXPRESSION: aa\\.bb\n\t\t{\n"
            "\t\t\tUUID: a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4\n\t\t}\n\t}\n}\n");
}

TEST(ConfigFileRoundTrip, WorkedExampleThroughAFile) {
  TempDir dir;
  const ExpressionUUIDTable original{{"aa\\.bb", {kIdA, kIdB}}, {"(.*)\\.cc", {kIdB}}};
  ASSERT_TRUE(writeConfigFile(dir.file("dump"), original));
  ExpressionUUIDTable reread;
  ASSERT_TRUE(readConfigFile(dir.file("dump").c_str(), reread));
  EXPECT_EQ(reread, original);

  // The worked example's text itself reads back to the same file layout (modulo id order).
  ExpressionUUIDTable example;
  ASSERT_TRUE(readConfigText(kWorkedExample, example));
  std::string text = formatConfigText(example);
  // Swapping the two id lines does not change the length, so comparing sizes holds in either
  // order; the next two checks find each id line. sizeof counts the terminating null, hence the
  // minus one.
  EXPECT_EQ(text.size(), sizeof kWorkedExample - 1);
  EXPECT_NE(text.find("\t\t\tUUID: a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4\n"), std::string::npos);
  EXPECT_NE(text.find("\t\t\tUUID: b0c1d2e3-f4a5-b6c7-d8e9-fa0b1c2d3e4f\n"), std::string::npos);
}

// Whatever the trie holds goes out either exactly as it is or not at all: a file that loads back
// as something else, or not at all, is never reported as written.
TEST(ConfigFileRoundTrip, AwkwardExpressions) {
  TempDir dir;
  const std::string path = dir.file("dump");
  // These survive because the expression is taken from its own line behind the keyword: a brace or
  // a second "EXPRESSION:" there is plain text, and leading blanks follow the one skipped
  // character. The two strings with a null byte need their lengths, 10 and 11, or they would end
  // at that byte.
  const ExpressionUUIDTable awkward{
      {"  leading\\.blanks", {kIdA}},
      {"\tleading\\.tab", {kIdA}},
      {"inner blank\\.and\ttab", {kIdB}},
      {"carriage\rreturn\\.inside", {kIdA, kIdB}},
      {"EXPRESSION: aa", {kIdA}},
      {"UUID: a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4", {kIdB}},
      {"{", {kIdA}},
      {"}", {kIdB}},
      {"(.*)\\.back\\\\slashes\\", {kIdA}},
      {"\xc3\xa9t\xc3\xa9\\.example", {kIdB}},
      {std::string("nul\0inside", 10), {kIdA}},
      {std::string("nul at end\0", 11), {kIdB}},
      {std::string(5000, 'x'), {kIdA}},
  };
  ASSERT_TRUE(writeConfigFile(path, awkward));
  ExpressionUUIDTable reread;
  ASSERT_TRUE(readConfigFile(path.c_str(), reread));
  EXPECT_EQ(reread, awkward);

  // The file as the good write left it. Each refused write below must leave these bytes untouched.
  const std::string previous = readText(path);
  // A newline would split the expression over two lines, trailing white space would be trimmed on
  // reading, and an empty expression is refused by the reader. One such entry fails the whole
  // table, even between two ordinary ones.
  for (const std::string& bad :
       {std::string("aa\nbb"), std::string("aa\\.bb\n"), std::string("\n"),
        std::string("trailing "), std::string("trailing\t"), std::string("trailing\r"),
        std::string("trailing\f"), std::string("trailing\v"), std::string(" "),
        std::string()}) {
    // Alone and beside ordinary entries.
    for (const ExpressionUUIDTable& table :
         {ExpressionUUIDTable{{bad, {kIdA}}},
          ExpressionUUIDTable{{"aa\\.bb", {kIdA}}, {bad, {kIdB}}, {"cc", {kIdB}}}}) {
      kivtest::LogCapture capture;
      EXPECT_FALSE(writeConfigFile(path, table)) << '"' << bad << '"';
      EXPECT_EQ(countErrors(capture.take()), 1u) << '"' << bad << '"';
    }
    EXPECT_EQ(readText(path), previous) << '"' << bad << '"';
  }
  kivtest::LogCapture capture;
  EXPECT_FALSE(writeConfigFile(path, {{"aa bb ", {kIdA}}}));
  EXPECT_TRUE(capture.contains("lumo stats server: expression \"aa bb \" cannot be written to "
                               "file " + path + ": it ends in white space"));
  // ls -A lists hidden names too, so a leftover temporary file would show up whatever it is
  // called.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir.path + "' | wc -l) -eq 1").c_str()), 0);
}

// At debug and trace level the reader logs where it is; a line's text only once that line has
// parsed, so a file that is not a configuration does not end up in the log.
TEST(ConfigFileReader, LogsNoTextOfALineThatDidNotParse) {
  // Both levels are process-wide, so they are put back at the end. The checks in between are
  // EXPECTs for that reason: an ASSERT that failed would return before the restore.
  const int32_t savedDaemon = daemonLogLevel.load();
  const int32_t savedLogger = kiv::Logger::logLevel.load();
  daemonLogLevel.store(kiv::LVL_TRACE);
  kiv::Logger::logLevel.store(kiv::LVL_TRACE);
  struct Case {
    std::string text;
    const char* where;  // the state line of the line that failed
  } cases[] = {
      {"hunter2\n", "(lineno : 0) state : 0"},
      {"{\nhunter2\n", "(lineno : 1) state : 2"},
      {"{\n{\npassword=hunter2\n", "(lineno : 2) state : 4"},
      {"{\n{\npassword=hunter2 EXPRESSION: x\\.test\n", "(lineno : 2) state : 4"},
      {"{\n{\nEXPRESSION: aa\n{\npassword=hunter2 UUID: a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4\n",
       "(lineno : 4) state : 7"},
      {"{\n{\nEXPRESSION: aa\nhunter2\n", "(lineno : 3) state : 5"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID: hunter2\n", "(lineno : 4) state : 7"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID: hunter2-hunter2-hunter2-hunter2-hunt\n",
       "(lineno : 4) state : 7"},
      {"{\n{\nEXPRESSION: aa\n{\nhunter2\n", "(lineno : 4) state : 7"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID: a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4\n}\nhunter2\n",
       "(lineno : 6) state : 6"},
      {"{\n{\nEXPRESSION: aa\n{\nUUID: a0b1c2d3-e4f5-a6b7-c8d9-eaf0b1c2d3e4\n}\n}\nhunter2\n",
       "(lineno : 7) state : 3"},
  };
  for (const auto& c : cases) {
    kivtest::LogCapture capture;
    ExpressionUUIDTable table;
    EXPECT_FALSE(readConfigText(c.text, table)) << c.where;
    // Shows that the reader did get as far as the bad line; without this, the missing text below
    // could just mean that it stopped earlier. The number counts the lines already read: in the
    // last case seven lines passed and the state is 3.
    EXPECT_TRUE(capture.contains(c.where)) << c.where;
    EXPECT_FALSE(capture.contains("hunter2")) << c.where;
  }
  {
    // The lines that parsed are logged with their text.
    kivtest::LogCapture capture;
    ExpressionUUIDTable table;
    EXPECT_TRUE(readConfigText(kWorkedExample, table));
    EXPECT_TRUE(capture.contains("(lineno : 2) input string : EXPRESSION: aa\\.bb"));
    EXPECT_TRUE(
        capture.contains("(lineno : 5) input string : UUID: b0c1d2e3-f4a5-b6c7-d8e9-fa0b1c2d3e4f"));
    EXPECT_TRUE(capture.contains("(lineno : 8) input string : }"));
  }
  daemonLogLevel.store(savedDaemon);
  kiv::Logger::logLevel.store(savedLogger);
}

// Opening a fifo for reading normally waits for a writer, and there is none here, so a reader that
// simply opened the path would hang this test.
TEST(ConfigFileReader, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {dir.file("missing"), "failed to read input file "},
      {dir.file("fifo"), "is not a regular file"},
      {dir.path, "is not a regular file"},
  };
  for (const auto& c : cases) {
    kivtest::LogCapture capture;
    ExpressionUUIDTable table;
    EXPECT_FALSE(readConfigFile(c.path.c_str(), table)) << c.path;
    EXPECT_TRUE(capture.contains(c.error)) << c.path;
    EXPECT_TRUE(capture.contains(c.path)) << c.path;
  }
}

TEST(ConfigFileReader, RefusesAFileOverTheBound) {
  TempDir dir;
  const std::string path = dir.file("big");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // One byte past the bound is the smallest size that must be refused. The contents would not
  // parse either, which is why the message is checked and not just the result.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxConfigFileBytes) + 1), 0);  // sparse
  close(fd);
  kivtest::LogCapture capture;
  ExpressionUUIDTable table;
  EXPECT_FALSE(readConfigFile(path.c_str(), table));
  EXPECT_TRUE(capture.contains("is larger than"));
}

TEST(ConfigFileWriter, RefusesDirectoriesFifosAndMissingFolders) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const std::string& path :
       {dir.path, dir.file("fifo"), dir.file("no/such/folder"), std::string()}) {
    kivtest::LogCapture capture;
    EXPECT_FALSE(writeConfigFile(path, {{"aa", {kIdA}}})) << path;
    EXPECT_TRUE(capture.contains("lumo stats server: failed to open file " + path)) << path;
  }
  // The fifo must still be a fifo: a writer that renamed a finished file over the path would have
  // replaced it.
  struct stat st;
  ASSERT_EQ(stat(dir.file("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(ConfigFileWriter, ReplacesAnExistingFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("dump");
  writeText(path, "old contents\n");
  ASSERT_TRUE(writeConfigFile(path, {{"aa", {kIdA}}}));
  EXPECT_EQ(readText(path), formatConfigText({{"aa", {kIdA}}}));
  EXPECT_EQ(std::system(("test $(ls -A '" + dir.path + "' | wc -l) -eq 1").c_str()), 0);
}

TEST(ConfigFileWriter, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("dump");
  writeText(path, "old\n");
  ExpressionUUIDTable big;
  // Each entry takes at least 86 bytes in the file, so the text is far longer than the 64 bytes
  // allowed below.
  for (int i = 0; i < 200; ++i) big["expression" + std::to_string(i)] = {kIdA};

  // Files may not grow past 64 bytes for a moment: every write beyond fails with EFBIG.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard one stays, so the old value can be set again without
  // privileges.
  small.rlim_cur = 64;
  // By default this signal ends the process. Ignoring it comes before the limit is lowered, and it
  // is restored after the limit is, so the default action is never in force while the limit is
  // low.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool ok;
  {
    kivtest::LogCapture capture;
    // The result is kept and checked after the limit is lifted.
    ok = writeConfigFile(path, big);
    EXPECT_TRUE(capture.contains("lumo stats server: failed to write file " + path));
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(ok);
  EXPECT_EQ(readText(path), "old\n");
  EXPECT_EQ(std::system(("test $(ls -A '" + dir.path + "' | wc -l) -eq 1").c_str()), 0);
}

}  // namespace
