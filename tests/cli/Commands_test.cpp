// The command hook: lines become request paths, passwords stay out of the
// history.
#include <gtest/gtest.h>

#include "Commands.h"
#include "MemoryStream.h"
#include "RecordingHttpServer.h"

using testsupport::MemoryStream;
using testsupport::RecordingHttpServer;

TEST(Commands, LinesBecomePaths) {
  RecordingHttpServer server;
  server.setReply(200, RecordingHttpServer::envelope(200, "OK", "box", R"({"return":"success"})"));
  HostTable hosts;
  hosts.add("127.0.0.1:" + std::to_string(server.port()));
  MemoryStream out;
  RestClient client(hosts, {Credentials::parse("a:b"), "", false}, out.get());
  Commands commands(client);

  struct Case {
    std::string line;
    std::string target;  // "" when nothing is sent
    int result;
  } cases[] = {
      {"  status  ", "/status", 0},
      {"s", "/status", 0},
      {"stats", "/stats", 0},
      {"hostname", "/hostname", 0},
      {"hostname  edge-1 extra", "/hostname?action=update&value=edge-1", 0},
      {"desc my  box & co", "/desc?action=update&value=my%20box%20%26%20co", 0},
      {"desc", "/desc", 0},
      // Profile settings: the longest field path of the shared table wins.
      {"target 7 profile white udp src 53 drop enable", "/profile/udp/src/53/drop?target_id=7&profile=white&action=enable", 0},
      {"target 7 profile gray threshold 100", "/profile/threshold?target_id=7&profile=gray&action=update&value=100", 0},
      {"target 7 profile gray udp rate src 5", "/profile/udp/rate/src?target_id=7&profile=gray&action=update&value=5", 0},
      {"target 7 profile black tcp", "/profile/tcp?target_id=7&profile=black", 0},
      {"target 7 profile black pattern 2 drop -", "/profile/pattern/2/drop?target_id=7&profile=black&action=update&value=", 0},
      {"target 7 profile black nosuch", "", -2},
      {"statusx", "", -2},
      {"status\tnow", "", -2},
  };
  for (const Case &c : cases) {
    size_t before = server.requests().size();
    std::string line = c.line;
    EXPECT_EQ(commands.run(line), c.result) << c.line;
    auto requests = server.requests();
    if (c.target.empty()) {
      EXPECT_EQ(requests.size(), before) << c.line;
    } else {
      ASSERT_EQ(requests.size(), before + 1) << c.line;
      EXPECT_EQ(requests.back().target, c.target) << c.line;
    }
  }
}

TEST(Commands, BlanksAndHistory) {
  std::string line = "  target   7  stats ";
  Commands::prepareLine(line);
  EXPECT_EQ(line, "target 7 stats");

  HostTable hosts;
  hosts.addDefault();
  MemoryStream out;
  RestClient client(hosts, {}, out.get());
  Commands commands(client);
  EXPECT_TRUE(commands.keepInHistory("status"));
  EXPECT_TRUE(commands.keepInHistory("usermod bob admin"));
  EXPECT_FALSE(commands.keepInHistory("usermod bob admin secret"));
  EXPECT_FALSE(commands.keepInHistory("  useradd  bob admin secret"));

  std::vector<std::string> candidates;
  commands.complete("", candidates);
  EXPECT_EQ(candidates.front(), "quit");
  candidates.clear();
  commands.complete("hostname e", candidates);
  EXPECT_TRUE(candidates.empty());
}
