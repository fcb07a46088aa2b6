#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include "sync/client.h"
#include "settings/agent_settings.h"
#include "fake_server.h"
#include "proxy.h"
#include "support/error.h"

using testutil::FakeProxy;
using testutil::FakeServer;
using testutil::HttpRequest;
using testutil::Reply;
using zemtally::sync::Json;
using zemtally::sync::ServerClient;
using zemtally::sync::ShotMeta;

namespace {

const std::string TOKEN = "test-token";

std::string user_agent() {
  return "Quorval-Agent/0.1 (+" + zemtally::settings::DEFAULT_SERVER_URL() + ")";
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A title with characters inside and beyond the Basic Multilingual Plane, and JSON specials.
const std::string TITLE = "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \"q\" \\ tab\t";

Json span(const std::string& title, double start, double end) {
  Json a = Json::object();
  a["app"] = "firefox";
  a["title"] = title;
  a["url"] = "";
  a["category"] = "productive";
  a["idle"] = false;
  a["start_ts"] = start;
  a["end_ts"] = end;
  a["duration"] = end - start;
  return a;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback never goes through a proxy of the machine running the tests.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ::unsetenv("all_proxy");
  }
  FakeServer srv;
};

}  // namespace

TEST_F(ClientTest, EachOperationSendsItsRequest) {
  ServerClient c(srv.url(), TOKEN);
  ASSERT_TRUE(c.ping().has_value());
  ASSERT_TRUE(c.get_private().has_value());
  ASSERT_TRUE(c.set_private(true).has_value());
  ASSERT_TRUE(c.post_activities({span("t", 1, 2)}));
  ASSERT_TRUE(c.post_screenshot("JPEG", {{"ts", "1.0"}}));

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 5u);
  const std::pair<const char*, const char*> expected[] = {
      {"GET", "/api/v1/ping"},          {"GET", "/api/v1/private"},
      {"POST", "/api/v1/private"},      {"POST", "/api/v1/activities"},
      {"POST", "/api/v1/screenshots"},
  };
  for (size_t i = 0; i < reqs.size(); ++i) {
    const HttpRequest& r = reqs[i];
    SCOPED_TRACE(r.head);
    EXPECT_EQ(r.method, expected[i].first);
    EXPECT_EQ(r.target, expected[i].second);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(r.header("User-Agent"), user_agent());
    EXPECT_EQ(r.header("Accept"), "application/json, */*");
    EXPECT_FALSE(r.header("Transfer-Encoding"));
    EXPECT_FALSE(r.header("Expect"));
    if (r.method == "POST") {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    } else {
      EXPECT_FALSE(r.header("Content-Type"));
      EXPECT_TRUE(r.body.empty());
    }
  }
  EXPECT_EQ(reqs[2].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].body, R"({"active": true})");
  EXPECT_EQ(reqs[3].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[4].header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
}

TEST_F(ClientTest, BaseAddressForms) {
  for (std::string suffix : {"", "/", "///"}) {
    ServerClient c(srv.url() + suffix, TOKEN);
    EXPECT_EQ(c.base_url, srv.url());
    ASSERT_TRUE(c.ping().has_value());
  }
  ServerClient with_path(srv.url() + "/tracker/", TOKEN);
  ASSERT_TRUE(with_path.ping().has_value());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].target, "/api/v1/ping");
  EXPECT_EQ(reqs[3].target, "/tracker/api/v1/ping");
}

TEST_F(ClientTest, EmptyTokenStillSendsBearer) {
  ServerClient c(srv.url(), "");
  EXPECT_FALSE(c.ping().has_value());  // the server refuses it with 401
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << reqs[0].head;
}

TEST_F(ClientTest, ActivitiesBodyIsExactAscii) {
  ServerClient c(srv.url(), TOKEN);
  ASSERT_TRUE(c.post_activities({span(TITLE, 1700000000.5, 1700000005.0), span("b", 10, 12.25)}));
  auto reqs = srv.requests("/api/v1/activities");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"activities": [{"app": "firefox", "title": "Caf\u00e9 \u2014 \ud83d\ude00 \"q\" \\ tab\t", )"
            R"("url": "", "category": "productive", "idle": false, "start_ts": 1700000000.5, )"
            R"("end_ts": 1700000005.0, "duration": 4.5}, {"app": "firefox", "title": "b", "url": "", )"
            R"("category": "productive", "idle": false, "start_ts": 10.0, "end_ts": 12.25, "duration": 2.25}]})");
  // An empty batch is still a well-formed request.
  ASSERT_TRUE(c.post_activities({}));
  EXPECT_EQ(srv.requests("/api/v1/activities").at(1).body, R"({"activities": []})");
}

TEST_F(ClientTest, MultipartBodyIsExactWithFreshBoundaries) {
  ServerClient c(srv.url(), TOKEN);
  const std::string image("\xff\xd8\xff\xe0\0\r\n--x\r\n\xff\xd9", 14);
  const ShotMeta meta = {{"ts", "1700000000.25"}, {"app", "firefox"}, {"title", TITLE},
                         {"width", "1920"},       {"height", "1080"},  {"blurred", "0"}};
  ASSERT_TRUE(c.post_screenshot(image, meta));
  ASSERT_TRUE(c.post_screenshot(image, meta));
  auto reqs = srv.requests("/api/v1/screenshots");
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> boundaries;
  for (const auto& r : reqs) {
    std::string ct = *r.header("Content-Type");
    std::string b = ct.substr(ct.find("boundary=") + 9);
    ASSERT_EQ(b.size(), 32u) << ct;
    for (char ch : b) ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)) && !std::isupper(ch)) << b;
    boundaries.push_back(b);
    std::string expected;
    for (const auto& [k, v] : meta)
      expected += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    expected += "--" + b +
                "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"shot.jpg\"\r\n"
                "Content-Type: image/jpeg\r\n\r\n" +
                image + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(r.body, expected);
    EXPECT_NE(r.body.find(TITLE), std::string::npos) << "the title travels as raw UTF-8";
  }
  EXPECT_NE(boundaries[0], boundaries[1]);
}

// Every row of the failure table against a real server. Each case sets up the server (or an
// address) and states what the three kinds of operation give.
TEST_F(ClientTest, FailureTable) {
  FakeServer tls(true);
  const int refused = FakeServer::unused_port();
  struct Case {
    const char* name;
    std::function<void(FakeServer&)> setup;
    std::string base;        // empty: the plain server
    bool answer;             // ping gives a value
    bool uploaded;           // post_activities gives true
    std::string login_error; // "*": any non-empty description; "": login succeeds
  };
  auto all = [](Reply r) { return [r](FakeServer& s) { s.script("", "", r, -1); }; };
  Reply stall_before = Reply::json(200, "{}");
  stall_before.delay = 6;
  Reply stall_mid = Reply::json(200, R"({"user": "alice", "role": "employee"})");
  stall_mid.stall_after = 90;  // headers and part of the body
  stall_mid.stall = 6;
  Reply stall_headers = Reply::json(200, "{}");
  stall_headers.stall_after = 20;
  stall_headers.stall = 6;
  Reply not_http;
  not_http.raw = "SSH-2.0-OpenSSH_9.2\r\n\r\n";
  // Hostile answers: nested past any real answer, without end, far too large, never done.
  auto nested = [](const std::string& key) {
    const size_t levels = 100000;
    return "{\"api_token\": \"T2\", \"" + key + "\": " + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  Reply trickle_forever = Reply::json(200, "{\"pad\": \"" + std::string(200, 'x') + "\"}");
  trickle_forever.trickle = 0.2;  // never 1 s without data, 40 s in all
  const Case cases[] = {
      {"2xx object", all(Reply::json(200, R"({"api_token": "T2"})")), "", true, true, ""},
      // An upload counts only when the server says so: a 204, or a 2xx with JSON.
      {"201 empty body", all(Reply::json(201, "")), "", false, false, "not valid JSON"},
      {"204", all(Reply::json(204, "")), "", false, true, "not valid JSON"},
      {"2xx not JSON (a login page)", all(Reply::text(200, "<html>hi</html>")), "", false, false, "not valid JSON"},
      {"2xx array", all(Reply::json(200, "[]")), "", false, true, "not a JSON object"},
      {"2xx null", all(Reply::json(200, "null")), "", false, true, "not a JSON object"},
      {"2xx string", all(Reply::json(200, "\"x\"")), "", false, true, "not a JSON object"},
      {"2xx not UTF-8", all(Reply::json(200, "{\"a\": \"\xff\"}")), "", false, false, "not valid UTF-8"},
      {"2xx nested 100,000 deep", all(Reply::json(200, nested("user"))), "", false, false, "nested deeper"},
      {"endless chunked answer", all(Reply::streamed("{\"x\": 1}")), "", false, false, "too large"},
      {"1 GB answer", all(Reply::streamed("[1,2,3], ", 1000000000)), "", false, false, "too large"},
      {"answer that never ends", all(trickle_forever), "", false, false, "took longer than 1.2 s"},
      {"500 with message", all(Reply::json(500, R"({"error": "boom"})")), "", false, false, "boom"},
      {"401 HTML page", all(Reply::text(401, "<h1>no</h1>")), "", false, false, "HTTP 401"},
      {"401 empty error", all(Reply::json(401, R"({"error": ""})")), "", false, false, "HTTP 401"},
      {"404 array", all(Reply::json(404, R"(["error"])")), "", false, false, "HTTP 404"},
      {"302 to a POST", [](FakeServer& s) {
         s.script("POST", "", Reply::redirect(302, "/api/v1/ping"), -1);
       }, "", true, false, "HTTP 302"},
      {"connection reset", all(Reply::reset_connection()), "", false, false, "*"},
      {"stall before the answer", all(stall_before), "", false, false, "*"},
      // At least once: an answer broken off after its headers leaves the upload pending.
      {"stall mid-answer", all(stall_mid), "", false, false, "*"},
      {"stall in the headers", all(stall_headers), "", false, false, "*"},
      {"not HTTP", all(not_http), "", false, false, "*"},
      {"connection refused", nullptr, "http://127.0.0.1:" + std::to_string(refused), false, false, "*"},
      {"TLS, authority not trusted", nullptr, tls.url(), false, false, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer s;
    if (c.setup) c.setup(s);
    const std::string base = c.base.empty() ? s.url() : c.base;
    ServerClient client(base, TOKEN, 1.0);
    client.request_limit = 1.2;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ping().has_value(), c.answer);
    EXPECT_EQ(client.last_error().empty(), c.answer) << client.last_error();
    EXPECT_EQ(client.post_activities({span("t", 1, 2)}), c.uploaded);
    Json login = client.login("alice", "secret");
    // The three calls give up after about one time-out each, never after the 6 s stall.
    EXPECT_LT(seconds_since(t0), 5.0);
    if (c.login_error.empty()) {
      EXPECT_EQ(login, Json::parse(R"({"api_token": "T2"})"));
      EXPECT_EQ(client.token, "T2");
      continue;
    }
    ASSERT_TRUE(login.is_object()) << login.dump();
    EXPECT_EQ(login.size(), 2u) << login.dump();
    EXPECT_EQ(login.value("ok", true), false);
    std::string error = login.value("error", std::string());
    if (c.login_error == "*") EXPECT_FALSE(error.empty());
    else if (c.login_error.rfind("HTTP", 0) == 0 || c.login_error == "boom") EXPECT_EQ(error, c.login_error);
    else EXPECT_NE(error.find(c.login_error), std::string::npos) << error;
    EXPECT_EQ(client.token, TOKEN);
  }
  EXPECT_TRUE(tls.requests().empty()) << "nothing crossed a refused certificate";
}

// A refused upload keeps the server's status and its own short words, which the agent stores
// and shows: one printable line, bounded, whatever the answer holds.
TEST(RefusalReason, TheServersShortWordsAsOneBoundedLine) {
  using zemtally::sync::refusal_reason;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error": "span ends before it starts"})", "span ends before it starts"},
      {R"({"detail": [{"loc": ["body", "activities", 0, "title"], "msg": "too long"}]})", "too long"},
      {R"({"detail": "Not allowed", "error": ""})", "Not allowed"},
      {R"({"message": "bad\nrequest\t here"})", "bad request here"},
      {"<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body></body></html>",
       "413 Request Entity Too Large"},
      {"<html><body><H1>Bad Request</H1></body></html>", "Bad Request"},
      {"Payload too large\r\nsecond line", "Payload too large"},
      {"", ""},
      {"<html><body>no title</body></html>", ""},
      {R"({"error": "turn \u202e around"})", "turn \\u202E around"},
      {"\xff\xfe not text", "\xEF\xBF\xBD\xEF\xBF\xBD not text"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(refusal_reason(body), want) << body;
  const std::string long_reason = refusal_reason("{\"error\": \"" + std::string(5000, 'w') + "\"}");
  EXPECT_LE(long_reason.size(), 170u);
  EXPECT_EQ(long_reason.rfind("www", 0), 0u);
  // Nested past any real answer: no parse, no crash, a bounded line.
  EXPECT_LE(refusal_reason(std::string(100000, '[') + std::string(100000, ']')).size(), 170u);

  using zemtally::sync::refused_for_good;
  for (long st : {400, 413, 422}) EXPECT_TRUE(refused_for_good(st)) << st;
  for (long st : {0, 200, 401, 403, 404, 405, 408, 409, 429, 500, 503}) EXPECT_FALSE(refused_for_good(st)) << st;
}

TEST_F(ClientTest, ARefusedUploadGivesTheStatusAndTheReason) {
  srv.script("POST", "/api/v1/activities",
             Reply::json(422, R"({"detail": [{"msg": "title holds a forbidden character"}]})"), 1);
  srv.script("POST", "/api/v1/screenshots",
             Reply::text(413, "<html><head><title>413 Request Entity Too Large</title></head></html>"), 1);
  ServerClient c(srv.url(), TOKEN);
  EXPECT_FALSE(c.post_activities({span("t", 1, 2)}));
  EXPECT_EQ(c.last_failure().status, 422);
  EXPECT_EQ(c.last_failure().reason, "title holds a forbidden character");
  EXPECT_FALSE(c.post_screenshot("JPEG", {{"ts", "1.0"}}));
  EXPECT_EQ(c.last_failure().status, 413);
  EXPECT_EQ(c.last_failure().reason, "413 Request Entity Too Large");
  EXPECT_TRUE(c.post_activities({span("t", 1, 2)}));
  EXPECT_EQ(c.last_failure().reason, "");
}

TEST_F(ClientTest, PostIsNeverRedirected) {
  srv.script("POST", "/api/v1/activities", Reply::redirect(307, "/api/v1/activities"), 1);
  ServerClient c(srv.url(), TOKEN);
  EXPECT_FALSE(c.post_activities({span("t", 1, 2)}));
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(ClientTest, GetFollowsRedirectsOnlyWithinTheServersOrigin) {
  FakeServer other, tls(true);
  other.set_account({"alice", "secret", "", "Alice"});  // accepts any token
  ServerClient c(srv.url(), TOKEN);

  // Same scheme, host and port: followed, token kept.
  srv.script("GET", "/api/v1/ping", Reply::redirect(301, "/tracker/api/v1/ping"), 1);
  auto same = c.ping();
  ASSERT_TRUE(same.has_value());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/tracker/api/v1/ping");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + TOKEN);
  srv.clear_requests();

  // Anywhere else, whoever answers there is not the server: the redirect is not followed.
  struct Elsewhere {
    const char* name;
    ServerClient client;
    FakeServer& from;
    std::string to;
  };
  Elsewhere cases[] = {
      {"another port", c, srv, other.url() + "/api/v1/ping"},
      {"another host name, same port", c, srv,
       srv.url_with_host("localhost") + "/hop/api/v1/ping"},
      {"https to http on another host", ServerClient(tls.url(), TOKEN), tls,
       other.url_with_host("localhost") + "/api/v1/ping"},
  };
  ::setenv("SSL_CERT_FILE", tls.ca_path().c_str(), 1);
  for (auto& e : cases) {
    SCOPED_TRACE(e.name);
    e.from.clear_requests();
    other.clear_requests();
    for (const char* path : {"/api/v1/ping", "/api/v1/private"})
      e.from.script("GET", path, Reply::redirect(302, e.to), 2);
    EXPECT_FALSE(e.client.ping().has_value());
    EXPECT_NE(e.client.last_error().find("redirected to another server"), std::string::npos)
        << e.client.last_error();
    EXPECT_FALSE(e.client.ping_any().has_value());
    EXPECT_FALSE(e.client.get_private().has_value());
    EXPECT_EQ(e.from.requests().size(), 3u);
    EXPECT_TRUE(other.requests().empty());
  }
  ::unsetenv("SSL_CERT_FILE");
  srv.clear_requests();

  // Ten redirects in a row are followed; an eleventh is not.
  srv.script("GET", "/api/v1/ping", Reply::redirect(302, "/api/v1/ping"), 10);
  EXPECT_TRUE(c.ping().has_value());
  EXPECT_EQ(srv.requests().size(), 11u);
  srv.clear_requests();
  srv.script("GET", "/api/v1/ping", Reply::redirect(302, "/api/v1/ping"), 11);
  EXPECT_FALSE(c.ping().has_value());
  EXPECT_EQ(srv.requests().size(), 11u);
}

TEST(JsonDepth, BracketsCountOnlyOutsideStrings) {
  using zemtally::sync::json_depth_within;
  EXPECT_TRUE(json_depth_within(std::string(64, '[') + std::string(64, ']')));
  EXPECT_FALSE(json_depth_within(std::string(65, '[') + std::string(65, ']')));
  EXPECT_FALSE(json_depth_within(std::string(100000, '{')));  // unclosed counts as it goes
  // Inside strings, escaped quotes included, brackets are text.
  EXPECT_TRUE(json_depth_within("{\"a\": \"" + std::string(1000, '[') + "\"}"));
  EXPECT_TRUE(json_depth_within("[\"\\\"" + std::string(1000, '{') + "\"]"));
  EXPECT_FALSE(json_depth_within("[\"\\\\\"" + std::string(1000, '{')));
}

TEST(PlainHttp, OnlyToAnotherMachineIsInTheClear) {
  using zemtally::sync::sends_in_clear;
  EXPECT_TRUE(sends_in_clear("http://tracker.example.com"));
  EXPECT_TRUE(sends_in_clear("HTTP://10.0.0.5:8080/tracker"));
  EXPECT_TRUE(sends_in_clear("http://127.0.0.1.example.com"));
  for (const char* local : {"http://127.0.0.1:8477", "http://127.1.2.3", "http://localhost:9",
                            "http://LocalHost", "http://[::1]:8080", "https://tracker.example.com"})
    EXPECT_FALSE(sends_in_clear(local)) << local;
}

TEST_F(ClientTest, TimeOutBoundsEachWaitNotTheWholeExchange) {
  // 20 body bytes, 0.2 s apart: 4 s in all, never 1 s without data.
  Reply slow = Reply::json(200, R"({"user": "trickled"})");
  slow.trickle = 0.2;
  srv.script("GET", "/api/v1/ping", slow, 1);
  ServerClient c(srv.url(), TOKEN, 1.0);
  auto t0 = std::chrono::steady_clock::now();
  auto answer = c.ping();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["user"], "trickled");
  EXPECT_GT(seconds_since(t0), 1.5);
}

TEST_F(ClientTest, Login) {
  ServerClient c(srv.url(), "");
  Json bad = c.login("alice", "wrong");
  EXPECT_EQ(bad, Json::parse(R"({"ok": false, "error": "Invalid username or password"})"));
  EXPECT_EQ(c.token, "");

  Json good = c.login("alice", "secret");
  EXPECT_EQ(good.value("api_token", ""), TOKEN);
  EXPECT_EQ(good.value("name", ""), "Alice Example");
  EXPECT_EQ(c.token, TOKEN);
  EXPECT_TRUE(c.ping().has_value());

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const HttpRequest& login = reqs[1];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.target, "/api/v1/agent/login");
  EXPECT_EQ(login.body, R"({"username": "alice", "password": "secret"})");
  EXPECT_FALSE(login.header("Authorization"));
  EXPECT_EQ(login.header("Content-Type"), "application/json");
  EXPECT_EQ(login.header("User-Agent"),
            "zemtally-Agent/0.1 (+" + zemtally::settings::DEFAULT_SERVER_URL() + ")");
  EXPECT_EQ(login.header("Accept"), "application/json, */*");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer " + TOKEN);
}

// A token goes into a header line of every later request: one that could not, or that no real
// server hands out, is refused at sign-in and the client keeps the token it had.
TEST_F(ClientTest, LoginRefusesAnUnusableToken) {
  struct Case {
    const char* name;
    std::string token;
    const char* error;
  };
  const Case cases[] = {
      {"line break", "abc\r\nX-Injected: 1", "control characters"},
      {"control character", std::string("abc\x01" "def"), "control characters"},
      {"tab", "abc\tdef", "control characters"},
      {"longer than 4096 bytes", std::string(5000, 'a'), "too long"},
      {"10 MB", std::string(10 * 1024 * 1024, 'a'), "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = Json::object();
    answer["api_token"] = c.token;
    answer["name"] = "Alice";
    srv.script("POST", "/api/v1/agent/login", Reply::json(200, answer.dump()), 1);
    ServerClient client(srv.url(), "old");
    Json got = client.login("alice", "secret");
    EXPECT_FALSE(got.contains("api_token"));
    EXPECT_EQ(got.value("ok", true), false);
    EXPECT_NE(got.value("error", "").find(c.error), std::string::npos) << got.value("error", "");
    EXPECT_EQ(client.token, "old");
  }
  // The longest one allowed still signs in.
  Json answer = Json::object();
  answer["api_token"] = std::string(4096, 't');
  srv.script("POST", "/api/v1/agent/login", Reply::json(200, answer.dump()), 1);
  ServerClient client(srv.url(), "");
  EXPECT_EQ(client.login("alice", "secret").value("api_token", ""), std::string(4096, 't'));
  EXPECT_EQ(client.token, std::string(4096, 't'));
}

// What went wrong is named, in words that stay the same while the cause does.
TEST_F(ClientTest, LastErrorNamesTheCause) {
  FakeServer tls(true);
  const std::string refused = "http://127.0.0.1:" + std::to_string(FakeServer::unused_port());
  Reply hung;
  hung.stall_after = 0;
  hung.stall = 5;
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      {"connection refused", nullptr, refused, "connection refused by 127.0.0.1"},
      {"authority not trusted", nullptr, tls.url(), "certificate not trusted for 127.0.0.1"},
      {"wrong host name", [&] { ::setenv("SSL_CERT_FILE", tls.ca_path().c_str(), 1); },
       "https://[::ffff:127.0.0.1]:" + std::to_string(tls.port()), "wrong host name"},
      {"token refused", [&] { srv.set_account({"alice", "secret", "other", "Alice"}); }, srv.url(),
       "HTTP 401 (token refused)"},
      {"no answer", [&] { srv.script("GET", "/api/v1/ping", hung, 2); }, srv.url(),
       "timed out: no data from 127.0.0.1 for 1 s"},
      {"host not found", nullptr, "http://no-such-host.invalid", "host name no-such-host.invalid not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    ServerClient client(c.base, TOKEN, 1.0);
    EXPECT_FALSE(client.ping().has_value());
    const std::string first = client.last_error();
    EXPECT_NE(first.find(c.want), std::string::npos) << first;
    EXPECT_FALSE(client.ping().has_value());
    EXPECT_EQ(client.last_error(), first);
  }
  ::unsetenv("SSL_CERT_FILE");
  srv.set_account({});
  ServerClient ok(srv.url(), TOKEN, 1.0);
  EXPECT_TRUE(ok.ping().has_value());
  EXPECT_EQ(ok.last_error(), "");
}

TEST_F(ClientTest, AddressWithoutSchemeRaisesBeforeSending) {
  for (std::string base : {"127.0.0.1:" + std::to_string(srv.port()), std::string("example.com"),
                           std::string("ftp://127.0.0.1:1"), std::string("http://")}) {
    SCOPED_TRACE(base);
    ServerClient c(base, TOKEN);
    EXPECT_THROW(c.ping(), zemtally::Error);
    EXPECT_THROW(c.get_private(), zemtally::Error);
    EXPECT_THROW(c.set_private(true), zemtally::Error);
    EXPECT_THROW(c.post_activities({}), zemtally::Error);
    EXPECT_THROW(c.post_screenshot("x", {}), zemtally::Error);
    EXPECT_THROW(c.login("a", "b"), zemtally::Error);
  }
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(ClientTest, TokenCannotInjectHeaders) {
  ServerClient c(srv.url(), "abc\r\nX-Injected: 1");
  EXPECT_THROW(c.ping(), zemtally::Error);
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(ClientTest, EnvironmentProxyIsUsed) {
  FakeServer proxy;
  proxy.set_account({"alice", "secret", "", "Alice"});
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ServerClient c("http://tracker.example.invalid", TOKEN);
  EXPECT_TRUE(c.ping().has_value());
  ::unsetenv("http_proxy");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://tracker.example.invalid/api/v1/ping");
}

TEST_F(ClientTest, ConcurrentCallsAreIndependent) {
  // One call stalls while the others go through on their own connections.
  Reply stall = Reply::json(200, "{}");
  stall.delay = 3;
  srv.script("GET", "/api/v1/private", stall, 1);
  ServerClient c(srv.url(), TOKEN, 10.0);
  std::thread slow([&] { EXPECT_TRUE(c.get_private().has_value()); });
  ASSERT_TRUE(srv.wait_requests("/api/v1/private", 1, std::chrono::seconds(5)));
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> fast;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    fast.emplace_back([&] {
      if (c.ping()) ++ok;
    });
  for (auto& t : fast) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_LT(seconds_since(t0), 2.5);
  slow.join();
}

// ---- proxies and certificate authorities ------------------------------------------------

namespace {

// The proxy and authority variables, cleared for each test and put back after it.
class ProxyTest : public ::testing::Test {
 protected:
  static constexpr const char* VARS[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                         "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_FILE",
                                         "CURL_CA_BUNDLE"};
  void SetUp() override {
    for (const char* v : VARS) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : VARS) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  std::vector<std::pair<std::string, std::string>> saved_;
};

// What each operation of one client gave.
struct Outcome {
  bool ping = false, get_private = false, set_private = false, activities = false, shot = false;
  Json login;
  double longest = 0;  // seconds, the slowest call
};

Outcome call_everything(ServerClient& c) {
  Outcome o;
  auto timed = [&](auto call) {
    auto t0 = std::chrono::steady_clock::now();
    auto result = call();
    o.longest = std::max(o.longest, seconds_since(t0));
    return result;
  };
  o.ping = timed([&] { return c.ping().has_value(); });
  o.get_private = timed([&] { return c.get_private().has_value(); });
  o.set_private = timed([&] { return c.set_private(true).has_value(); });
  o.activities = timed([&] { return c.post_activities({span("through the proxy", 1, 2)}); });
  o.shot = timed([&] { return c.post_screenshot("\xff\xd8JPEG\xff\xd9", {{"ts", "1.0"}, {"app", "a"}}); });
  ServerClient fresh(c.base_url, "", c.timeout);
  o.login = timed([&] { return fresh.login("alice", "secret"); });
  return o;
}

}  // namespace

// An HTTPS server behind a CONNECT proxy, its certificate signed by an authority that only the
// conventional variables name: every operation reaches the server and gets its answer.
TEST_F(ProxyTest, HttpsThroughATunnellingProxyReachesTheServer) {
  for (const char* ca_var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    for (const bool tiny : {true, false}) {
      SCOPED_TRACE(std::string(ca_var) + (tiny ? ", tinyproxy" : ", stand-in proxy"));
      FakeServer tls(true);
      std::unique_ptr<testutil::TinyProxy> tinyproxy;
      std::unique_ptr<FakeProxy> own;
      if (tiny) tinyproxy = std::make_unique<testutil::TinyProxy>();
      else own = std::make_unique<FakeProxy>();
      set("https_proxy", tiny ? tinyproxy->url() : own->url());
      set(ca_var, tls.ca_path());

      ServerClient c(tls.url(), TOKEN, 5.0);
      Outcome o = call_everything(c);
      EXPECT_TRUE(o.ping && o.get_private && o.set_private && o.activities && o.shot);
      EXPECT_EQ(o.login.value("api_token", ""), TOKEN) << o.login.dump();
      EXPECT_TRUE(tls.private_active());

      auto reqs = tls.requests();
      std::vector<std::string> seen;
      for (const auto& r : reqs) seen.push_back(r.method + " " + r.target);
      EXPECT_EQ(seen, (std::vector<std::string>{
                          "GET /api/v1/ping", "GET /api/v1/private", "POST /api/v1/private",
                          "POST /api/v1/activities", "POST /api/v1/screenshots",
                          "POST /api/v1/agent/login"}));
      ASSERT_EQ(reqs.size(), 6u);
      EXPECT_NE(reqs[3].body.find("through the proxy"), std::string::npos);
      EXPECT_NE(reqs[4].body.find("\xff\xd8JPEG\xff\xd9"), std::string::npos);
      const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(tls.port());
      if (own) {
        auto heads = own->requests();
        EXPECT_EQ(heads.size(), 6u);
        for (const auto& h : heads) EXPECT_EQ(h.rfind(connect, 0), 0u) << h;
      } else {
        EXPECT_NE(tinyproxy->log().find("CONNECT"), std::string::npos) << tinyproxy->log();
      }
      ::unsetenv(ca_var);
    }
  }
}

// The server's acceptance is its whole JSON answer, through the tunnel as directly: an answer
// body that stalls after the headers leaves the upload pending, to be sent again (at least
// once rather than perhaps never), within about one time-out.
TEST_F(ProxyTest, AnUploadWhoseAnswerStallsBehindTheProxyStaysPending) {
  FakeServer tls(true);
  testutil::TinyProxy tinyproxy;
  set("https_proxy", tinyproxy.url());
  set("SSL_CERT_FILE", tls.ca_path());
  Reply accepted = Reply::json(201, R"({"ok": true, "padding": "................"})");
  accepted.stall_after = 120;  // the status line, the headers, part of the body
  accepted.stall = 6;
  tls.script("POST", "/api/v1/activities", accepted, 1);
  tls.script("POST", "/api/v1/screenshots", accepted, 1);
  ServerClient c(tls.url(), TOKEN, 1.0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.post_activities({span("t", 1, 2)}));
  EXPECT_FALSE(c.post_screenshot("JPEG", {{"ts", "1.0"}}));
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_EQ(tls.requests().size(), 2u);
  // Whole, the same answer is an acceptance.
  tls.script("POST", "/api/v1/activities", Reply::json(201, R"({"ok": true})"), 1);
  EXPECT_TRUE(c.post_activities({span("t", 1, 2)}));
}

// A proxy reached over TLS, its certificate from another company authority than the
// server's: the two variables together make both trusted.
TEST_F(ProxyTest, HttpsThroughAProxySpeakingTls) {
  FakeServer tls(true), proxy_identity(true);
  FakeProxy proxy(FakeProxy::Mode::Tunnel, proxy_identity.cert_path(), proxy_identity.key_path());
  set("https_proxy", proxy.url());
  set("SSL_CERT_FILE", tls.ca_path());
  ServerClient c(tls.url(), TOKEN, 5.0);
  EXPECT_FALSE(c.post_activities({span("t", 1, 2)})) << "the proxy's authority is not trusted yet";
  EXPECT_TRUE(proxy.requests().empty());
  set("CURL_CA_BUNDLE", proxy_identity.ca_path());
  Outcome o = call_everything(c);
  EXPECT_TRUE(o.ping && o.get_private && o.set_private && o.activities && o.shot);
  EXPECT_EQ(o.login.value("api_token", ""), TOKEN) << o.login.dump();
  EXPECT_EQ(tls.requests().size(), 6u);
  EXPECT_EQ(proxy.requests().size(), 6u);
}

// Whatever a proxy answers or does instead of tunnelling, no operation takes it for the
// server's answer: nothing counts as uploaded, nothing reaches the server, and every call
// gives up within about one time-out.
TEST_F(ProxyTest, AProxysAnswersNeverCountAsTheServers) {
  using Mode = FakeProxy::Mode;
  struct Case {
    std::string name;
    std::function<std::string()> start;  // starts the proxy, gives its address
    bool https = true;
  };
  std::unique_ptr<testutil::TinyProxy> tinyproxy;
  std::unique_ptr<FakeProxy> own;
  auto stand_in = [&](Mode m) {
    return [&, m] {
      own = std::make_unique<FakeProxy>(m);
      return own->url();
    };
  };
  auto tiny = [&](testutil::TinyProxy::Options opt) {
    return [&, opt] {
      tinyproxy = std::make_unique<testutil::TinyProxy>(opt);
      return tinyproxy->url();
    };
  };
  const Case cases[] = {
      {"stand-in: 407", stand_in(Mode::Auth)},
      {"stand-in: 403 to CONNECT", stand_in(Mode::Forbid)},
      {"stand-in: reset", stand_in(Mode::Reset)},
      {"stand-in: 200 to CONNECT, then a reset", stand_in(Mode::EstablishedReset)},
      {"stand-in: 200 to CONNECT, then silence", stand_in(Mode::EstablishedSilent)},
      {"stand-in: no answer", stand_in(Mode::Silent)},
      {"tinyproxy: credentials required (407)", tiny({.basic_auth = true})},
      {"tinyproxy: CONNECT only to port 443 (403)", tiny({.connect_443_only = true})},
      {"tinyproxy: credentials required, plain HTTP", tiny({.basic_auth = true}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.https);
    ::unsetenv("SSL_CERT_FILE");
    if (c.https) set("SSL_CERT_FILE", server.ca_path());
    set(c.https ? "https_proxy" : "http_proxy", c.start());

    ServerClient client(server.url(), TOKEN, 1.0);
    Outcome o = call_everything(client);
    EXPECT_FALSE(o.ping || o.get_private || o.set_private);
    EXPECT_FALSE(o.activities) << "an upload the server never saw counted as accepted";
    EXPECT_FALSE(o.shot) << "an upload the server never saw counted as accepted";
    EXPECT_FALSE(o.login.contains("api_token")) << o.login.dump();
    EXPECT_FALSE(o.login.value("error", std::string()).empty()) << o.login.dump();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_LT(o.longest, 2.5) << "each call is bounded by its one-second time-out";
    ::unsetenv("https_proxy");
    ::unsetenv("http_proxy");
    own.reset();
    tinyproxy.reset();
  }
}

// Hosts that no_proxy names are reached directly, as curl decides it; the rest go through the
// proxy (here one that refuses everything).
TEST_F(ProxyTest, NoProxyIsHonouredAsCurlHonoursIt) {
  FakeServer tls(true);
  FakeProxy refusing(FakeProxy::Mode::Forbid);
  set("https_proxy", refusing.url());
  set("SSL_CERT_FILE", tls.ca_path());
  struct Case {
    const char* var;
    const char* value;
    bool direct;
  };
  const Case cases[] = {
      {"no_proxy", "127.0.0.1", true},          {"NO_PROXY", "127.0.0.1", true},
      {"no_proxy", "example.com,127.0.0.1", true}, {"no_proxy", "*", true},
      {"no_proxy", "127.0.0.0/8", true},        {"no_proxy", "example.com", false},
      {"no_proxy", "", false},
  };
  size_t through_proxy = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    set(c.var, c.value);
    ServerClient client(tls.url(), TOKEN, 5.0);
    EXPECT_EQ(client.post_activities({span("t", 1, 2)}), c.direct);
    if (!c.direct) ++through_proxy;
    EXPECT_EQ(refusing.requests().size(), through_proxy);
    ::unsetenv(c.var);
  }
}

// The authorities named by SSL_CERT_FILE and CURL_CA_BUNDLE are trusted together; without
// them, or with a file that cannot be read, the server's certificate is refused: verification
// is never turned off.
TEST_F(ProxyTest, CertificateAuthoritiesFromTheEnvironment) {
  FakeServer a(true), b(true);
  testutil::TempDir dir;
  auto reaches = [](FakeServer& s) { return ServerClient(s.url(), TOKEN, 5.0).ping().has_value(); };

  EXPECT_FALSE(reaches(a));
  EXPECT_FALSE(reaches(b));

  set("SSL_CERT_FILE", a.ca_path());
  set("CURL_CA_BUNDLE", b.ca_path());
  EXPECT_TRUE(reaches(a));
  EXPECT_TRUE(reaches(b));

  ::unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(reaches(a));
  EXPECT_TRUE(reaches(b));

  // A file that holds no certificate adds nothing and takes nothing away.
  set("SSL_CERT_FILE", a.ca_path());
  testutil::write_file(dir / "garbage.pem", "not a certificate\n");
  for (std::string bad : {(dir / "missing.pem").string(), (dir / "garbage.pem").string(), dir.str()}) {
    SCOPED_TRACE(bad);
    set("CURL_CA_BUNDLE", bad);
    EXPECT_FALSE(reaches(b));
    EXPECT_TRUE(reaches(a));
  }
}
