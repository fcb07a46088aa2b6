// The built agent's commands against an HTTPS stand-in server reached through an HTTP proxy,
// as on a corporate network: the server's certificate is signed by an authority that only
// SSL_CERT_FILE names, and the proxy is Debian's tinyproxy or a stand-in that misbehaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "store/buffer.h"
#include "fake_server.h"
#include "proxy.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testutil::FakeProxy;
using testutil::FakeServer;
using testutil::ProcResult;
using testutil::TinyProxy;

namespace {

using Counts = std::pair<int64_t, int64_t>;

class ProxiedSync : public ::testing::Test {
 protected:
  fs::path data() const { return home / ".local/share/zemtally"; }

  // Three spans and two screenshots waiting in the buffer, as a day offline leaves them.
  void seed() {
    fs::create_directories(data() / "agent-shots");
    zemtally::store::AgentBuffer b((data() / "agent-buffer.db").string());
    b.add_activity("firefox", "Quarterly plan - Docs", "productive", false, 5, 1000);
    b.add_activity("slack", "general", "neutral", false, 5, 1010);
    b.add_activity("firefox", "News", "unproductive", false, 5, 1020);
    for (int i = 0; i < 2; ++i) {
      fs::path shot = data() / "agent-shots" / ("shot" + std::to_string(i) + ".jpg");
      testutil::write_file(shot, "\xff\xd8 screenshot " + std::to_string(i) + " \xff\xd9");
      shots.push_back(shot);
      b.add_screenshot(1000 + i, shot.string(), "firefox", "Quarterly plan", 640, 400);
    }
    b.close();
  }

  ProcResult agent(const std::vector<std::string>& args, const std::string& proxy) {
    testutil::ProcOptions opt;
    opt.env["ZEMTALLY_SERVER_URL"] = server.url();
    opt.env["ZEMTALLY_API_TOKEN"] = "test-token";
    for (const char* v : {"http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                          "NO_PROXY", "CURL_CA_BUNDLE"})
      opt.env[v] = std::nullopt;
    opt.env["https_proxy"] = proxy;
    opt.env["SSL_CERT_FILE"] = server.ca_path();
    return testutil::run_agent(home.str(), args, opt);
  }

  Counts pending(const std::string& proxy) {
    ProcResult r = agent({"status"}, proxy);
    auto num = [&](const std::string& label) {
      auto at = r.out.find(label);
      return at == std::string::npos ? -1 : std::stoll(r.out.substr(at + label.size()));
    };
    return {num("pending activities: "), num("pending screenshots: ")};
  }

  testutil::TempDir home;
  FakeServer server{true};
  std::vector<fs::path> shots;
};

}  // namespace

// A proxy that demands credentials or refuses the CONNECT, one that resets, and one that says
// "200 Connection established" and then drops the tunnel: the flush sends nothing, and every
// span and screenshot stays pending with its file.
TEST_F(ProxiedSync, AProxyThatDoesNotTunnelLeavesEverythingPending) {
  seed();
  std::unique_ptr<TinyProxy> tinyproxy;
  std::unique_ptr<FakeProxy> own;
  struct Case {
    const char* name;
    std::function<std::string()> start;
  };
  auto tiny = [&](TinyProxy::Options o) {
    return [&, o] {
      tinyproxy = std::make_unique<TinyProxy>(o);
      return tinyproxy->url();
    };
  };
  auto stand_in = [&](FakeProxy::Mode m) {
    return [&, m] {
      own = std::make_unique<FakeProxy>(m);
      return own->url();
    };
  };
  const Case cases[] = {
      {"tinyproxy asking for credentials (407)", tiny({.basic_auth = true})},
      {"tinyproxy refusing the CONNECT (403)", tiny({.connect_443_only = true})},
      {"stand-in answering 407", stand_in(FakeProxy::Mode::Auth)},
      {"stand-in refusing the CONNECT (403)", stand_in(FakeProxy::Mode::Forbid)},
      {"stand-in resetting", stand_in(FakeProxy::Mode::Reset)},
      {"stand-in: 200 to CONNECT, then a reset", stand_in(FakeProxy::Mode::EstablishedReset)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proxy = c.start();
    ProcResult r = agent({"flush"}, proxy);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "synced 0 activities, 0 screenshots\n");
    EXPECT_EQ(pending(proxy), Counts(3, 2));
    for (const auto& shot : shots) EXPECT_TRUE(fs::exists(shot)) << shot;
    EXPECT_TRUE(server.requests().empty());
    ProcResult ping = agent({"ping"}, proxy);
    EXPECT_EQ(ping.status, 1);
    const std::string head = "could not reach " + server.url() + " (or invalid token): ";
    EXPECT_EQ(ping.out.rfind(head, 0), 0u) << ping.out;
    EXPECT_GT(ping.out.size(), head.size() + 1) << "the cause is named";
    tinyproxy.reset();
    own.reset();
  }
}

// Through tinyproxy's tunnel everything reaches the server once, and only then is it marked
// and its file removed; the other commands work through it as well.
TEST_F(ProxiedSync, ThroughTinyproxyEverythingArrivesOnce) {
  seed();
  TinyProxy tinyproxy;
  ProcResult r = agent({"flush"}, tinyproxy.url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "synced 3 activities, 2 screenshots\n");
  EXPECT_EQ(pending(tinyproxy.url()), Counts(0, 0));
  for (const auto& shot : shots) EXPECT_FALSE(fs::exists(shot)) << shot;

  auto spans = server.requests("/api/v1/activities");
  ASSERT_EQ(spans.size(), 1u);
  auto titles = nlohmann::json::parse(spans[0].body).at("activities");
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0]["title"], "Quarterly plan - Docs");
  EXPECT_EQ(titles[2]["title"], "News");
  auto uploads = server.requests("/api/v1/screenshots");
  ASSERT_EQ(uploads.size(), 2u);
  for (int i = 0; i < 2; ++i)
    EXPECT_NE(uploads[i].body.find("\xff\xd8 screenshot " + std::to_string(i) + " \xff\xd9"),
              std::string::npos);

  // A second flush has nothing left to send.
  EXPECT_EQ(agent({"flush"}, tinyproxy.url()).out, "synced 0 activities, 0 screenshots\n");
  EXPECT_EQ(server.requests("/api/v1/activities").size(), 1u);
  EXPECT_EQ(server.requests("/api/v1/screenshots").size(), 2u);

  EXPECT_EQ(agent({"ping"}, tinyproxy.url()).out, "ok: user=alice role=employee\n");
  EXPECT_EQ(agent({"private", "on"}, tinyproxy.url()).out, "private time ON\n");
  EXPECT_EQ(agent({"private", "status"}, tinyproxy.url()).out, "private=ON allowed=yes\n");
  EXPECT_TRUE(server.private_active());
}
