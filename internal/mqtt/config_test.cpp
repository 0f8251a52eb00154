/*
 * Tests for the MQTT settings: ParseConfig on a full file and an empty one, the error text each
 * kind of mistake produces, how DefaultConfigPath picks its folder, which secret files
 * ReadSecretFile accepts, and that LoadConfig checks the named files only when publishing is
 * enabled. Most tests loop over a table of cases and look for a fragment of the error message, so
 * messages may gain words without breaking them.
 */
#include "internal/mqtt/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/testing/temp_dir.h"

namespace tarn::mqtt {
namespace {

// Every key is set at once, so a parser that drops or misreads any one of them fails here; "yes"
// and "on" must be accepted as true.
TEST(MqttConfig, FullFileIsRead) {
  auto c = ParseConfig(R"(# lab broker
enabled = yes
host = broker.lab
tls = on
ca_file = lab-ca.pem
username = bench7
password_file = /etc/tarn/secret
client_id = bench-7
topic_prefix = lab/benches
home_assistant = true
discovery_prefix = ha
backlog_limit = 3600
keepalive = 60
)",
                       "/home/u/.config/Norvik-TarnViewer");
  // Printing the message makes a refused text show its parser error, not just a failed assertion.
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->enabled);
  EXPECT_EQ(c->host, "broker.lab");
  EXPECT_EQ(c->port, kDefaultTlsPort) << "tls without a port takes the TLS port";
  EXPECT_TRUE(c->tls);
  // The relative ca_file is joined to the base folder passed as the second argument, while
  // password_file is already absolute and kept as is.
  EXPECT_EQ(c->caFile, "/home/u/.config/Norvik-TarnViewer/lab-ca.pem") << "relative to the file's folder";
  EXPECT_EQ(c->passwordFile, "/etc/tarn/secret");
  EXPECT_EQ(c->username, "bench7");
  EXPECT_EQ(c->clientId, "bench-7");
  EXPECT_EQ(c->topicPrefix, "lab/benches");
  EXPECT_TRUE(c->homeAssistant);
  EXPECT_EQ(c->discoveryPrefix, "ha");
  EXPECT_EQ(c->backlogLimit, 3600);
  EXPECT_EQ(c->keepAlive, std::chrono::seconds(60));
}

TEST(MqttConfig, DefaultsAreOffAndPlain) {
  // Only a blank line and a comment: every field must keep its default.
  auto c = ParseConfig("\n# nothing set\n", "/cfg");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(c->enabled);
  EXPECT_EQ(c->port, kDefaultPort);
  EXPECT_EQ(c->topicPrefix, "tarnviewer");
  // rfind with start 0 tests for a prefix; the rest of the id comes from the host name and differs
  // from machine to machine.
  EXPECT_EQ(c->clientId.rfind("tarnviewer-", 0), 0u);
  EXPECT_FALSE(c->homeAssistant);
}

// Each text must be refused, and the message must contain the listed fragment; most fragments
// include "line N" so the line number is part of the check.
TEST(MqttConfig, MistakesNameTheLine) {
  struct Case {
    const char* text;
    const char* expected;  // part of the message
  };
  const Case cases[] = {
      {"hots = x\n", "line 1: unknown setting \"hots\""},
      {"port = 1883\nport = 1884\n", "line 2: \"port\" is set twice"},
      {"port = 0\n", "line 1: port: want a whole number from 1 to 65535"},
      {"port = 18a\n", "line 1: port"},
      {"enabled = maybe\n", "line 1: enabled: want true or false"},
      {"topic_prefix = lab/#\n", "must not contain '+' or '#'"},
      {"topic_prefix = /lab\n", "must not begin or end with '/'"},
      {"client_id = a b\n", "client_id"},
      {"host =\n", "line 1: host"},
      {"just words\n", "line 1: want \"key = value\""},
      {"password = hunter2\n", "file of its own with mode 0600"},
      {"password_file = pw\n", "password_file is set but username is not"},
      {"ca_file = ca.pem\n", "ca_file is set but tls is off"},
      {"keepalive = 1\n", "keepalive"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.text, "/cfg");
    // ASSERT stops the loop at the first text that parses, since r.error() below would not be
    // valid for it.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Message().find(c.expected), std::string::npos)
        << "text: " << c.text << "message: " << r.error().Message();
  }
  // The refused password never appears in the message.
  auto r = ParseConfig("password = hunter2\n", "/cfg");
  // The bare "password" key is refused, and the value written after it must not leak into the
  // error text.
  EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos);
}

TEST(MqttConfig, DefaultPathFollowsXdg) {
  // An absolute XDG_CONFIG_HOME is used as given.
  EXPECT_EQ(*DefaultConfigPath("/x/cfg", "/home/u"), "/x/cfg/Norvik-TarnViewer/mqtt.conf");
  EXPECT_EQ(*DefaultConfigPath(nullptr, "/home/u"), "/home/u/.config/Norvik-TarnViewer/mqtt.conf");
  // A relative XDG_CONFIG_HOME falls back to $HOME/.config, the same result as when it is unset.
  EXPECT_EQ(*DefaultConfigPath("relative/cfg", "/home/u"), "/home/u/.config/Norvik-TarnViewer/mqtt.conf");
  // With neither variable set there is no folder to use, so an error is returned rather than a
  // path.
  EXPECT_FALSE(DefaultConfigPath(nullptr, nullptr));
}

class SecretFileTest : public ::testing::Test {
 protected:
  // Writes the text, then sets the mode with chmod so the result does not depend on the process
  // umask.
  std::filesystem::path Write(const std::string& name, const std::string& text, mode_t mode) {
    auto p = dir_.Path() / name;
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  }
  // Each test gets a fresh folder, so names such as "pw" can be reused across tests.
  testing::TempDir dir_;
};

TEST_F(SecretFileTest, OwnerOnlyFileGivesItsFirstLine) {
  // The CR of a CRLF line ending must be stripped along with the LF, and the second line ignored.
  auto p = Write("pw", "s3cret\r\nignored\n", 0600);
  auto pw = ReadSecretFile(p);
  ASSERT_TRUE(pw) << pw.error().Message();
  EXPECT_EQ(*pw, "s3cret");
}

TEST_F(SecretFileTest, FilesOthersMayReadOrThatAreUnusableAreRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    const char* text;
    const char* expected;
  };
  // 0640 lets the group read and 0604 lets everyone read; both must be refused with a hint to
  // chmod 600, and a file holding only a line ending counts as empty.
  const Case cases[] = {
      {"group-readable", 0640, "s3cret\n", "chmod 600"},
      {"world-readable", 0604, "s3cret\n", "chmod 600"},
      {"empty", 0600, "\n", "empty"},
  };
  for (const auto& c : cases) {
    auto p = Write(c.name, c.text, c.mode);
    auto pw = ReadSecretFile(p);
    ASSERT_FALSE(pw) << c.name;
    EXPECT_NE(pw.error().Message().find(c.expected), std::string::npos) << pw.error().Message();
    // Refusal messages must never quote the file's content, even when the file is readable.
    EXPECT_EQ(pw.error().Message().find("s3cret"), std::string::npos) << "the secret is never in a message";
  }
  EXPECT_FALSE(ReadSecretFile(dir_.Path() / "missing"));
  // The temporary folder itself: not a regular file.
  EXPECT_FALSE(ReadSecretFile(dir_.Path())) << "a folder is not a secret file";
  // The link points at a file with the right owner and mode 0600, so only the link itself is the
  // reason for refusal.
  std::filesystem::create_symlink(Write("target", "s3cret\n", 0600), dir_.Path() / "link");
  EXPECT_FALSE(ReadSecretFile(dir_.Path() / "link")) << "symbolic links are not followed";
}

TEST_F(SecretFileTest, LoadConfigChecksFilesOnlyWhenEnabled) {
  // A missing settings file is a success holding no config, not an error.
  EXPECT_EQ(*LoadConfig(dir_.Path() / "absent.conf"), std::nullopt) << "no file: publishing off, no error";

  // Mode 0644 makes this password file unacceptable, which shows whether it is checked.
  Write("pw", "s3cret\n", 0644);
  // With publishing off, the bad password file is not looked at and loading succeeds.
  auto off = Write("off.conf", "enabled = false\nusername = u\npassword_file = pw\n", 0644);
  auto c = LoadConfig(off);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->has_value());
  EXPECT_FALSE((*c)->enabled);

  // The same password file now makes loading fail, and the message must name both the settings
  // file and the mode fix.
  auto on = Write("on.conf", "enabled = true\nusername = u\npassword_file = pw\n", 0644);
  auto bad = LoadConfig(on);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("on.conf"), std::string::npos)
      << "the message names the settings file";
  EXPECT_NE(bad.error().Message().find("chmod 600"), std::string::npos) << bad.error().Message();

  // TLS is on and the CA file does not exist, so an enabled config is refused.
  auto ca = Write("ca.conf", "enabled = true\ntls = true\nca_file = nowhere.pem\n", 0644);
  EXPECT_FALSE(LoadConfig(ca));
}

}  // namespace
}  // namespace tarn::mqtt
