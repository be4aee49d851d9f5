// What a client's first bytes make of it at the gate: SOCKS5, SOCKS4/4a and HTTP proxy requests, read strictly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <tuple>

#include "engine/loops/ProxyPool.h"
#include "gate/Handshake.h"
#include "tests/support/NamedCase.h"
#include "tests/support/StructuredFields.h"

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
    Abilities can = {};
    std::string country = "";  // the first its user name asks for
};

class HandshakeTable : public ::testing::TestWithParam<HandshakeCase> {};

// Each case sent whole, and sent a byte at a time (the head's end and a chunked body's are then read on from where
// the last look stopped): the same end either way.
TEST_P(HandshakeTable, ReadsTheClient) {
    const HandshakeCase& c = GetParam();
    const auto access = std::make_shared<const Access>(c.credentials ? std::vector<std::string>{"kiriha:secret"}
                                                                     : std::vector<std::string>{});
    Handshake h(access, c.can);
    std::string in = c.bytes;
    const Handshake::Step step = h.feed(in);
    Handshake byByte(access, c.can);
    std::string trickled, replies;
    Handshake::Step last;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        trickled += c.bytes[i];
        last = byByte.feed(trickled);
        replies += last.reply;
        if (last.is != Is::More) {
            trickled += c.bytes.substr(i + 1);
            break;
        }
    }
    using Seen = std::tuple<const Handshake::Step*, std::string, const std::string*>;
    for (const auto& [got, said, rest] : {Seen(&step, step.reply, &in), Seen(&last, replies, &trickled)}) {
        EXPECT_EQ(got->is, c.is) << got->why;
        EXPECT_TRUE(said.starts_with(c.reply)) << ::testing::PrintToString(said);
        if (c.is == Is::Refused && said.starts_with("HTTP/")) {
            EXPECT_EQ(sf::proxyStatusProblem(said), "") << said;
        }
        if (c.is == Is::Ready) {
            EXPECT_EQ(got->request.want.countries.empty() ? "" : got->request.want.countries.front(), c.country);
            EXPECT_EQ(got->request.kind, c.kind);
            EXPECT_EQ(got->request.to.shown(), c.to);
            EXPECT_EQ(got->request.body, step.request.body);
            EXPECT_EQ(*rest, c.left);
        }
    }
}

const std::string kSocks5 = std::string("\x05\x01\x00", 3);
std::string socks5To(const std::string& host, int port) {
    return std::string("\x05\x01\x00\x03", 4) + char(host.size()) + host + char(port >> 8) + char(port & 0xff);
}

std::string socks5With(const std::string& user, const std::string& password) {
    return std::string("\x05\x02\x00\x02\x01", 5) + char(user.size()) + user + char(password.size()) + password;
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
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"ContentLengthNamedInConnection"},
                      "POST http://e.org/ HTTP/1.1\r\nContent-Length: 3\r\nConnection: Content-Length\r\n\r\n"
                      "GET",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"TransferEncodingNamedInConnection"},
                      "POST http://e.org/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close, "
                      "transfer-encoding\r\n\r\n0\r\n\r\n",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"TwoTransferEncodings"},
                      "POST http://e.org/ HTTP/1.1\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n0\r\n\r\n",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"ALengthThatWrapsAround"},
                      "POST http://e.org/ HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nabc",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"ABareLineFeedInAChunkExtension"},
                      "POST http://e.org/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x\ny\r\nabc\r\n0\r\n\r\n",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"AControlByteInATrailer"},
                      "POST http://e.org/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: a\x01\r\n\r\n",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"ATrailerThatIsNoField"},
                      "POST http://e.org/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nGET / HTTP/1.1\r\n\r\n",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"AMalformedChunkSize"},
                      "POST http://e.org/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"AControlByteInTheTarget"},
                      std::string("GET http://e.org/a\x01b HTTP/1.1\r\n\r\n"),
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"AControlByteInAHeaderValue"},
                      std::string("GET http://e.org/ HTTP/1.1\r\nX: a\x7f\r\n\r\n"),
                      Is::Refused,
                      "HTTP/1.1 400 "},
        HandshakeCase{{"AMethodInLowerCase"}, "get http://e.org/ HTTP/1.1\r\n\r\n", Is::Refused, "HTTP/1.1 400 "},
        HandshakeCase{{"AnEmptyLineFirst"}, "\r\nGET http://e.org/ HTTP/1.1\r\n\r\n", Is::Refused, "HTTP/1.1 400 "},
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
        // What the user name asks goes with the request, for HTTP and SOCKS5 clients alike, with credentials wanted
        // or not; what the gate cannot choose by is refused.
        HandshakeCase{{"ACountryInTheUserName"},
                      "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Basic " +
                          basicCredentials("kiriha-country-jp:secret") + "\r\n\r\n",
                      Is::Ready,
                      "",
                      Kind::Connect,
                      "h:443",
                      true,
                      "",
                      {true, true},
                      "JP"},
        HandshakeCase{
            {"ACountryWithoutCredentialsWanted"},
            "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Basic " + basicCredentials("x-Country-us,jp:") + "\r\n\r\n",
            Is::Ready,
            "",
            Kind::Connect,
            "h:443",
            false,
            "",
            {true, false},
            "US"},
        HandshakeCase{
            {"ACountryWithNoDatabase"},
            "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Basic " + basicCredentials("x-country-jp:") + "\r\n\r\n",
            Is::Refused,
            "HTTP/1.1 407 "},
        HandshakeCase{{"AParameterWithTheWrongPassword"},
                      "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Basic " +
                          basicCredentials("kiriha-country-jp:nope") + "\r\n\r\n",
                      Is::Refused,
                      "HTTP/1.1 407 ",
                      Kind::Connect,
                      "",
                      true,
                      "",
                      {true, true}},
        HandshakeCase{
            {"AHyphenatedNameGivenWhole"},
            "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Basic " + basicCredentials("kiriha:secret") + "\r\n\r\n",
            Is::Ready,
            "",
            Kind::Connect,
            "h:443",
            true},
        HandshakeCase{{"Socks5AnUnknownKey"},
                      socks5With("kiriha-country-jp-x", "secret") + socks5To("h", 443),
                      Is::Refused,
                      std::string("\x05\x02\x01\x01", 4),
                      Kind::Socks5,
                      "",
                      true,
                      "",
                      {true, true}},
        HandshakeCase{{"Socks5ASessionWithoutItsId"},
                      socks5With("x-session-", "") + socks5To("h", 443),
                      Is::Refused,
                      std::string("\x05\x02\x01\x01", 4),
                      Kind::Socks5,
                      "",
                      false,
                      "",
                      {true, true}},
        HandshakeCase{{"Socks5TheUserNameTaken"},
                      socks5With("kiriha-country-jp", "secret") + socks5To("h", 443),
                      Is::Ready,
                      std::string("\x05\x02\x01\x00", 4),
                      Kind::Socks5,
                      "h:443",
                      true,
                      "",
                      {true, true},
                      "JP"},
        HandshakeCase{{"NothingYet"}, "", Is::More}),
    caseName);

// User names as the rotating gateways' clients write them: every key, in any order and case, and each way of getting
// one wrong. A refusal names what was wrong; nothing is ever silently ignored.
struct UserNameCase : NamedCase {
    std::string user;
    std::string error = "";  // in the refusal; empty: taken
    std::vector<std::string> countries = {};
    std::string least = "";
    std::string session = "";
    int minutes = 10;
    bool strict = false;
    Abilities can = {true, true};
};
class UserNames : public ::testing::TestWithParam<UserNameCase> {};

TEST_P(UserNames, AreReadWhole) {
    const UserNameCase& c = GetParam();
    const UserName u = parseUserName(c.user, c.can);
    if (!c.error.empty()) {
        EXPECT_NE(u.error.find(c.error), std::string::npos) << u.error;
        return;
    }
    ASSERT_EQ(u.error, "");
    EXPECT_EQ(u.want.countries, c.countries);
    EXPECT_EQ(u.want.least ? std::string(anonymityName(*u.want.least)) : "", c.least);
    EXPECT_EQ(u.want.session, c.session);
    EXPECT_EQ(u.want.sessionTime, std::chrono::minutes(c.minutes));
    EXPECT_EQ(u.want.strict, c.strict);
}

INSTANTIATE_TEST_SUITE_P(
    All, UserNames,
    ::testing::Values(
        UserNameCase{{"ANameAlone"}, "kiriha"}, UserNameCase{{"ACountry"}, "u-country-jp", "", {"JP"}},
        UserNameCase{{"Countries"}, "u-country-jp,US,jp", "", {"JP", "US"}},
        UserNameCase{{"EliteOnly"}, "u-anonymity-elite", "", {}, "elite"},
        UserNameCase{{"AnonymousAtLeast"}, "u-ANONYMITY-Anonymous", "", {}, "anonymous"},
        UserNameCase{{"ASession"}, "u-session-s1", "", {}, "", "u-s1"},
        UserNameCase{{"EveryKeyInAnotherOrder"},
                     "u-strict-SessTime-30-session-Ab_9-anonymity-elite-Country-de",
                     "",
                     {"DE"},
                     "elite",
                     "u-Ab_9",
                     30,
                     true},
        UserNameCase{{"ADayAtMost"}, "u-session-x-sesstime-1440", "", {}, "", "u-x", 1440},
        UserNameCase{{"AnIdOf64"}, "u-session-" + std::string(64, 'a'), "", {}, "", "u-" + std::string(64, 'a')},
        UserNameCase{{"AnIdOf65"}, "u-session-" + std::string(65, 'a'), "session 'aaaa"},
        UserNameCase{{"AnIdWithADot"}, "u-session-a.b", "session 'a.b'"},
        UserNameCase{{"NoName"}, "-country-jp", "no NAME"},
        UserNameCase{{"AnUnknownKey"}, "u-city-tokyo", "unknown key 'city'"},
        UserNameCase{{"AKeyWithoutItsValue"}, "u-country", "country without a value"},
        UserNameCase{{"AThreeLetterCountry"}, "u-country-jpn", "country 'jpn'"},
        UserNameCase{{"AnEmptyCountry"}, "u-country-jp,", "country 'jp,'"},
        UserNameCase{{"ACountryTwice"}, "u-country-jp-country-us", "country given twice"},
        UserNameCase{{"TransparentIsNoAsk"}, "u-anonymity-transparent", "elite or anonymous"},
        UserNameCase{{"ZeroMinutes"}, "u-session-x-sesstime-0", "from 1 to 1440"},
        UserNameCase{{"MoreThanADay"}, "u-session-x-sesstime-1441", "from 1 to 1440"},
        UserNameCase{{"MinutesNotANumber"}, "u-session-x-sesstime-10m", "sesstime '10m'"},
        UserNameCase{{"StrictWithoutASession"}, "u-strict", "strict without a session"},
        UserNameCase{{"TimeWithoutASession"}, "u-sesstime-5", "sesstime without a session"},
        UserNameCase{
            {"ACountryWithNoDatabase"}, "u-country-jp", "no country database", {}, "", "", 10, false, {false, true}},
        UserNameCase{{"AnAnonymityWithNoJudge"}, "u-anonymity-elite", "no judge", {}, "", "", 10, false, {true, false}},
        UserNameCase{{"ControlsAreNotShown"}, std::string("u-\x1b[31m"), "unknown key '?[31m'"}),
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

// A session's life on a clock of the test's own: kept, renewed, moved, lost when strict, ended when idle or when its
// time is up, and made room for; and a site's word that it refuses a proxy, kept until its time.
TEST(Pool, SessionsAndRests) {
    using namespace std::chrono_literals;
    using Miss = ProxyPool::Miss;
    ProxyPool::Settings settings{ProxyPool::Rotation::Each, {}, 1};
    settings.sessionIdle = 60s;
    settings.maxSessions = 2;
    ProxyPool pool(settings);
    const auto ids = pool.update({"a:1", "b:1", "c:1"});
    auto now = ProxyPool::Clock::now();
    Verdict jp{ProbeOutcome::Working, Reason::Marker};
    jp.country = "JP";
    for (const auto id : ids) pool.checked(id, jp, "x", now);
    ProxyPool::Want s1;
    s1.session = "u-s1";
    const auto connect = [&](const ProxyPool::Want& w, const std::string& host = "site") {
        return pool.choose("10.0.0.1", host, {}, now, w);
    };
    const ProxyPool::Choice first = connect(s1);
    ASSERT_TRUE(first.pick && first.inSession && !first.moved);
    const auto kept = first.pick->id;
    for (int i = 0; i < 10; ++i, now += 50s) {  // renewed by each connection, idle less than a minute between
        pool.leave("u-s1", now);
        now += 50s;
        EXPECT_EQ(connect(s1).pick->id, kept);
    }
    // A connection held open keeps it past the idle time, within its own.
    now += 5min;
    EXPECT_EQ(pool.sessionProxy("u-s1", now)->first, kept);
    pool.leave("u-s1", now);
    EXPECT_TRUE(pool.sessionProxy("u-s1", now + 59s));
    EXPECT_FALSE(pool.sessionProxy("u-s1", now + 61s));  // idle for its minute: ended
    now += 61s;

    // Its proxy fails: the next connection moves it, and it stays there.
    ProxyPool::Choice c = connect(s1);
    const auto before = c.pick->id;
    pool.leave("u-s1", now);
    pool.failed(before);  // one failure rests it here
    c = connect(s1);
    ASSERT_TRUE(c.pick && c.moved);
    EXPECT_NE(c.pick->id, before);
    pool.leave("u-s1", now);
    EXPECT_EQ(connect(s1).pick->id, c.pick->id);
    pool.leave("u-s1", now);
    pool.checked(before, jp, "x", now);

    // Strict: lost with its proxy, and refused until the session ends, the proxy's rest over or not.
    ProxyPool::Want s2 = s1;
    s2.session = "u-s2";
    s2.strict = true;
    s2.sessionTime = 2min;
    const auto strictOne = connect(s2).pick->id;
    pool.leave("u-s2", now);
    ASSERT_TRUE(pool.rest(strictOne, "site", now + 10s));
    EXPECT_EQ(connect(s2).miss, Miss::SessionLost);
    pool.leave("u-s2", now);
    now += 20s;
    EXPECT_EQ(connect(s2).miss, Miss::SessionLost);
    pool.leave("u-s2", now);
    EXPECT_EQ(pool.choose("10.0.0.1", "site", {strictOne}, now, s1).miss, Miss::None);  // a failover of another
    now += 2min;
    EXPECT_TRUE(connect(s2).pick);  // its time was up: a new one
    pool.leave("u-s2", now);

    // At most two: a third ends the one idle longest; when each has a connection open, it is served without one.
    ProxyPool::Want s3 = s1;
    s3.session = "u-s3";
    now += 1s;
    ASSERT_TRUE(connect(s3).inSession);
    EXPECT_FALSE(pool.sessionProxy("u-s1", now));
    EXPECT_TRUE(pool.sessionProxy("u-s2", now));
    ASSERT_TRUE(connect(s2).inSession);  // both open now
    ProxyPool::Want s4 = s1;
    s4.session = "u-s4";
    c = connect(s4);
    EXPECT_TRUE(c.pick && !c.inSession);
    EXPECT_EQ(pool.sessions(), 2u);

    // Nothing that matches, and nothing at all.
    ProxyPool::Want fr;
    fr.countries = {"FR"};
    EXPECT_EQ(connect(fr).miss, Miss::NoMatch);
    ProxyPool::Want elite;
    elite.least = Anonymity::Elite;
    EXPECT_EQ(connect(elite).miss, Miss::NoMatch);  // no judge said
    // A site's rest: never given for it, given elsewhere, and given again once it is over.
    for (const auto id : ids) pool.rest(id, "rested", now + 30s);
    EXPECT_EQ(connect({}, "rested").miss, Miss::NoMatch);
    EXPECT_TRUE(connect({}, "elsewhere").pick);
    now += 31s;
    EXPECT_TRUE(connect({}, "rested").pick);
    for (const auto id : ids) pool.checked(id, Verdict{ProbeOutcome::Dead, Reason::Refused}, "x", now);
    EXPECT_EQ(connect({}).miss, Miss::NoProxy);
}

// The pool's promise under seeded random events (lists edited, checks passing, failing and stopped, tunnels made
// and failed, under every rotation, sticky or not): a connection is given a proxy that is listed, working and not
// yet tried for it, and is refused only when there is none; the counts are what the events make them.
TEST(Pool, KeepsItsPromiseUnderRandomEvents) {
    using State = ProxyPool::State;
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 random(seed);
        const auto roll = [&](int n) { return int(random() % unsigned(n)); };
        const auto rotation = ProxyPool::Rotation(roll(3));
        const int maxErrors = 1 + roll(3);
        ProxyPool pool({rotation, roll(2) ? std::chrono::seconds(30) : ProxyPool::Clock::duration{}, maxErrors});
        struct Model {
            State state = State::Checking;
            int inRow = 0;
            std::optional<std::string> country;  // as its last passed check found it
            std::optional<Anonymity> anonymity;
        };
        std::map<std::string, Model> model, gone;
        std::map<std::uint64_t, std::string> textOf;
        auto now = ProxyPool::Clock::now();
        const auto listedIds = [&] {
            std::vector<std::uint64_t> ids;
            for (const auto& [id, text] : pool.all()) ids.push_back(id), textOf[id] = text;
            return ids;
        };
        for (int step = 0; step < 300; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step));
            now += std::chrono::seconds(roll(20));
            const std::vector<std::uint64_t> ids = listedIds();
            const std::uint64_t some = ids.empty() ? 999999 : ids[std::size_t(roll(int(ids.size())))];
            switch (roll(step < 3 ? 1 : 6)) {
                case 0: {  // the lists edited: a few of eight texts, some twice
                    std::vector<std::string> listed;
                    for (int i = 0; i < 8; ++i)
                        if (roll(3)) listed.push_back("10.0.0." + std::to_string(i) + ":1080");
                    if (!listed.empty() && roll(2)) listed.push_back(listed.front());
                    pool.update(listed);
                    // Those that leave keep their history, should they come back.
                    std::map<std::string, Model> kept;
                    for (const auto& text : listed)
                        kept[text] = model.contains(text) ? model[text] : gone.contains(text) ? gone[text] : Model{};
                    for (auto& [text, m] : model)
                        if (!kept.contains(text)) gone[text] = m;
                    model = kept;
                    break;
                }
                case 1: {  // a check ends
                    const auto outcome = std::array{ProbeOutcome::Working, ProbeOutcome::Dead,
                                                    ProbeOutcome::Aborted}[std::size_t(roll(3))];
                    Verdict v{outcome, Reason::Marker};
                    if (roll(3)) v.country = roll(2) ? "JP" : "US";
                    if (roll(3)) v.sighting = Sighting{"192.0.2.9", Anonymity(roll(3)), {}};
                    pool.checked(some, v, "x", now);
                    if (!textOf.contains(some) || !model.contains(textOf[some]) || outcome == ProbeOutcome::Aborted)
                        break;
                    Model& m = model[textOf[some]];
                    m.state = outcome == ProbeOutcome::Working ? State::Working : State::Dead;
                    if (outcome == ProbeOutcome::Working) {
                        m.inRow = 0;
                        m.country = v.country;
                        m.anonymity = v.sighting ? std::optional(v.sighting->anonymity) : std::nullopt;
                    }
                    break;
                }
                case 2:  // a tunnel made
                    pool.served(some, std::chrono::milliseconds(1 + roll(300)));
                    if (textOf.contains(some) && model.contains(textOf[some])) model[textOf[some]].inRow = 0;
                    break;
                case 3:  // a tunnel not made
                    pool.failed(some);
                    if (textOf.contains(some) && model.contains(textOf[some])) {
                        Model& m = model[textOf[some]];
                        if (++m.inRow >= maxErrors && m.state == State::Working) m.state = State::Resting;
                    }
                    break;
                default: {  // a client connects, some proxies already tried for it, maybe asking for a way out
                    std::vector<std::uint64_t> tried;
                    for (const auto id : ids)
                        if (!roll(3)) tried.push_back(id);
                    const std::string client = "192.0.2." + std::to_string(roll(3));
                    ProxyPool::Want want;
                    if (!roll(3))
                        want.countries =
                            roll(2) ? std::vector<std::string>{"JP"} : std::vector<std::string>{"US", "JP"};
                    if (!roll(3)) want.least = roll(2) ? Anonymity::Elite : Anonymity::Anonymous;
                    const auto fits = [&](const Model& m) {
                        return (want.countries.empty() ||
                                (m.country && std::count(want.countries.begin(), want.countries.end(), *m.country))) &&
                               (!want.least || (m.anonymity && hidesAtLeast(*m.anonymity, *want.least)));
                    };
                    const auto pick = pool.choose(client, "site" + std::to_string(roll(2)), tried, now, want).pick;
                    const bool any = std::any_of(ids.begin(), ids.end(), [&](std::uint64_t id) {
                        return model[textOf[id]].state == State::Working && fits(model[textOf[id]]) &&
                               std::find(tried.begin(), tried.end(), id) == tried.end();
                    });
                    ASSERT_EQ(pick.has_value(), any);
                    if (pick) {
                        ASSERT_TRUE(textOf.contains(pick->id) && model.contains(textOf[pick->id]));
                        EXPECT_EQ(model[textOf[pick->id]].state, State::Working);
                        EXPECT_TRUE(fits(model[textOf[pick->id]]));
                        EXPECT_EQ(std::find(tried.begin(), tried.end(), pick->id), tried.end());
                    }
                }
            }
            ProxyPool::Counts want;
            for (const auto& [text, m] : model)
                ++(m.state == State::Checking  ? want.checking
                   : m.state == State::Working ? want.working
                   : m.state == State::Resting ? want.resting
                                               : want.dead);
            const ProxyPool::Counts got = pool.counts();
            ASSERT_EQ(std::tie(got.checking, got.working, got.resting, got.dead),
                      std::tie(want.checking, want.working, want.resting, want.dead));
        }
    }
}

}  // namespace
