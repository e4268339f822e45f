// The built platform-codesign from its command line: what each form prints and its exit status.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e_support.h"

using namespace tavlen;

namespace {

// What the file named FILE in a case's arguments is before the command runs.
enum class Start { Unsigned, SignedAsApp, Tampered };

// One command line with its expected result. The name becomes part of the test's name, so it must
// be unique and made of letters and digits.
struct Case {
  const char* name;
  Start start;
  std::vector<std::string> args;  // "FILE" stands for the file
  int status;
  const char* out;  // expected within standard output ("" when it must be empty)
  const char* err;  // expected within standard error ("" when it must be empty)
};

// The statuses follow one pattern: 0 for success, 1 when the file or its signature is refused, 2
// when the command line or the requirement cannot be understood, 3 when the signature holds but
// the requirement is not met. VerifyTampered passes a requirement that names the right identifier
// and still expects 1, because the broken signature decides.
const Case kCases[] = {
    {"HelpShort", Start::Unsigned, {"-h"}, 0, "usage: platform-codesign sign [-f]", ""},
    {"HelpLong", Start::Unsigned, {"--help"}, 0, "platform-codesign verify [-v]", ""},
    {"NoCommand", Start::Unsigned, {}, 2, "", "usage: platform-codesign"},
    {"UnknownCommand", Start::Unsigned, {"frobnicate", "FILE"}, 2, "", "usage:"},
    {"UnknownOption", Start::Unsigned, {"verify", "-x", "FILE"}, 2, "", "usage:"},
    {"SignUnsigned", Start::Unsigned, {"sign", "--identifier", "app", "FILE"}, 0, "", ""},
    {"SignSignedRefused",
     Start::SignedAsApp,
     {"sign", "--identifier", "other", "FILE"},
     1,
     "",
     "FILE: is already signed (-f replaces the signature)"},
    {"SignSignedForcedShort",
     Start::SignedAsApp,
     {"sign", "-f", "--identifier", "other", "FILE"},
     0,
     "",
     ""},
    {"SignSignedForcedLong",
     Start::SignedAsApp,
     {"sign", "--identifier", "other", "--force", "FILE"},
     0,
     "",
     ""},
    {"SignTamperedRefused", Start::Tampered, {"sign", "FILE"}, 1, "", "is already signed"},
    {"VerifySigned", Start::SignedAsApp, {"verify", "FILE"}, 0, "", ""},
    {"VerifyVerbose", Start::SignedAsApp, {"verify", "-v", "FILE"}, 0, "", "FILE: valid on disk\n"},
    {"VerifyVerboseLong",
     Start::SignedAsApp,
     {"verify", "--verbose", "FILE"},
     0,
     "",
     "FILE: valid on disk\n"},
    {"VerifyUnsigned",
     Start::Unsigned,
     {"verify", "FILE"},
     1,
     "",
     "FILE: code object is not signed"},
    {"VerifyTampered",
     Start::Tampered,
     {"verify", "-R", "identifier \"app\"", "FILE"},
     1,
     "",
     "FILE: "},
    {"RequirementMet",
     Start::SignedAsApp,
     {"verify", "-R", "identifier \"app\"", "FILE"},
     0,
     "",
     ""},
    {"RequirementMetVerbose",
     Start::SignedAsApp,
     {"verify", "-v", "-R", "identifier \"app\"", "FILE"},
     0,
     "",
     "FILE: valid on disk\nFILE: explicit requirement satisfied\n"},
    {"RequirementUnmet",
     Start::SignedAsApp,
     {"verify", "-R", "identifier \"other\"", "FILE"},
     3,
     "",
     "FILE: does not satisfy the requirement"},
    {"RequirementUnmetVerbose",
     Start::SignedAsApp,
     {"verify", "-v", "-R", "anchor apple generic", "FILE"},
     3,
     "",
     "FILE: valid on disk\nFILE: does not satisfy the requirement"},
    {"RequirementDoesNotCompile",
     Start::SignedAsApp,
     {"verify", "-R", "identifier (", "FILE"},
     2,
     "",
     "the requirement does not compile"},
    {"RequirementMissingValue", Start::SignedAsApp, {"verify", "FILE", "-R"}, 2, "", "usage:"},
    {"DisplaySigned", Start::SignedAsApp, {"display", "FILE"}, 0, "Identifier=app\n", ""},
    {"DisplayUnsigned", Start::Unsigned, {"display", "FILE"}, 1, "", "code object is not signed"},
};

// The search resumes behind the inserted path, so a path that itself contains "FILE" is not
// replaced again without end. With "/tmp/a/program" (14 characters) put in at 0, the next search
// starts at 14 and finds the "FILE" of a second output line.
std::string replaceFile(std::string text, const std::string& file) {
  for (size_t at = text.find("FILE"); at != std::string::npos;
       at = text.find("FILE", at + file.size()))
    text.replace(at, 4, file);
  return text;
}

e2e::Result codesignTool(const std::vector<std::string>& args) {
  e2e::Run r;
  // The program is started by its full path but gets the bare name as argv[0].
  r.program = e2e::binDir() + "/platform-codesign";
  r.argv = {"platform-codesign"};
  r.argv.insert(r.argv.end(), args.begin(), args.end());
  return e2e::run(r);
}

class CodesignTool : public ::testing::TestWithParam<Case> {};

// Each case works on its own fresh copy of a built program, so no case sees another's signature.
// The order matters: sign, then damage, then take the snapshot, then run the command under test.
TEST_P(CodesignTool, AnswersAsDocumented) {
  const Case& c = GetParam();
  e2e::TempDir dir;
  std::string file = dir / "program";
  e2e::copyFile(e2e::binDir() + "/record-provider", file, 0755);
  // Tampered files are signed first too, since the damage must come after the signature. The
  // identifier "app" is what the requirement and display cases expect.
  if (c.start != Start::Unsigned) {
    ASSERT_EQ(codesignTool({"sign", "--identifier", "app", file}).status, 0);
  }
  if (c.start == Start::Tampered) {
    std::string bytes = e2e::readFile(file);
    // Flipping one bit keeps the size the same; in a file of 40000 bytes it is the byte at 10000
    // that changes.
    bytes[bytes.size() / 4] ^= 0x01;  // inside the code the signature covers
    e2e::writeFile(file, bytes, 0755);
  }
  std::vector<std::string> args;
  for (const std::string& a : c.args)
    args.push_back(replaceFile(a, file));
  // Taken after the preparation, so that only changes made by the command itself count below.
  std::string before = e2e::readFile(file);

  e2e::Result r = codesignTool(args);

  EXPECT_EQ(r.status, c.status) << r.err;
  std::string out = replaceFile(c.out, file), err = replaceFile(c.err, file);
  // An empty expectation needs its own branch: find("") succeeds on any output, so the search
  // alone would never notice unexpected text.
  if (out.empty()) {
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_NE(r.out.find(out), std::string::npos) << r.out;
  }
  if (err.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
  }
  // Only a successful sign changes the file.
  bool signs = !c.args.empty() && c.args[0] == "sign" && c.status == 0;
  // Checked both ways: a refused or read-only command must leave every byte alone, and a
  // successful sign must change some. The forced cases ensure a difference by signing as "other"
  // over "app". The test for empty arguments above protects args[0] in NoCommand.
  EXPECT_EQ(e2e::readFile(file) != before, signs);
}

TEST(CodesignToolSign, ForceReplacesTheIdentifier) {
  e2e::TempDir dir;
  std::string file = dir / "program";
  e2e::copyFile(e2e::binDir() + "/record-provider", file, 0755);
  ASSERT_EQ(codesignTool({"sign", "--identifier", "first", file}).status, 0);
  // Without -f this second sign would be refused with status 1, as in SignSignedRefused.
  ASSERT_EQ(codesignTool({"sign", "-f", "--identifier", "second", file}).status, 0);
  EXPECT_EQ(codesignTool({"verify", "-R", "identifier \"second\"", file}).status, 0);
  // Status 3 and not 1 shows that the signature is still valid and only the old identifier is
  // gone.
  EXPECT_EQ(codesignTool({"verify", "-R", "identifier \"first\"", file}).status, 3);
}

// The names come from the table, giving for example
// Cases/CodesignTool.AnswersAsDocumented/HelpShort, so one case can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, CodesignTool, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
