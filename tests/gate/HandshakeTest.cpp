// What a client's first bytes make of it at the gate: SOCKS5, SOCKS4/4a and HTTP proxy requests, read strictly.
#include <gtest/gtest.h>

#include "engine/loops/ProxyPool.h"
#include "gate/Handshake.h"
#include "tests/support/NamedCase.h"

namespace {

using Is = Handshake::Step::Is;
using Kind = ClientRequest::Kind;

struct HandshakeCase : NamedCase {
    std::string bytes;
    Is is;
    std::string reply = "";  // what the client is answered so far, from its start
    Kind kind = Kind::Connect;
    std::string to = "";  // host:port
    bool credentials = false;
    std::string left = "";  // what stays the client's to send on
};

class HandshakeTable : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTable, ReadsTheClient) {
    const HandshakeCase& c = GetParam();
    Handshake h(std::make_shared<const Access>(c.credentials ? std::vector<std::string>{"kiriha:secret"}
                                                             : std::vector<std::string>{}));
    std::string in = c.bytes;
    const Handshake::Step step = h.feed(in);
    EXPECT_EQ(step.is, c.is) << step.why;
    EXPECT_TRUE(step.reply.starts_with(c.reply)) << ::testing::PrintToString(step.reply);
    if (c.is == Is::Ready) {
        EXPECT_EQ(step.request.kind, c.kind);
        EXPECT_EQ(step.request.to.shown(), c.to);
        EXPECT_EQ(in, c.left);
    }
}

const std::string kSocks5 = std::string("\x05\x01\x00", 3);
std::string socks5To(const std::string& host, int port) {
    return std::string("\x05\x01\x00\x03", 4) + char(host.size()) + host + char(port >> 8) + char(port & 0xff);
}

INSTANTIATE_TEST_SUITE_P(
    All, HandshakeTable,
    ::testing::Values(
        HandshakeCase{{"Socks5ToAName"},
                      kSocks5 + socks5To("example.org", 443) + "hello",
                      Is::Ready,
                      std::string("\x05\x00", 2),
                      Kind::Socks5,
                      "example.org:443",
                      false,
                      "hello"},
        HandshakeCase{{"Socks5ToAnIpv6Address"},
                      kSocks5 + std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + "\x01\xbb",
                      Is::Ready,
                      std::string("\x05\x00", 2),
                      Kind::Socks5,
                      "[::1]:443"},
        HandshakeCase{{"Socks5WithCredentials"},
                      std::string("\x05\x01\x02\x01\x06kiriha\x06secret", 18) + socks5To("example.org", 80),
                      Is::Ready,
                      std::string("\x05\x02\x01\x00", 4),
                      Kind::Socks5,
                      "example.org:80",
                      true},
        HandshakeCase{{"Socks5WithWrongCredentials"},
                      std::string("\x05\x01\x02\x01\x06kiriha\x05wrong", 17),
                      Is::Refused,
                      std::string("\x05\x02\x01\x01", 4),
                      Kind::Socks5,
                      "",
                      true},
        HandshakeCase{{"Socks5WithoutCredentialsWhereTheyAreWanted"},
                      kSocks5,
                      Is::Refused,
                      std::string("\x05\xff", 2),
                      Kind::Socks5,
                      "",
                      true},
        // A length that promises more than came: the rest is waited for, within the head's time.
        HandshakeCase{{"Socks5ThatPromisesMoreMethods"}, std::string("\x05\xff\x00", 3), Is::More},
        HandshakeCase{{"Socks5ToAnEmptyName"},
                      kSocks5 + std::string("\x05\x01\x00\x03\x00\x01\xbb", 7),
                      Is::Refused,
                      std::string("\x05\x00\x05\x01", 4)},
        HandshakeCase{{"Socks5ToPortZero"},
                      kSocks5 + socks5To("example.org", 0),
                      Is::Refused,
                      std::string("\x05\x00\x05\x02", 4)},
        HandshakeCase{{"Socks5Bind"},
                      kSocks5 + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
                      Is::Refused,
                      std::string("\x05\x00\x05\x07", 4)},
        HandshakeCase{{"Socks5AddressOfAnUnknownType"},
                      kSocks5 + std::string("\x05\x01\x00\x09", 4),
                      Is::Refused,
                      std::string("\x05\x00\x05\x08", 4)},
        HandshakeCase{{"Socks4"},
                      std::string("\x04\x01\x00\x50\x7f\x00\x00\x01me\x00", 11),
                      Is::Ready,
                      "",
                      Kind::Socks4,
                      "127.0.0.1:80"},
        HandshakeCase{{"Socks4a"},
                      std::string("\x04\x01\x01\xbb\x00\x00\x00\x01\x00", 9) + "example.org" + std::string(1, '\0'),
                      Is::Ready,
                      "",
                      Kind::Socks4,
                      "example.org:443"},
        HandshakeCase{{"Socks4WhereCredentialsAreWanted"},
                      std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9),
                      Is::Refused,
                      std::string("\x00\x5b", 2),
                      Kind::Socks4,
                      "",
                      true},
        HandshakeCase{{"Connect"},
                      "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n\x16\x03",
                      Is::Ready,
                      "",
                      Kind::Connect,
                      "example.org:443",
                      false,
                      "\x16\x03"},
        HandshakeCase{{"ConnectToAnIpv6Address"},
                      "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n",
                      Is::Ready,
                      "",
                      Kind::Connect,
                      "[::1]:8443"},
        HandshakeCase{{"ConnectToPortZero"}, "CONNECT example.org:0 HTTP/1.1\r\n\r\n", Is::Refused, "HTTP/1.1 400 "},
        HandshakeCase{
            {"ConnectToAMalformedHost"}, "CONNECT exa$mple.org:80 HTTP/1.1\r\n\r\n", Is::Refused, "HTTP/1.1 400 "},
        HandshakeCase{{"ConnectWithoutAPort"}, "CONNECT example.org HTTP/1.1\r\n\r\n", Is::Refused, "HTTP/1.1 400 "},
        HandshakeCase{{"APlainRequest"},
                      "GET http://example.org/a?b HTTP/1.1\r\nHost: other\r\nProxy-Connection: keep-alive\r\n\r\n",
                      Is::Ready,
                      "",
                      Kind::Plain,
                      "example.org:80"},
        HandshakeCase{{"APlainRequestWithItsBody"},
                      "POST http://example.org:8080/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET",
                      Is::Ready,
                      "",
                      Kind::Plain,
                      "example.org:8080",
                      false,
                      "GET"},
        HandshakeCase{
            {"ABodyStillToCome"}, "POST http://example.org/ HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", Is::More},
        HandshakeCase{{"AChunkedBodyWhole"},
                      "POST http://example.org/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                      Is::Ready,
                      "",
                      Kind::Plain,
                      "example.org:80"},
        HandshakeCase{
            {"HttpsInAbsoluteForm"}, "GET https://example.org/ HTTP/1.1\r\n\r\n", Is::Refused, "HTTP/1.1 400 "},
        HandshakeCase{{"OriginForm"}, "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n", Is::Refused, "HTTP/1.1 400 "},
        // Whatever two hops could frame differently.
        HandshakeCase{{"ContentLengthBesideTransferEncoding"},
                      "POST http://e.org/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"TwoContentLengths"},
                      "POST http://e.org/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"AListOfContentLengthsThatDisagree"},
                      "POST http://e.org/ HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"ARepeatedContentLength"},
                      "POST http://e.org/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
                      Is::Ready,
                      "",
                      Kind::Plain,
                      "e.org:80"},
        HandshakeCase{{"ATransferEncodingNotEndingInChunked"},
                      "POST http://e.org/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"ObsoleteLineFolding"},
                      "GET http://e.org/ HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{
            {"ASpaceBeforeTheColon"}, "GET http://e.org/ HTTP/1.1\r\nHost : e\r\n\r\n", Is::Refused, "HTTP/1.1 400 "},
        HandshakeCase{{"ABareLineFeed"}, "GET http://e.org/ HTTP/1.1\nHost: e\r\n\r\n", Is::Refused, "HTTP/1.1 400 "},
        HandshakeCase{{"AHeadOverTheLimit"},
                      "GET http://e.org/ HTTP/1.1\r\nX: " + std::string(kMaxRequest, 'x'),
                      Is::Refused,
                      "HTTP/1.1 431 "},
        HandshakeCase{
            {"AChunkedBodyOverTheLimit"},
            "POST http://e.org/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" + std::string(0x20000, 'x'),
            Is::Refused,
            "HTTP/1.1 413 "},
        HandshakeCase{{"WrongCredentials"},
                      "CONNECT e.org:443 HTTP/1.1\r\nProxy-Authorization: Basic a2lyaWhhOndyb25n\r\n\r\n",
                      Is::Refused,
                      "HTTP/1.1 407 ",
                      Kind::Connect,
                      "",
                      true},
        HandshakeCase{{"TheCredentials"},
                      "CONNECT e.org:443 HTTP/1.1\r\nProxy-Authorization: Basic a2lyaWhhOnNlY3JldA==\r\n\r\n",
                      Is::Ready,
                      "",
                      Kind::Connect,
                      "e.org:443",
                      true},
        HandshakeCase{{"NoProxyClient"}, "\x16\x03\x01\x02\x00", Is::Refused},
        HandshakeCase{{"NothingYet"}, "", Is::More}),
    caseName);

// A plain request goes on without what names the client's proxy hop, closed after its answer: in absolute form to an
// HTTP proxy (with its credentials), in origin form through a tunnel.
TEST(PlainRequest, GoesOnWithoutTheHopsHeaders) {
    Handshake h(std::make_shared<const Access>());
    std::string in =
        "GET http://example.org/a?b HTTP/1.1\r\nHost: other\r\nProxy-Connection: keep-alive\r\nConnection: x-secret"
        "\r\nX-Secret: 1\r\nProxy-Authorization: Basic eDp5\r\nAccept: */*\r\n\r\n";
    const ClientRequest r = h.feed(in).request;
    EXPECT_EQ(r.forwarded(true, "u:p"),
              "GET http://example.org/a?b HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\nProxy-Authorization: Basic "
              "dTpw\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.forwarded(false, "u:p"),
              "GET /a?b HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

// The pool: each state a proxy goes through, and each way of choosing.
TEST(Pool, EachInTurnAndTheFastestMostly) {
    ProxyPool pool({ProxyPool::Rotation::Each, {}, 3});
    const auto ids = pool.update({"a:1", "b:1", "c:1", "a:1"});
    ASSERT_EQ(ids.size(), 3u);  // a line listed twice is one proxy
    const auto now = ProxyPool::Clock::now();
    EXPECT_FALSE(pool.choose("10.0.0.1", "h", {}, now));  // none checked yet
    Verdict works{ProbeOutcome::Working, Reason::Marker};
    for (const auto id : ids) pool.checked(id, works, "socks5://x:1", now);
    std::map<std::uint64_t, int> picks;
    for (int i = 0; i < 30; ++i) ++picks[pool.choose("10.0.0.1", "h", {}, now)->id];
    EXPECT_EQ(picks, (std::map<std::uint64_t, int>{{ids[0], 10}, {ids[1], 10}, {ids[2], 10}}));
    EXPECT_EQ(pool.choose("10.0.0.1", "h", {ids[0], ids[1]}, now)->id, ids[2]);  // those tried are left out
    EXPECT_EQ(pool.choose("10.0.0.1", "h", {}, now)->proxy, "socks5://x:1");     // the form that worked
    // Failures in a row rest it until a check passes; one that worked between resets the count.
    pool.failed(ids[0]), pool.failed(ids[0]), pool.served(ids[0], std::chrono::milliseconds(1)), pool.failed(ids[0]);
    EXPECT_EQ(pool.counts().working, 3u);
    pool.failed(ids[0]), pool.failed(ids[0]);
    EXPECT_EQ(pool.counts().resting, 1u);
    for (int i = 0; i < 10; ++i) EXPECT_NE(pool.choose("10.0.0.1", "h", {}, now)->id, ids[0]);
    pool.checked(ids[0], works, "a:1", now);
    EXPECT_EQ(pool.counts().working, 3u);
    pool.checked(ids[1], Verdict{ProbeOutcome::Dead, Reason::Refused}, "b:1", now);
    EXPECT_EQ(pool.counts().dead, 1u);
    pool.update({"a:1"});  // b and c gone from the lists
    EXPECT_EQ(pool.counts().all(), 1u);

    ProxyPool fastest({ProxyPool::Rotation::Fastest, {}, 3});
    const auto two = fastest.update({"fast:1", "slow:1"});
    for (const auto id : two) fastest.checked(id, works, "x", now);
    fastest.served(two[0], std::chrono::milliseconds(5));
    fastest.served(two[1], std::chrono::milliseconds(300));
    int fast = 0;
    for (int i = 0; i < 1000; ++i) fast += fastest.choose("10.0.0.1", "h", {}, now)->id == two[0];
    EXPECT_GT(fast, 950);
}

TEST(Pool, StickyKeepsAClientOnItsProxyPerHost) {
    ProxyPool pool({ProxyPool::Rotation::Each, std::chrono::minutes(1), 3});
    const auto ids = pool.update({"a:1", "b:1", "c:1"});
    const auto now = ProxyPool::Clock::now();
    for (const auto id : ids) pool.checked(id, Verdict{ProbeOutcome::Working, Reason::Marker}, "x", now);
    const auto first = pool.choose("10.0.0.1", "site", {}, now)->id;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(pool.choose("10.0.0.1", "site", {}, now)->id, first);
    EXPECT_NE(pool.choose("10.0.0.2", "site", {}, now)->id, first);                            // another client
    EXPECT_NE(pool.choose("10.0.0.1", "site", {}, now + std::chrono::minutes(2))->id, first);  // it lapsed
    pool.checked(first, Verdict{ProbeOutcome::Dead, Reason::Refused}, "x", now);
    EXPECT_NE(pool.choose("10.0.0.1", "site", {}, now)->id, first);  // dead: another, kept from now on
}

}  // namespace
