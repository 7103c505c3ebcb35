/*
 * Checks the DNS client in layers: building an A query for a name, checking a reply against that
 * query and taking its address, reading names bounded in length and compression jumps, and full
 * exchanges over UDP with a fake server on a loopback address. Query builds the query each parse
 * test compares against. Parse hands both datagrams to the parser so the identifier and question
 * can be matched. Parse tests preset out and expect it untouched unless the result is RESULT_OK.
 */
#include "utils/u_dns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/utils/fake_dns.h"
#include "utils/u_result.h"

using fakedns::Builder;
using fakedns::Bytes;
using fakedns::Reply;

namespace {

const char kName[] = "www.example.com";
constexpr uint16_t kId = 0x1234;
// The address a test expects; kOther is a decoy that must never be returned.
const Bytes kAddr = {93, 184, 216, 34};
const Bytes kOther = {6, 6, 6, 6};

// Builds into a buffer of the largest query size, then trims it to the length written.
Bytes Query(const char* name = kName, uint16_t id = kId) {
  Bytes q(U_DNS_MAX_QUERY);
  size_t n = 0;
  EXPECT_EQ(u_dns_build_query(name, id, q.data(), q.size(), &n), RESULT_OK) << name;
  q.resize(n);
  return q;
}

struct ParseCase {
  const char* what;
  Bytes datagram;
  int result;
  Bytes addr;  // expected when result is RESULT_OK
};

int Parse(const Bytes& datagram, const Bytes& query, uint8_t out[4]) {
  return u_dns_parse_answer(datagram.data(), datagram.size(), query.data(), query.size(), out);
}

}  // namespace

// After the 12-byte header, which starts with the identifier 0xBEEF, the name is written as
// length-prefixed labels: 7 then example, 3 then com, ending in a zero byte. The question's type
// and class follow.
TEST(DnsQuery, BuildsTheStandardQuery) {
  Bytes q = Query("example.com", 0xBEEF);
  const Bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0,   1, 0,   0,   0,   0, 0, 0, 7, 'e', 'x',
                          'a',  'm',  'p',  'l',  'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  EXPECT_EQ(q, expected);
  EXPECT_EQ(Query("example.com.", 0xBEEF), expected) << "one trailing dot is dropped";
}

// A label may hold at most 63 characters and the dotted name at most 253, which is 255 octets in
// label form. Three labels of 63 take 64 octets each and one of 61 takes 62, plus the closing
// zero: 192 + 62 + 1.
TEST(DnsQuery, RejectsNamesThatAreNotDnsNames) {
  const std::string label63(63, 'a');
  // 253 characters give the longest label form (255 octets).
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(longest.size(), 253u);
  struct Case {
    std::string name;
    int result;
  } cases[] = {
      {"a", RESULT_OK},
      {label63 + ".com", RESULT_OK},
      {longest, RESULT_OK},
      {longest + "b", RESULT_DATA_ERROR},
      {std::string(64, 'a') + ".com", RESULT_DATA_ERROR},
      {"", RESULT_DATA_ERROR},
      {".", RESULT_DATA_ERROR},
      {"a..b", RESULT_DATA_ERROR},
      {".a", RESULT_DATA_ERROR},
      {"a.b..", RESULT_DATA_ERROR},
  };
  for (const Case& c : cases) {
    uint8_t out[U_DNS_MAX_QUERY];
    // Preset to show that a failure resets the length to 0.
    size_t n = 99;
    EXPECT_EQ(u_dns_build_query(c.name.c_str(), 1, out, sizeof(out), &n), c.result) << c.name;
    if (c.result != RESULT_OK) {
      EXPECT_EQ(n, 0u) << c.name;
    }
  }
  size_t n = 0;
  EXPECT_EQ(u_dns_build_query(nullptr, 1, nullptr, 0, &n), RESULT_DATA_ERROR);
  uint8_t small[20];
  EXPECT_EQ(u_dns_build_query(kName, 1, small, sizeof(small), &n), RESULT_LENGHT_ERROR);
  EXPECT_EQ(n, 0u);
}

// A reply counts only if its identifier, flags, answer code and single echoed question all fit the
// query; the question's name is compared without regard to letter case. Every rejected reply
// leaves out as preset.
TEST(DnsAnswer, AcceptsOnlyTheAnswerToTheQuestionAsked) {
  const Bytes q = Query();
  const Bytes question = fakedns::QuestionOf(q);
  // One question and one answer, with the given identifier and flags; offset 12, right after the
  // header, is where the question's name begins.
  auto answer = [&](uint16_t id, uint16_t flags) {
    return Builder().header(id, flags, 1, 1).raw(question).a_at(12, kAddr).b;
  };
  std::vector<ParseCase> cases = {
      {"plain", fakedns::AnswerTo(q, {kAddr}), RESULT_OK, kAddr},
      {"last A of the answer section wins", fakedns::AnswerTo(q, {kOther, kAddr}), RESULT_OK,
       kAddr},
      {"question echoed in other letter case",
       Builder().header(kId, 0x8180, 1, 1).question("WWW.Example.COM").a_at(12, kAddr).b, RESULT_OK,
       kAddr},
      {"no answer record", fakedns::AnswerTo(q, {}), RESULT_NO_DATA, {}},
      {"other identifier", answer(kId + 1, 0x8180), RESULT_DATA_ERROR, {}},
      {"not a response", answer(kId, 0x0180), RESULT_DATA_ERROR, {}},
      {"other opcode", answer(kId, 0x8980), RESULT_DATA_ERROR, {}},
      {"truncated (TC)", answer(kId, 0x8380), RESULT_DATA_ERROR, {}},
      {"name error", answer(kId, 0x8183), RESULT_DATA_ERROR, {}},
      {"server failure", answer(kId, 0x8182), RESULT_DATA_ERROR, {}},
      {"other question",
       Builder().header(kId, 0x8180, 1, 1).question("www.example.org").a_at(12, kAddr).b,
       RESULT_DATA_ERROR,
       {}},
      {"other type asked",
       Builder().header(kId, 0x8180, 1, 1).question(kName, 28).a_at(12, kAddr).b,
       RESULT_DATA_ERROR,
       {}},
      {"no question", Builder().header(kId, 0x8180, 0, 0).b, RESULT_DATA_ERROR, {}},
      {"two questions",
       Builder().header(kId, 0x8180, 2, 0).raw(question).raw(question).b,
       RESULT_DATA_ERROR,
       {}},
      {"empty", {}, RESULT_DATA_ERROR, {}},
      {"header cut short", Bytes(q.begin(), q.begin() + 11), RESULT_DATA_ERROR, {}},
      {"question cut short",
       Builder().header(kId, 0x8180, 1, 0).raw(Bytes(question.begin(), question.end() - 1)).b,
       RESULT_DATA_ERROR,
       {}},
  };
  for (const ParseCase& c : cases) {
    uint8_t out[4] = {1, 1, 1, 1};
    EXPECT_EQ(Parse(c.datagram, q, out), c.result) << c.what;
    if (c.result == RESULT_OK) {
      EXPECT_EQ(Bytes(out, out + 4), c.addr) << c.what;
    } else {
      EXPECT_EQ(Bytes(out, out + 4), Bytes({1, 1, 1, 1})) << c.what << ": out untouched";
    }
  }
}

// Every count, length and compression pointer in the reply is checked against the datagram, and
// the whole reply is walked, so a broken record after a good answer still fails. An A record of
// another class, or one in the authority section, is simply not an answer.
TEST(DnsAnswer, ReadsRecordsOnlyWithinTheDatagram) {
  const Bytes q = Query();
  const Bytes question = fakedns::QuestionOf(q);
  auto head = [&](uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    return Builder().header(kId, 0x8180, 1, an, ns, ar).raw(question);
  };
  const uint16_t end = uint16_t(12 + question.size());  // first byte after the question
  // In the first case the CNAME's target is cdn followed by a pointer to 16, where example.com
  // starts inside the question name (12 plus the 4 bytes of the www label). The A record's owner,
  // end + 12, is that target, past the CNAME's 2-byte owner pointer and its 10 fixed bytes. A
  // pointer must point before itself: one pointing to itself, forward or past the end is an error.
  std::vector<ParseCase> cases = {
      {"CNAME then A, compressed",
       head(2)
           .pointer(12)
           .rr(5, 1, Builder().name("cdn", true).pointer(16).b)
           .a_at(uint16_t(end + 12), kAddr)
           .b,
       RESULT_OK, kAddr},
      {"only a CNAME",
       head(1).pointer(12).rr(5, 1, Builder().name("cdn.example.net").b).b,
       RESULT_NO_DATA,
       {}},
      {"A of another class is skipped",
       head(1).pointer(12).rr(1, 3, {1, 2, 3, 4, 5}).b,
       RESULT_NO_DATA,
       {}},
      {"A in the authority section is not an answer",
       head(0, 1).pointer(12).rr(1, 1, kAddr).b,
       RESULT_NO_DATA,
       {}},
      {"EDNS record in the additional section",
       head(1, 0, 1).a_at(12, kAddr).u8(0).rr(41, 4096, {}).b, RESULT_OK, kAddr},
      {"A of 5 bytes", head(1).pointer(12).rr(1, 1, {1, 2, 3, 4, 5}).b, RESULT_DATA_ERROR, {}},
      {"A of 3 bytes", head(1).pointer(12).rr(1, 1, {1, 2, 3}).b, RESULT_DATA_ERROR, {}},
      {"RDLENGTH past the end",
       [&] {
         // Drops the last byte of the A record's data, so its length field reaches one byte past
         // the datagram.
         Bytes b = head(1).a_at(12, kAddr).b;
         b.resize(b.size() - 1);
         return b;
       }(),
       RESULT_DATA_ERROR,
       {}},
      {"record header cut short", head(1).pointer(12).u16(1).u16(1).b, RESULT_DATA_ERROR, {}},
      {"more answers counted than present", head(0xFFFF).a_at(12, kAddr).b, RESULT_DATA_ERROR, {}},
      {"good answer, broken authority record",
       head(1, 1).a_at(12, kAddr).pointer(12).u16(2).b,
       RESULT_DATA_ERROR,
       {}},
      {"pointer to itself", head(1).pointer(end).rr(1, 1, kAddr).b, RESULT_DATA_ERROR, {}},
      {"pointer forward",
       head(1).pointer(uint16_t(end + 2)).rr(1, 1, kAddr).b,
       RESULT_DATA_ERROR,
       {}},
      {"pointer past the end", head(1).pointer(0x3FFF).rr(1, 1, kAddr).b, RESULT_DATA_ERROR, {}},
      {"pointer cut in half", head(1).u8(0xC0).b, RESULT_DATA_ERROR, {}},
      {"pointer pair forming a loop",
       head(2).pointer(uint16_t(end + 16)).rr(1, 1, kAddr).pointer(end).rr(1, 1, kAddr).b,
       RESULT_DATA_ERROR,
       {}},
      {"label type 01", head(1).u8(0x41).u8('a').u8(0).rr(1, 1, kAddr).b, RESULT_DATA_ERROR, {}},
      {"label type 10", head(1).u8(0x81).u8('a').u8(0).rr(1, 1, kAddr).b, RESULT_DATA_ERROR, {}},
      {"label past the end", head(1).u8(10).u8('a').b, RESULT_DATA_ERROR, {}},
  };
  for (const ParseCase& c : cases) {
    uint8_t out[4] = {};
    EXPECT_EQ(Parse(c.datagram, q, out), c.result) << c.what;
    if (c.result == RESULT_OK) {
      EXPECT_EQ(Bytes(out, out + 4), c.addr) << c.what;
    }
  }
}

// An A record counts only for the name asked or a name its CNAME chain leads
// to; a forged A for another name in a well-formed answer is ignored.
TEST(DnsAnswer, AddressesOnlyForTheNameAskedOrItsAliases) {
  // A records are matched to the name asked or to a name on its CNAME chain. The chain may appear
  // in any order and is followed for at most eight steps, and letter case of owner names is
  // ignored.
  const Bytes q = Query();
  const Bytes question = fakedns::QuestionOf(q);
  auto head = [&](uint16_t an) { return Builder().header(kId, 0x8180, 1, an).raw(question); };
  // Appends an alias record of type 5 from one name to another.
  auto cname = [](Builder& m, const std::string& from, const std::string& to) -> Builder& {
    return m.name(from).rr(5, 1, Builder().name(to).b);
  };
  // Appends an address record of type 1, class 1, for the given owner.
  auto a = [](Builder& m, const std::string& owner, const Bytes& addr) -> Builder& {
    return m.name(owner).rr(1, 1, addr);
  };
  std::vector<ParseCase> cases;
  {
    Builder m = head(1);
    cases.push_back({"A for another name", a(m, "evil.example.net", kOther).b, RESULT_NO_DATA, {}});
  }
  {
    Builder m = head(2);
    a(m, kName, kAddr);
    cases.push_back({"forged A for another name after the real one",
                     a(m, "evil.example.net", kOther).b, RESULT_OK, kAddr});
  }
  {
    Builder m = head(2);
    a(m, "evil.example.net", kOther);
    cases.push_back({"forged A for another name before the real one",
                     a(m, "WWW.EXAMPLE.COM", kAddr).b, RESULT_OK, kAddr});
  }
  {
    Builder m = head(3);
    cname(m, kName, "a.cdn.net");
    cname(m, "a.cdn.net", "b.cdn.net");
    cases.push_back({"two aliases", a(m, "b.cdn.net", kAddr).b, RESULT_OK, kAddr});
  }
  {
    Builder m = head(3);
    a(m, "b.cdn.net", kAddr);
    cname(m, "a.cdn.net", "b.cdn.net");
    cases.push_back({"chain in reverse order", cname(m, kName, "a.cdn.net").b, RESULT_OK, kAddr});
  }
  {
    Builder m = head(2);
    cname(m, "other.example.com", "cdn.net");
    cases.push_back({"alias of another name", a(m, "cdn.net", kOther).b, RESULT_NO_DATA, {}});
  }
  {
    // a.cdn.net leads back to the asked name, so the chain never reaches evil.example.net.
    Builder m = head(3);
    cname(m, kName, "a.cdn.net");
    cname(m, "a.cdn.net", kName);
    cases.push_back({"alias loop", a(m, "evil.example.net", kOther).b, RESULT_NO_DATA, {}});
  }
  {
    // Nine steps: one more than is followed.
    Builder m = head(10);
    std::string from = kName;
    for (int i = 1; i <= 9; i++) {
      std::string to = "n" + std::to_string(i) + ".cdn.net";
      cname(m, from, to);
      from = to;
    }
    cases.push_back({"chain longer than eight steps", a(m, from, kOther).b, RESULT_NO_DATA, {}});
  }
  for (const ParseCase& c : cases) {
    uint8_t out[4] = {1, 1, 1, 1};
    EXPECT_EQ(Parse(c.datagram, q, out), c.result) << c.what;
    // On any result but RESULT_OK, out must keep its preset bytes.
    EXPECT_EQ(Bytes(out, out + 4), c.result == RESULT_OK ? c.addr : Bytes({1, 1, 1, 1})) << c.what;
  }
}

TEST(DnsAnswer, NamesAreBoundedInLengthAndJumps) {
  // A chain of pointers, each to the one before it, ending at a root name.
  auto chain = [](int pointers, size_t* start) {
    Builder m;
    m.header(0, 0, 0, 0).u8(0);
    // The root name is the zero at offset 12, and pointer i sits at 13 + 2(i-1); the first points
    // at 12 and each later one at the pointer before it. With 3 pointers they sit at 13, 15 and
    // 17, start is 17, and reading takes three jumps.
    for (int i = 0; i < pointers; i++) m.pointer(uint16_t(i == 0 ? 12 : 13 + 2 * (i - 1)));
    *start = m.b.size() - 2;
    return m.b;
  };
  uint8_t name[U_DNS_MAX_NAME];
  size_t nameLength = 0, next = 0, start = 0;
  Bytes ok = chain(U_DNS_MAX_JUMPS, &start);
  EXPECT_EQ(u_dns_read_name(ok.data(), ok.size(), start, name, &nameLength, &next), RESULT_OK);
  // The root name is one octet; next is the byte after the first pointer read, not after the jump
  // target.
  EXPECT_EQ(nameLength, 1u);
  EXPECT_EQ(next, start + 2);
  Bytes tooMany = chain(U_DNS_MAX_JUMPS + 1, &start);
  EXPECT_EQ(u_dns_read_name(tooMany.data(), tooMany.size(), start, name, &nameLength, &next),
            RESULT_DATA_ERROR);
  // On failure both outputs are zeroed.
  EXPECT_EQ(nameLength, 0u);
  EXPECT_EQ(next, 0u);

  const std::string l63(63, 'x');
  struct Case {
    std::string dotted;
    int result;
  } cases[] = {
      {l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y'), RESULT_OK},  // 255 octets
      {l63 + "." + l63 + "." + l63 + "." + std::string(62, 'y'), RESULT_DATA_ERROR},
      {l63 + "." + l63 + "." + l63 + "." + l63, RESULT_DATA_ERROR},
  };
  // In octets, 3 × 64 + 62 + 1 = 255 passes; with 62 y's the name is 256 octets, and four labels
  // of 63 make 257.
  for (const Case& c : cases) {
    Bytes m = Builder().name(c.dotted).b;
    EXPECT_EQ(u_dns_read_name(m.data(), m.size(), 0, name, &nameLength, &next), c.result)
        << c.dotted.size();
  }
  // The same limit holds when the name is put together through pointers.
  Bytes split = Builder().name(l63 + "." + l63).name(l63 + "." + l63, true).pointer(0).b;
  size_t second = 2 * 64 + 1;
  EXPECT_EQ(u_dns_read_name(split.data(), split.size(), second, name, &nameLength, &next),
            RESULT_DATA_ERROR);
}

// ---- Exchanges with a fake server on 127.0.0.x:53 -------------------------------

namespace {

// handler gives the datagrams the fake server sends back for each query it receives.
struct ExchangeCase {
  const char* what;
  fakedns::Handler handler;
  int result;
  Bytes addr;
};

// An index past the end leaves the copy as it was.
Bytes Corrupt(Bytes b, size_t at, uint8_t value) {
  if (at < b.size()) b[at] = value;
  return b;
}

}  // namespace

// u_dns_query sends one query and takes a datagram only if it comes from the server's address and
// port and passes the answer checks; anything else is dropped while it keeps waiting. A valid
// answer without an A gives RESULT_NO_DATA, and no acceptable datagram gives RESULT_NO_ANSWER.
// Each case sees exactly one query, so nothing is resent.
TEST(DnsExchange, TakesOnlyTheServersAnswerToItsQuery) {
  using R = Reply;
  const Bytes good = {10, 1, 2, 3};
  std::vector<ExchangeCase> cases = {
      {"normal", fakedns::Server::Answering(good), RESULT_OK, good},
      {"compressed CNAME chain",
       [&](const Bytes& q) {
         // The query is the header plus the question, so its size is where the answer section
         // starts. q[12] is the first label's length, so 13 + q[12] points at the second label,
         // which makes the target edge.test for host.test.
         uint16_t end = uint16_t(q.size());
         Bytes a = Builder()
                       .header(fakedns::IdOf(q), 0x8180, 1, 2)
                       .raw(fakedns::QuestionOf(q))
                       .pointer(12)  // CNAME to edge.<the asked name without its first label>
                       .rr(5, 1, Builder().name("edge", true).pointer(uint16_t(13 + q[12])).b)
                       .a_at(uint16_t(end + 12), good)
                       .b;
         return std::vector<R>{{a}};
       },
       RESULT_OK, good},
      {"wrong identifier first",
       [&](const Bytes& q) {
         Bytes spoof = fakedns::AnswerTo(q, {kOther});
         // Changes the low byte of the identifier.
         spoof[1] ^= 0x55;
         return std::vector<R>{{spoof}, {fakedns::AnswerTo(q, {good})}};
       },
       RESULT_OK, good},
      {"empty, looping and truncated datagrams first",
       [&](const Bytes& q) {
         Bytes loop = Builder()
                          .header(fakedns::IdOf(q), 0x8180, 1, 1)
                          .raw(fakedns::QuestionOf(q))
                          .pointer(uint16_t(q.size()))
                          .rr(1, 1, kOther)
                          .b;
         return std::vector<R>{{Bytes()},
                               {loop},
                               {fakedns::AnswerTo(q, {kOther}, 0x8380)},
                               {fakedns::AnswerTo(q, {good})}};
       },
       RESULT_OK, good},
      {"wrong sources first",
       [&](const Bytes& q) {
         return std::vector<R>{{fakedns::AnswerTo(q, {kOther}), R::other_port},
                               {fakedns::AnswerTo(q, {kOther}), R::other_address},
                               {fakedns::AnswerTo(q, {good})}};
       },
       RESULT_OK, good},
      {"answer without an address",
       [&](const Bytes& q) { return std::vector<R>{{fakedns::AnswerTo(q, {})}}; },
       RESULT_NO_DATA,
       {}},
      {"only wrong sources",
       [&](const Bytes& q) {
         return std::vector<R>{{fakedns::AnswerTo(q, {kOther}), R::other_port},
                               {fakedns::AnswerTo(q, {kOther}), R::other_address}};
       },
       RESULT_NO_ANSWER,
       {}},
      {"only truncated",
       [&](const Bytes& q) { return std::vector<R>{{fakedns::AnswerTo(q, {kOther}, 0x8380)}}; },
       RESULT_NO_ANSWER,
       {}},
      {"only a name error",
       [&](const Bytes& q) { return std::vector<R>{{fakedns::AnswerTo(q, {}, 0x8183)}}; },
       RESULT_NO_ANSWER,
       {}},
      {"only a damaged answer",
       [&](const Bytes& q) {
         // Overwrites one byte inside the answer record that follows the echoed question.
         return std::vector<R>{{Corrupt(fakedns::AnswerTo(q, {kOther}), q.size() + 11, 9)}};
       },
       RESULT_NO_ANSWER,
       {}},
      {"silent", fakedns::Server::Silent(), RESULT_NO_ANSWER, {}},
  };
  for (const ExchangeCase& c : cases) {
    fakedns::Server server("127.0.0.2", c.handler, true);
    uint8_t out[4] = {7, 7, 7, 7};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(u_dns_query("127.0.0.2", "host.test", out), c.result) << c.what;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    Bytes got(out, out + 4);
    // On any failure, out stays as preset.
    EXPECT_EQ(got, c.result == RESULT_OK ? c.addr : Bytes({7, 7, 7, 7})) << c.what;
    EXPECT_EQ(server.queries(), 1) << c.what;
    EXPECT_LT(ms, 5000) << c.what << ": the wait is bounded";
  }
}

// A flood of datagrams that are dropped (wrong identifier) does not use up
// the wait: the real answer that follows them is still taken.
TEST(DnsExchange, FloodOfDroppedDatagramsCostsNothing) {
  const Bytes good = {10, 9, 8, 7};
  fakedns::Server server("127.0.0.5", [&](const Bytes& q) {
    Bytes spoof = fakedns::AnswerTo(q, {kOther});
    spoof[1] ^= 0x55;
    // 1500 datagrams in about 75 ms, 20 per millisecond (none lost to a full
    // receive queue), then the answer 10 ms later.
    std::vector<Reply> replies;
    // Every twentieth datagram adds a 1 ms gap, so 1500 / 20 gives 75 ms in all.
    for (int i = 1; i <= 1500; i++)
      replies.push_back(Reply{spoof, Reply::server, i % 20 == 0 ? 1 : 0, 0});
    replies.push_back(Reply{fakedns::AnswerTo(q, {good}), Reply::server, 0, 10});
    return replies;
  });
  uint8_t out[4] = {};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(u_dns_query("127.0.0.5", "flood.test", out), RESULT_OK);
  EXPECT_EQ(Bytes(out, out + 4), good);
  // Dropped datagrams must not stretch the exchange past 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
}

TEST(DnsExchange, QueriesCarryRandomIdentifiers) {
  fakedns::Server server("127.0.0.3", fakedns::Server::Answering({1, 2, 3, 4}));
  std::vector<uint16_t> ids;
  for (int i = 0; i < 8; i++) {
    uint8_t out[4];
    ASSERT_EQ(u_dns_query("127.0.0.3", "id.test", out), RESULT_OK);
  }
  for (const Bytes& q : server.received()) ids.push_back(fakedns::IdOf(q));
  ASSERT_EQ(ids.size(), 8u);
  std::sort(ids.begin(), ids.end());
  // std::unique moves the distinct values to the front, and its distance from begin counts them;
  // at least 6 of the 8 identifiers must differ.
  EXPECT_GE(std::unique(ids.begin(), ids.end()) - ids.begin(), 6) << "identifiers repeat";
}

TEST(DnsExchange, ClosedPortAndBadArgumentsEndAtOnce) {
  uint8_t out[4] = {9, 9, 9, 9};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(u_dns_query("127.0.0.4", "nobody.test", out), RESULT_NO_ANSWER);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(u_dns_query("127.0.0.300", "x.test", out), RESULT_DATA_ERROR);
  EXPECT_EQ(u_dns_query(nullptr, "x.test", out), RESULT_DATA_ERROR);
  EXPECT_EQ(u_dns_query("127.0.0.4", "a..b", out), RESULT_DATA_ERROR);
  EXPECT_EQ(u_dns_query("127.0.0.4", nullptr, out), RESULT_DATA_ERROR);
  EXPECT_EQ(Bytes(out, out + 4), Bytes({9, 9, 9, 9}));
}
