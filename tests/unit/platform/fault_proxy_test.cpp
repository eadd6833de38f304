// The fault proxy that the end-to-end fault table stands on: each fault
// does what it says, and only to the requests its rule picks.
#include "support/fault_proxy.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_http_server.h"

namespace {

// One row of the fault table. Where no complete answer is expected the status is 0 and is not
// looked at.
struct ProxyCase {
  const char* name;
  const char* method;
  Fault fault;
  bool answered;          // a complete answer arrived
  int status;             // its status
  bool reachesUpstream;   // the request got past the proxy
};

class FaultProxyTest : public ::testing::TestWithParam<ProxyCase> {
 protected:
  FaultProxyTest() {
    upstream.answer("GET", "/data", ScriptedAnswer::text(200, std::string(100'000, 'd'), "text/plain"));
    upstream.answer("PUT", "/data", ScriptedAnswer::text(201, "", std::nullopt));
    // One second is what ends the stalled cases: the client gives up with an error instead of
    // waiting for the proxy. The write limit does the same for an upload that nobody reads.
    client.set_read_timeout(1, 0);
    client.set_write_timeout(1, 0);
  }

  httplib::Result send(const std::string& method, const std::string& target) {
    // The upload is large so that it is still on its way when the proxy stops reading; a small
    // body could vanish into the socket buffers and look as if it had been sent.
    return method == "GET" ? client.Get(target) : client.Put(target, std::string(4'000'000, 'u'), "text/plain");
  }

  FakeHttpServer upstream;
  // The order of these members matters: the proxy needs the upstream's address and the client
  // needs the proxy's port. They are destroyed in reverse, so the client goes first.
  FaultProxy proxy{upstream.baseUrl().toStdString()};
  httplib::Client client{"127.0.0.1", proxy.port()};
};

TEST_P(FaultProxyTest, AppliesItsFaultToThePickedRequest) {
  const ProxyCase& c = GetParam();
  int hookRuns = 0;
  // Skips no request and applies once. The path is a prefix, so "/da" picks "/data?sig=x".
  proxy.add(FaultRule{c.method, "/da", c.fault, 0, 1, [&hookRuns] { ++hookRuns; }});

  const httplib::Result result = send(c.method, "/data?sig=x");
  // Called only after the client has its result, so a stalled request stays stalled for as long as
  // the client is willing to wait.
  proxy.release();
  // The result holds no response when the request failed, so this must stop the test before the
  // status is read.
  ASSERT_EQ(static_cast<bool>(result), c.answered) << httplib::to_string(result.error());
  if (c.answered) {
    EXPECT_EQ(result->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(result->body.size(), 100'000u);
    }
  }
  EXPECT_EQ(upstream.requests().size(), c.reachesUpstream ? 1u : 0u);
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(proxy.faultsApplied(), 1);

  // The rule is spent: the next request goes through untouched.
  const httplib::Result next = send(c.method, "/data");
  ASSERT_TRUE(next) << httplib::to_string(next.error());
  EXPECT_EQ(next->status, std::string(c.method) == "GET" ? 200 : 201);
}

// stallMidBody appears twice because it depends on the method. For a GET the upstream has answered
// and the answer stalls on its way back; for a PUT the upload stalls, so the upstream records no
// request.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultProxyTest,
    ::testing::Values(ProxyCase{"PassThrough", "GET", Fault::passThrough(), true, 200, true},
                      ProxyCase{"Answer503", "GET", Fault::answer(503), true, 503, false},
                      ProxyCase{"Answer401ToAPut", "PUT", Fault::answer(401), true, 401, false},
                      ProxyCase{"CutBodyShort", "GET", Fault::cutBodyShort(), false, 0, true},
                      ProxyCase{"ResetConnection", "GET", Fault::resetConnection(), false, 0, false},
                      ProxyCase{"StallBeforeAnswer", "GET", Fault::stallBeforeAnswer(), false, 0, false},
                      ProxyCase{"StallMidAnswerBody", "GET", Fault::stallMidBody(), false, 0, true},
                      ProxyCase{"StallMidRequestBody", "PUT", Fault::stallMidBody(), false, 0, false}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

TEST(FaultProxyRules, SkipTimesMethodAndPathPickTheRequests) {
  FakeHttpServer upstream;
  upstream.answer("GET", "/a/x", ScriptedAnswer::text(200, "a", "text/plain"));
  upstream.answer("GET", "/b", ScriptedAnswer::text(200, "b", "text/plain"));
  upstream.answer("POST", "/a/x", ScriptedAnswer::text(200, "p", "text/plain"));
  // The path after the address has no effect on forwarding: requests still arrive upstream as /a/x
  // and /b.
  FaultProxy proxy(upstream.baseUrl().toStdString() + "/ignored/path");
  // Lets one match pass and then applies twice. Of the GETs below, the first /a/x is skipped, /b
  // does not match, the next two for /a/x get 500, and the last finds the rule used up. The POST
  // differs in its method.
  proxy.add(FaultRule{"GET", "/a/", Fault::answer(500), 1, 2, {}});
  httplib::Client client("127.0.0.1", proxy.port());

  std::vector<int> statuses;
  for (const char* path : {"/a/x", "/b", "/a/x?q=1", "/a/x", "/a/x"}) statuses.push_back(client.Get(path)->status);
  statuses.push_back(client.Post("/a/x", "", "text/plain")->status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 500, 500, 200, 200}));
  EXPECT_EQ(proxy.faultsApplied(), 2);
  // Refused requests are listed as well, and the query is left out: "/a/x?q=1" appears as "/a/x".
  EXPECT_EQ(proxy.requests(), (std::vector<std::string>{"GET /a/x", "GET /b", "GET /a/x", "GET /a/x", "GET /a/x",
                                                         "POST /a/x"}));
  // Six requests were sent and two were answered by the proxy itself.
  EXPECT_EQ(upstream.requests().size(), 4u) << "refused requests never reach upstream";
}

// A rule with a range prefix picks only requests for that part of a body;
// the whole-body fault takes the Range away, the longer one adds bytes.
TEST(FaultProxyRules, RangeFaultsPickOnlyTheirPart) {
  FakeHttpServer upstream;
  upstream.answer("GET", "/blob", ScriptedAnswer::text(200, "0123456789", "application/octet-stream"));
  FaultProxy proxy(upstream.baseUrl().toStdString());
  // The range text is a prefix as well, so "bytes=5-" picks "bytes=5-9". The request for 7-9 does
  // not match it and goes on to the second rule, while 0-4 matches neither.
  proxy.add(FaultRule{"GET", "/blob", Fault::dropRange(), 0, -1, {}, "bytes=5-"});
  proxy.add(FaultRule{"GET", "/blob", Fault::longerBody(), 0, -1, {}, "bytes=7-"});
  httplib::Client client("127.0.0.1", proxy.port());

  const httplib::Result untouched = client.Get("/blob", httplib::Headers{{"Range", "bytes=0-4"}});
  const httplib::Result dropped = client.Get("/blob", httplib::Headers{{"Range", "bytes=5-9"}});
  const httplib::Result longer = client.Get("/blob", httplib::Headers{{"Range", "bytes=7-9"}});
  ASSERT_TRUE(untouched && dropped && longer);
  EXPECT_EQ(proxy.faultsApplied(), 2);
  const std::vector<RecordedRequest> seen = upstream.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Range"), std::optional<std::string>("bytes=0-4"));
  EXPECT_EQ(seen[1].header("Range"), std::nullopt);
  EXPECT_EQ(seen[2].header("Range"), std::optional<std::string>("bytes=7-9"));
  // The upstream sends all ten bytes although the Range reached it, and the proxy adds 100 more.
  // Content-Length has to say 110, or the client would not read the added bytes as part of the
  // body.
  EXPECT_EQ(longer->body, "0123456789" + std::string(100, 'x'));
  EXPECT_EQ(longer->get_header_value("Content-Length"), "110");
}

TEST(FaultProxyRules, AQueryPartPicksOnlyRequestsWhoseQueryHoldsIt) {
  FakeHttpServer upstream;
  upstream.answer("PUT", "/c/b", ScriptedAnswer::text(201, "", std::nullopt));
  FaultProxy proxy(upstream.baseUrl().toStdString());
  // The trailing "&" keeps "comp=blocklist" from matching. Of the three requests that do match,
  // the first is skipped and the others get 403, because -1 sets no limit on how often the rule
  // applies. Requests that do not match do not use up the skip.
  proxy.add(FaultRule{"PUT", "/c/", Fault::answer(403), 1, -1, {}, {}, "comp=block&"});
  httplib::Client client("127.0.0.1", proxy.port());

  std::vector<int> statuses;
  for (const char* target : {"/c/b?sig=x&comp=block&blockid=QQ", "/c/b?sig=x", "/c/b?sig=x&comp=block&blockid=Qg",
                             "/c/b?sig=x&comp=blocklist", "/c/b?comp=block&blockid=Qw"}) {
    statuses.push_back(client.Put(target, "x", "text/plain")->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{201, 201, 403, 201, 403}));
  EXPECT_EQ(proxy.faultsApplied(), 2);
}

}  // namespace
