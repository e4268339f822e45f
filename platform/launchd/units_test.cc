/*
 * Checks the way from a property list to a Job and from a Job to unit text, and the two escapings
 * that name units. The functions under test take values and return values, so no manager or file
 * is needed. Tests of refusal first show that the unchanged input is accepted, then spoil one
 * thing per case, so that a refusal points to that change.
 */
#include "platform/launchd/units.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/testing/job_list.h"

namespace tavlen::launchd {
namespace {

// Two cases below spell out this default label in MachServices; with another default they would be
// refused for the wrong reason.
plist::Dictionary agentList(const std::string& label = "com.example.agent") {
  return fakes::jobList(label, {"/opt/tool/bin/tool", "account-credential-agent"}, true);
}

// "/" becomes "-", so a real "-" has to become \x2d, or "x/y" and "x-y" would share one name. A
// dot is escaped only in front, and text beyond ASCII goes byte by byte: the two bytes of é give
// \xc3\xa9.
TEST(Units, UnitNamesAreEscapedAsSystemdEscapes) {
  struct Case {
    std::string text, name;
  } cases[] = {
      {"com.example.agent", "com.example.agent.socket"},
      {"com.quorvel.account-credentials", "com.quorvel.account\\x2dcredentials.socket"},
      {".hidden", "\\x2ehidden.socket"},
      {"a.b", "a.b.socket"},
      {"with space", "with\\x20space.socket"},
      {"x/y", "x-y.socket"},
      {"back\\slash", "back\\x5cslash.socket"},
      {"per%cent", "per\\x25cent.socket"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9.socket"},
      {"colon:under_score", "colon:under_score.socket"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(escapeUnitName(c.text, ".socket"), c.name) << c.text;
  EXPECT_EQ(serviceUnitName("a-b"), "a\\x2db.service");
}

TEST(Units, ObjectPathsAreEscapedAsTheBusEscapes) {
  // The name is escaped a second time here: the backslash (0x5c) becomes _5c, the dot (0x2e) _2e.
  EXPECT_EQ(unitObjectPath("a\\x2db.socket"), "/org/freedesktop/systemd1/unit/a_5cx2db_2esocket");
  // A digit is escaped only in first place: "1" is 0x31, hence _31, while "x1" stays.
  EXPECT_EQ(unitObjectPath("1x.socket"), "/org/freedesktop/systemd1/unit/_31x_2esocket");
  EXPECT_EQ(unitObjectPath("x1"), "/org/freedesktop/systemd1/unit/x1");
  EXPECT_EQ(unitObjectPath(""), "/org/freedesktop/systemd1/unit/_");
}

TEST(Units, TheAgentsListBecomesASocketAndAService) {
  std::optional<Job> job = jobFromPropertyList(agentList("com.q.agent-1"));
  ASSERT_TRUE(job);
  std::optional<UnitFiles> u = unitFilesFor(*job, "/run/user/7/com.q.agent-1.xpc");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->socketName, "com.q.agent\\x2d1.socket");
  EXPECT_EQ(u->serviceName, "com.q.agent\\x2d1.service");
  // The label stands unescaped in the path and the descriptor name, but escaped in Service=, which
  // has to name the unit file.
  EXPECT_EQ(u->socketText,
            "[Socket]\n"
            "ListenStream=/run/user/7/com.q.agent-1.xpc\n"
            "SocketMode=0600\n"
            "DirectoryMode=0700\n"
            "Accept=no\n"
            "FileDescriptorName=com.q.agent-1\n"
            "Service=com.q.agent\\x2d1.service\n");
  EXPECT_EQ(u->serviceText,
            "[Unit]\n"
            "StartLimitIntervalSec=10\n"
            "StartLimitBurst=5\n"
            "[Service]\n"
            "ExecStart=\"/opt/tool/bin/tool\" \"account-credential-agent\"\n"
            "StandardInput=null\n"
            "StandardOutput=null\n"
            "StandardError=null\n"
            "Restart=no\n");
}

TEST(Units, ValuesAreQuotedSoThatTheManagerReadsThemBackUnchanged) {
  Job job{"l",
          {"/home/a b/My Tools/tool", "say \"hi\"", "100%", "$HOME", "back\\slash"},
          "/dev/null",
          "/var/log/my log"};
  std::optional<UnitFiles> u = unitFilesFor(job, "/run/us er/%t/l.xpc");
  ASSERT_TRUE(u);
  // Inside the quotes a backslash escapes a quote or a backslash, while "%" and "$" are doubled:
  // $HOME is written $$HOME and reaches the program as $HOME.
  EXPECT_NE(u->serviceText.find("ExecStart=\"/home/a b/My Tools/tool\" \"say \\\"hi\\\"\" "
                                "\"100%%\" \"$$HOME\" \"back\\\\slash\"\n"),
            std::string::npos)
      << u->serviceText;
  EXPECT_NE(u->serviceText.find("StandardError=append:/var/log/my log\n"), std::string::npos);
  EXPECT_NE(u->socketText.find("ListenStream=/run/us er/%%t/l.xpc\n"), std::string::npos);
}

TEST(Units, ListsOtherThanAnAgentsAreRefused) {
  std::vector<std::pair<std::string, std::function<void(plist::Dictionary&)>>> cases = {
      {"a key more", [](plist::Dictionary& d) { d.set("KeepAlive", true); }},
      {"no label", [](plist::Dictionary& d) { d.remove("Label"); }},
      {"label not a string", [](plist::Dictionary& d) { d.set("Label", 3); }},
      {"label with a slash", [](plist::Dictionary& d) { d.set("Label", "a/b"); }},
      {"label with a space", [](plist::Dictionary& d) { d.set("Label", "a b"); }},
      {"no arguments", [](plist::Dictionary& d) { d.set("ProgramArguments", plist::Array()); }},
      {"relative program",
       [](plist::Dictionary& d) {
         plist::Array a;
         a.append("tool");
         d.set("ProgramArguments", a);
       }},
      {"argument not a string",
       [](plist::Dictionary& d) {
         plist::Array a;
         a.append("/bin/tool");
         a.append(1);
         d.set("ProgramArguments", a);
       }},
      {"newline in an argument",
       [](plist::Dictionary& d) {
         plist::Array a;
         a.append("/bin/tool");
         // Written out as it is, the newline would end the ExecStart= line and open a section of
         // its own.
         a.append("x\n[Service]");
         d.set("ProgramArguments", a);
       }},
      {"service of another name",
       [](plist::Dictionary& d) {
         plist::Dictionary s;
         s.set("other", true);
         d.set("MachServices", s);
       }},
      {"two services",
       [](plist::Dictionary& d) {
         plist::Dictionary s;
         // The label's own service is there and true, so only the count of two can refuse this
         // list.
         s.set("com.example.agent", true);
         s.set("other", true);
         d.set("MachServices", s);
       }},
      {"service set false",
       [](plist::Dictionary& d) {
         plist::Dictionary s;
         s.set("com.example.agent", false);
         d.set("MachServices", s);
       }},
      {"no services", [](plist::Dictionary& d) { d.remove("MachServices"); }},
      {"another session type",
       [](plist::Dictionary& d) { d.set("LimitLoadToSessionType", "Background"); }},
      {"relative output", [](plist::Dictionary& d) { d.set("StandardOutPath", "out.log"); }},
      {"output not a string", [](plist::Dictionary& d) { d.set("StandardErrorPath", true); }},
  };
  // Without this, a base list that is itself refused would let every case below pass.
  ASSERT_TRUE(jobFromPropertyList(agentList()));
  for (auto& [name, change] : cases) {
    plist::Dictionary d = agentList();
    change(d);
    EXPECT_FALSE(jobFromPropertyList(d)) << name;
  }
  EXPECT_FALSE(jobFromPropertyList(plist::Array())) << "not a dictionary";
}

TEST(Units, TheOptionalKeysMayBeLeftOut) {
  plist::Dictionary d = agentList();
  d.remove("LimitLoadToSessionType");
  d.remove("StandardOutPath");
  d.remove("StandardErrorPath");
  std::optional<Job> job = jobFromPropertyList(d);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->stdoutPath, "/dev/null");
  EXPECT_EQ(job->arguments.size(), 2u);
}

TEST(Units, ValuesTheUnitSyntaxCannotCarryAreRefused) {
  Job ok{"l", {"/bin/tool"}};
  ASSERT_TRUE(unitFilesFor(ok, "/run/l.xpc"));
  EXPECT_FALSE(unitFilesFor(ok, "relative/l.xpc"));
  EXPECT_FALSE(unitFilesFor(ok, "/run/line\nbreak/l.xpc"));
  // A backslash at the end of a line would join the next line to it.
  EXPECT_FALSE(unitFilesFor(ok, "/run/ends in a backslash\\"));
  // These are refused only in the program's path; the quoting test above has "$" and a backslash
  // in later arguments.
  for (std::string path : {"/opt/$HOME/tool", "/opt/a\\b", "/opt/\"q\"", "/opt/'s'"}) {
    Job special{"l", {path}};
    EXPECT_FALSE(unitFilesFor(special, "/run/l.xpc")) << path;
  }
  // 300 is past the label's own limit of 200. The limit of 255 on unit names can bite sooner: 62
  // hyphens escape to 248 characters, and ".service" makes 256.
  Job longLabel{std::string(300, 'a'), {"/bin/tool"}};
  EXPECT_FALSE(unitFilesFor(longLabel, "/run/l.xpc"));
}

}  // namespace
}  // namespace tavlen::launchd
