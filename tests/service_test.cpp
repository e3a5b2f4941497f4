// The service over real sockets: the real binary on a temporary home, spoken to with curl.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/http/test_support.h"
#include "tests/support/process.h"

namespace {

using platform::http::testutil::RawClient;
using testsupport::Curl;
using testsupport::Exit;
using testsupport::Filter;
using testsupport::FreePort;
using testsupport::TempDir;

const char* kSchema = R"({
  "Tables": [
    {"Name": "Sites", "Filename": "sites.csv", "ColumnDefinitions": "SiteID Text, Partner Text, Servers Integer"}
  ],
  "NumberColumns": ["server"]
})";

const char* kSites = "SiteID,Partner,Servers\nA1,Acme,5\nB2,Beta,7\n";

// A home with one table and one plain listener on a free port.
struct Home {
  TempDir dir;
  int port = FreePort();
  explicit Home(const std::string& contextPath = "/", const std::string& extra = "",
                const std::string& readTimeout = "30s") {
    dir.Write("config/filter.json", R"({"Server": {"ContextPath": ")" + contextPath +
                                        R"(", "Connectors": [{"Type": "http", "BindHost": "127.0.0.1", "Port": )" +
                                        std::to_string(port) + R"(, "ReadTimeout": ")" + readTimeout + R"("}]})" + extra +
                                        R"(, "DataDir": "data"})");
    dir.Write("config/schema.json", kSchema);
    dir.Write("data/sites.csv", kSites);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

std::string tableResponse(const std::string& columns, const std::string& rows) {
  return "[\n  {\n    \"type\": \"table\",\n    \"columns\": [\n" + columns + "\n ],\n    \"rows\": [\n\t" + rows +
         "\n\t ]\n  }\n]\n";
}

std::string query(const Home& h, const std::string& target) {
  return Curl({"-X", "POST", h.url("/filter/query"), "-d", R"({"targets": [{"target": ")" + target + R"("}]})"}).out;
}

TEST(Service, AnswersTheDatasourceRoutes) {
  Home h;
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Successfully loaded 2 records from file data/sites.csv")) << f.process().Out();
  ASSERT_TRUE(f.WaitFor("Created Listener http://127.0.0.1:" + std::to_string(h.port)));
  ASSERT_TRUE(testsupport::Listening(h.port));

  Exit test = Curl({"-i", h.url("/filter")});
  EXPECT_NE(test.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << test.out;
  EXPECT_NE(test.out.find("Content-Length: 0\r\n"), std::string::npos) << test.out;

  EXPECT_EQ(query(h, "select SiteID, Servers from Sites order by SiteID"),
            tableResponse(R"({ "text": "SiteID","type":"text" },{ "text": "Servers","type":"number"  })",
                          R"(["A1",5],["B2",7])"));
  Exit search = Curl({"-X", "POST", h.url("/filter/search"), "-d",
                      R"({"target": "!select Partner, SiteID from Sites where Partner in /(Acme|Beta)/"})"});
  EXPECT_EQ(search.out, R"([{ "text" :"Acme", "value": "A1"},{ "text" :"Beta", "value": "B2"}])");

  Exit version = Curl({"-i", h.url("/version")});
  EXPECT_NE(version.out.find("Content-Type: application/text\r\n"), std::string::npos) << version.out;
  EXPECT_EQ(version.out.substr(version.out.find("\r\n\r\n") + 4), "Version: 1.0.1-65 - 20210201.095012\n");

  // The request log: peer, tracking text, code, elapsed time, method and target.
  Curl({"-H", "TIP: 10.1.1.1", "-H", "tuser: u", "-H", "TACTION: a", h.url("/filter?x=1")});
  ASSERT_TRUE(f.WaitFor("GET /filter?x=1"));
  std::regex logLine(R"( INFO: [0-9/]+ [0-9:.]+ \S+:\d+: 127\.0\.0\.1:\d+ - \[10\.1\.1\.1\]\[u\]\[a\] - 200 - \S+ - GET /filter\?x=1\n)");
  EXPECT_TRUE(std::regex_search(f.process().Out(), logLine)) << f.process().Out();
}

TEST(Service, ErrorAnswersHaveTheirExactBodies) {
  Home h;
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  struct Case {
    std::vector<std::string> args;
    std::string status;
    std::string body;
  } cases[] = {
      {{h.url("/Filter")}, "404", "404 Not Found - GET /Filter\n"},
      {{"-X", "POST", h.url("/filter")}, "404", "404 Not Found - POST /filter\n"},
      {{h.url("/a%20b")}, "404", "404 Not Found - GET /a%20b\n"},
      {{"-X", "POST", h.url("/filter/query"), "-d", "{\"panelId\": 3.5}"}, "400",
       "Could not parse body to *model.QueryRequest\n"},
      {{"-X", "POST", h.url("/filter/search"), "-d", ""}, "400", "Could not parse body to *model.SearchRequest\n"},
      {{"-X", "POST", h.url("/filter/query"), "-d", R"({"targets": [{"target": "select * from Nope"}]})"}, "500",
       "error execution query\n"},
      {{"-X", "POST", h.url("/filter/search"), "-d", R"({"target": "select * from Nope"})"}, "500",
       "Search failed\n"},
      {{"--path-as-is", h.url("/x/../filter")}, "301", "<a href=\"/filter\">Moved Permanently</a>.\n\n"},
      {{"--path-as-is", h.url("//filter")}, "301", "<a href=\"/filter\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args{"-o", "-", "-w", "\n%{http_code}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Exit e = Curl(args);
    size_t cut = e.out.rfind('\n');
    EXPECT_EQ(e.out.substr(cut + 1), c.status);
    EXPECT_EQ(e.out.substr(0, cut), c.body);
  }
  // The cause of a 500 reaches the log, not the client.
  EXPECT_TRUE(f.WaitFor("apperr=error execution query,err=error execution query (no such table: Nope)"))
      << f.process().Out();
}

TEST(Service, BodyCutShortIsAnsweredAndLogged) {
  Home h("/", "", "1s");
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  const std::string head = "POST /filter/query HTTP/1.1\r\nHost: t\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool halfClose;  // the client stops sending; otherwise it stalls past ReadTimeout
  } cases[] = {
      {"shorter than Content-Length", head + "Content-Length: 100\r\n\r\n{\"targets\"", true},
      {"chunked, cut short", head + "Transfer-Encoding: chunked\r\n\r\nA\r\n{\"targets\"\r\n", true},
      {"stalled", head + "Content-Length: 100\r\n\r\n{\"targets\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(h.port);
    ASSERT_TRUE(client.Send(c.request));
    if (c.halfClose) ::shutdown(client.fd(), SHUT_WR);
    std::string answer = client.ReadAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nCould not parse body to *model.QueryRequest\n")) << answer;
  }
  // Each one has its request log line and its cause.
  const std::string apperr =
      "apperr=Could not parse body to *model.QueryRequest,err=Could not parse body to *model.QueryRequest (";
  ASSERT_TRUE(f.WaitFor(apperr + "read tcp 127.0.0.1:" + std::to_string(h.port) + "->127.0.0.1:"))
      << f.process().Out();
  std::string out = f.process().Out();
  auto count = [&](const std::string& pattern) {
    std::regex re(pattern);
    return std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator());
  };
  EXPECT_EQ(count(R"(\] - 400 - \S+ - POST /filter/query\n)"), 3) << out;
  EXPECT_EQ(count(R"(,err=Could not parse body to \*model\.QueryRequest \(unexpected EOF\)\n)"), 2) << out;
  EXPECT_EQ(count(R"(,err=Could not parse body to \*model\.QueryRequest \(read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout\)\n)"), 1) << out;
}

TEST(Service, ContextPathPrefixesEveryRoute) {
  Home h("/api");
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Created Listener http://127.0.0.1:" + std::to_string(h.port) + "/api\n"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  EXPECT_NE(Curl({"-i", h.url("/api/filter")}).out.find("HTTP/1.1 200 OK"), std::string::npos);
  Exit plain = Curl({"-i", h.url("/filter")});
  EXPECT_NE(plain.out.find("HTTP/1.1 404"), std::string::npos);
  EXPECT_EQ(plain.out.substr(plain.out.find("\r\n\r\n") + 4), "404 page not found\n");
  Exit redirect = Curl({"-i", h.url("/api")});
  EXPECT_NE(redirect.out.find("HTTP/1.1 301"), std::string::npos) << redirect.out;
  EXPECT_NE(redirect.out.find("Location: /api/\r\n"), std::string::npos) << redirect.out;
  EXPECT_NE(Curl({h.url("/api/version")}).out.find("Version: 1.0.1-65"), std::string::npos);
}

TEST(Service, KeepAliveAndLargeStreamedAnswers) {
  Home h;
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  // Three requests on one connection.
  Exit three = Curl({"-v", h.url("/filter"), h.url("/filter"), h.url("/version")});
  EXPECT_NE(three.err.find("Re-using existing connection"), std::string::npos) << three.err;
  EXPECT_EQ(three.out, "Version: 1.0.1-65 - 20210201.095012\n");
  // 300,000 rows stream out chunked and arrive whole.
  Exit big = Curl({"-i", "-X", "POST", h.url("/filter/query"), "-d",
                   R"({"targets": [{"target": "with recursive c(x) as (select 1 union all select x+1 from c where x < 300000) select x as Servers from c"}]})"});
  EXPECT_NE(big.out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  std::string body = big.out.substr(big.out.find("\r\n\r\n") + 4);
  EXPECT_NE(body.find("[1],[2],[3]"), std::string::npos);
  EXPECT_NE(body.find("[299999],[300000]\n\t ]\n  }\n]\n"), std::string::npos);
  EXPECT_TRUE(f.WaitFor("Returned 300000 rows"));
}

// A body past the 32 MiB cap, declared or sent chunked, is refused having cost the service at
// most the cap: no buffer grown past it, no second copy. The growth of the service's resident
// memory is read from its peak (VmHWM), reset just before each upload.
TEST(Service, RefusedUploadCostsAtMostTheBodyCap) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory is a multiple of every byte touched";
#endif
  Home h;
  std::map<std::string, std::string> env;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's quarantine would keep every freed buffer resident.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
#endif
  Filter f(h.dir.path(), env);
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  const std::string proc = "/proc/" + std::to_string(f.process().pid());
  auto kib = [&](const std::string& key) {
    std::istringstream status(platform::http::testutil::ReadFile(proc + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    }
    ADD_FAILURE() << "no " << key << " in " << proc << "/status";
    return 0L;
  };
  constexpr long kCapKiB = 32 << 10;
  constexpr long kUploadBytes = 100'000'000;
  struct Case {
    const char* name;
    std::string headers;
  } cases[] = {
      {"chunked", ""},  // curl sends standard input chunked
      {"declared", "-H 'Transfer-Encoding:' -H 'Content-Length: " + std::to_string(kUploadBytes) + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long before = kib("VmRSS");
    {
      std::ofstream reset(proc + "/clear_refs");
      reset << "5";  // VmHWM starts again from the current size
    }
    Exit upload = testsupport::RunProcess(
        {"/bin/sh", "-c",
         "head -c " + std::to_string(kUploadBytes) + " /dev/zero | curl -s -o /dev/null -w '%{http_code}' -T - " +
             c.headers + " -X POST " + h.url("/filter/query")});
    EXPECT_EQ(upload.out, "413");
    long growth = kib("VmHWM") - before;
    EXPECT_LT(growth, kCapKiB + kCapKiB / 4) << "KiB";
  }
}

TEST(Service, ReloadsAChangedFile) {
  Home h;
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Successfully loaded 2 records"));
  std::string next = "SiteID,Partner,Servers\nC3,Gamma,1\nD4,Delta,2\nE5,Eps,3\n";
  h.dir.Write("data/sites.next", next);
  // Replace the file in one step and move its time forward so the change is seen in this second.
  auto p = std::filesystem::path(h.dir.path()) / "data/sites.next";
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  std::filesystem::rename(p, std::filesystem::path(h.dir.path()) / "data/sites.csv");
  ASSERT_TRUE(f.WaitFor("Successfully loaded 3 records", std::chrono::seconds(30))) << f.process().Out();
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  EXPECT_EQ(query(h, "select count(*) as Servers from Sites"),
            tableResponse(R"({ "text": "Servers","type":"number" })", "[3]"));
}

TEST(ExampleHome, LoadsEveryTableAndAnswersTheReadmeQuery) {
  TempDir dir;
  std::filesystem::copy(testsupport::ExamplesHome(), dir.path(), std::filesystem::copy_options::recursive);
  int port = FreePort();
  dir.Write("config/filter.json", R"({"Server": {"ContextPath": "/", "Connectors": [{"Type": "http", "Port": )" +
                                      std::to_string(port) + R"(}]}, "DataDir": "data"})");
  Filter f(dir.path());
  for (const char* table : {"customers", "SiteServerAttributes", "ServerAttributes2", "AllHXDInfo"}) {
    SCOPED_TRACE(table);
    EXPECT_TRUE(f.WaitFor(std::string("records from file data/") + table + ".csv")) << f.process().Out();
  }
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(port));
  Exit e = Curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(port) + "/filter/query", "-d",
                 R"({"targets": [{"target": "select MemberID, MemberName, count(*) as SiteCount from customers group by MemberID limit 2"}]})"});
  EXPECT_EQ(e.out, tableResponse(R"({ "text": "MemberID","type":"number" },{ "text": "MemberName","type":"text"  },{ "text": "SiteCount","type":"number"  })",
                                 R"([101,"Acme IT Services",3],[102,"Beta Networks",2])"));
}

TEST(Listeners, ConfigurationErrorsAreFatal) {
  struct Case {
    const char* name;
    std::string connectors;
    std::string line;
  } cases[] = {
      {"type in capitals", R"([{"Type": "HTTPS", "Port": 1}])",
       "Invalid type for connector type: expected http | https got HTTPS"},
      {"bare number timeout", R"([{"Type": "http", "Port": 1, "ReadTimeout": "30"}])",
       "ReadTimeout is a duration and should have the units"},
      {"write timeout", R"([{"Type": "http", "Port": 1, "WriteTimeout": "5 m"}])",
       "WriteTimeout is a duration and should have the units"},
      {"missing certificate", R"([{"Type": "https", "Port": 1, "CertPath": "/nonexistent/c.pem"}])",
       "Failed to create router: :1, error:Failed to create TLS configuration: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("config/filter.json", R"({"Server": {"ContextPath": "/", "Connectors": )" + c.connectors + "}}");
    dir.Write("config/schema.json", "{}");
    Exit e = testsupport::RunProcess({testsupport::FilterBinary()}, {{"VARNOK_HOME", dir.path()}});
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.err.find("FATAL: "), std::string::npos) << e.err;
    EXPECT_NE(e.err.find(c.line), std::string::npos) << e.err;
  }
}

TEST(Listeners, TimeoutsAreLoggedAndTakenPortIsFatal) {
  Home h;
  Filter first(h.dir.path());
  ASSERT_TRUE(first.WaitFor("Set ReadTimeout to 30s\n"));
  ASSERT_TRUE(first.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  ASSERT_NE(Curl({"-i", h.url("/filter")}).out.find("200 OK"), std::string::npos);
  // A second service on the same port cannot open its socket.
  Exit second = testsupport::RunProcess({testsupport::FilterBinary()}, {{"VARNOK_HOME", h.dir.path()}}, h.dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("already in use"), std::string::npos) << second.err;
}

TEST(Profiling, PortInUseIsLoggedAndTheServiceGoesOn) {
  Home probe;
  int taken = probe.port;
  Filter holder(probe.dir.path());  // holds `taken`
  ASSERT_TRUE(holder.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(probe.port));
  Home h("/", R"(, "Profiling": {"Enabled": true, "Host": "127.0.0.1", "Port": )" + std::to_string(taken) + "}");
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Starting Profiler Listener http://127.0.0.1:" + std::to_string(taken)));
  ASSERT_TRUE(f.WaitFor("already in use")) << f.process().Out();
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  EXPECT_NE(Curl({"-i", h.url("/filter")}).out.find("200 OK"), std::string::npos);
}

// The body of a chunked answer, its chunks joined.
std::string Dechunk(std::string_view s) {
  std::string out;
  for (;;) {
    size_t eol = s.find("\r\n");
    if (eol == std::string_view::npos) return out;
    size_t n = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
    if (n == 0) return out;
    out.append(s.substr(eol + 2, n));
    s.remove_prefix(std::min(s.size(), eol + 2 + n + 2));
  }
}

std::string queryRequest(const std::string& target) {
  std::string body = R"({"targets": [{"target": ")" + target + R"("}]})";
  return "POST /filter/query HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `select 1` from another client, with a guard against hanging: a client held up behind the
// database lock would wait for as long as the slow one takes.
std::string selectOne(const Home& h) {
  return Curl({"--max-time", "20", "-X", "POST", h.url("/filter/query"), "-d",
               R"({"targets": [{"target": "select 1 as one"}]})"})
      .out;
}

// A client that reads a large answer slowly holds nobody up: the rows are stepped under the
// database lock into the connection's writer, which keeps what the client has not taken (past
// its memory bound, in an unlinked file under TMPDIR) and sends it after the lock is released.
constexpr int kBigRows = 100000;

// Gives the home one table, Big, whose `select *` answer is some 20 MB: more than the socket
// buffers and a connection's memory bound hold together.
void WriteBigTable(Home& h) {
  std::string csv = "ID,Name,Note\n";
  for (int i = 1; i <= kBigRows; ++i) csv += std::to_string(i) + ",site " + std::to_string(i) + "," + std::string(180, 'n') + "\n";
  h.dir.Write("data/big.csv", csv);
  h.dir.Write("config/schema.json", R"({"Tables": [
    {"Name": "Big", "Filename": "big.csv", "ColumnDefinitions": "ID Integer, Name Text, Note Text"}],
    "NumberColumns": ["id"]})");
}

// Starts the filter on a home with the big table and waits until it answers.
void StartWithBigTable(Filter& f, const Home& h) {
  ASSERT_TRUE(f.WaitFor("Successfully loaded " + std::to_string(kBigRows) + " records")) << f.process().Out();
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
}

TEST(Service, ASlowReaderDoesNotHoldUpOtherClients) {
  Home h;
  TempDir tmp;
  const int kRows = kBigRows;
  WriteBigTable(h);
  Filter f(h.dir.path(), {{"TMPDIR", tmp.path()}});
  StartWithBigTable(f, h);

  RawClient slow(h.port);
  ASSERT_TRUE(slow.Send(queryRequest("select * from Big order by ID")));
  // A few KB, then a pause: the answer, some 20 MB, is more than the socket buffers and the
  // writer's memory bound hold together.
  std::string got = slow.ReadUntil("[1,");
  ASSERT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;

  // Every row has been stepped and the lock released, while the slow client is still at its
  // first rows; the answer's rest waits in a file that has no name left.
  ASSERT_TRUE(f.WaitFor("Returned " + std::to_string(kRows) + " rows")) << f.process().Out();
  EXPECT_EQ(selectOne(h), tableResponse(R"({ "text": "one","type":"text" })", R"(["1"])"));
  EXPECT_EQ(platform::http::testutil::DeletedFilesIn(tmp.path(), std::to_string(f.process().pid())), 1);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // The slow client still gets the whole answer, byte for byte as it would have.
  bool closed = false;
  got += slow.ReadAll(&closed);
  EXPECT_TRUE(closed);
  std::string body = Dechunk(got.substr(got.find("\r\n\r\n") + 4));
  std::string rows;
  for (int i = 1; i <= kRows; ++i) {
    rows += (i > 1 ? ",[" : "[") + std::to_string(i) + ",\"site " + std::to_string(i) + "\",\"" + std::string(180, 'n') + "\"]";
  }
  std::string want = tableResponse(R"({ "text": "ID","type":"number" },{ "text": "Name","type":"text"  },)"
                                   R"({ "text": "Note","type":"text"  })",
                                   rows);
  ASSERT_EQ(body.size(), want.size());
  EXPECT_TRUE(body == want);
}

// When the rest of an answer cannot be kept (here no temporary file can be made under TMPDIR),
// the answer is cut instead of waiting for its client under the database lock: another client
// asking meanwhile is answered, and a line says why.
TEST(Service, AnAnswerThatCannotBeKeptIsCutAndHoldsNobodyUp) {
  Home h;
  TempDir tmp;
  WriteBigTable(h);
  Filter f(h.dir.path(), {{"TMPDIR", tmp.path() + "/missing"}});
  StartWithBigTable(f, h);

  RawClient slow(h.port);
  ASSERT_TRUE(slow.Send(queryRequest("select * from Big")));
  // Guarded by curl's own limit (20 s); a lock held for the slow client would last 60 s.
  EXPECT_EQ(selectOne(h), tableResponse(R"({ "text": "one","type":"text" })", R"(["1"])"));
  EXPECT_TRUE(f.WaitFor("cut: no room to keep what the client has not taken: open " + tmp.path() + "/missing/"))
      << f.process().Err();
  bool closed = false;
  std::string got = slow.ReadAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_LT(got.size(), 20u << 20);
  EXPECT_FALSE(got.ends_with("0\r\n\r\n"));
}

// A report that waits for InfluxDB holds nobody up: it asks before it takes the database lock.
TEST(Service, AReportWaitingForInfluxDBDoesNotHoldUpOtherClients) {
  Home h;
  std::optional<platform::http::testutil::StandIn> influx;
  // Accepts and never answers, until the test lets it go.
  influx.emplace([](platform::http::testutil::StandIn& self, int fd) {
    platform::http::testutil::StandIn::ReadHead(fd);
    self.WaitForStop();
  });
  Filter f(h.dir.path(), {{"VARNOK_INFLUX_URL", influx->url()}, {"VARNOK_INFLUX_TIMEOUT", "60s"}});
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));

  RawClient report(h.port);
  ASSERT_TRUE(report.Send(queryRequest("!<<PartnerSites(1, 101)>>")));
  // The report's two queries are asked at once: both wait, unanswered.
  for (int i = 0; i < 1000 && influx->accepted() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(influx->accepted(), 2);

  EXPECT_EQ(selectOne(h), tableResponse(R"({ "text": "one","type":"text" })", R"(["1"])"));
  // ... and the report is still waiting: nothing has come back to its client.
  pollfd p{report.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);

  influx.reset();  // InfluxDB hangs up: the report fails as it always has
  bool closed = false;
  std::string answer = report.ReadAll(&closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nerror execution query\n")) << answer;
}

// A runaway statement is interrupted at the time limit and the service answers the next query.
TEST(Service, RunawaySqlIsInterruptedAtTheTimeLimit) {
  Home h;
  Filter f(h.dir.path(), {{"VARNOK_SQL_TIME_LIMIT", "1s"}});
  ASSERT_TRUE(f.WaitFor("Created Listener http://127.0.0.1:" + std::to_string(h.port)));
  ASSERT_TRUE(testsupport::Listening(h.port));
  std::string runaway = query(h, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c");
  EXPECT_TRUE(runaway.starts_with("[\n  {\n")) << runaway;
  EXPECT_TRUE(runaway.ends_with("error execution query\n")) << runaway;
  EXPECT_TRUE(f.WaitFor("apperr=error execution query,err=error execution query (interrupted: the statement ran longer than "
                        "the SQL time "
                        "limit of 1s"))
      << f.process().Out();
  EXPECT_EQ(query(h, "select 1 as one"), tableResponse(R"({ "text": "one","type":"text" })", R"(["1"])"));
}

// Hundreds of clients trickling their request heads cost sockets, not threads: another client
// is answered meanwhile and the service's threads stay near its standing workers.
TEST(Connections, SlowHeadersHoldNoThreads) {
  Home h;
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  EXPECT_EQ(selectOne(h), tableResponse(R"({ "text": "one","type":"text" })", R"(["1"])"));
  const size_t before = testsupport::ThreadsOf(f.process().pid());

  constexpr int kSlow = 400;
  const std::string head = "POST /filter/query HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(std::make_unique<RawClient>(h.port));
  size_t most = before;
  // A byte of each head every 100 ms: 3 s in which a worker that waited for a head would be
  // held by it (and one more started every 10 ms for the others).
  for (size_t at = 0; at < 30; ++at) {
    for (auto& c : slow) ASSERT_TRUE(c->Send(head.substr(at, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    most = std::max(most, testsupport::ThreadsOf(f.process().pid()));
    if (at % 10 == 5) {
      EXPECT_EQ(selectOne(h), tableResponse(R"({ "text": "one","type":"text" })", R"(["1"])")) << "at byte " << at;
    }
  }
  EXPECT_LT(most, before + 40) << "threads before the slow clients: " << before;
  // The heads complete and are answered (the body, two bytes, is no JSON).
  for (auto& c : slow) ASSERT_TRUE(c->Send(head.substr(30) + "{}"));
  for (int i = 0; i < kSlow; ++i) {
    std::string answer = slow[i]->ReadUntil("\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 ")) << "client " << i << ": " << answer;
  }
}

// Started under a soft descriptor limit of 256, the service raises it to the hard limit, says
// so, and holds more idle kept-alive connections than the soft limit allowed, answering others.
TEST(Connections, TheDescriptorLimitIsRaisedAtStartUp) {
  rlimit l{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &l), 0);
  if (l.rlim_max != RLIM_INFINITY && l.rlim_max < 2048) GTEST_SKIP() << "hard descriptor limit " << l.rlim_max;
  Home h;
  testsupport::Process p({"/bin/sh", "-c", "ulimit -Sn 256 && exec \"$0\"", testsupport::FilterBinary()},
                         {{"VARNOK_HOME", h.dir.path()}}, h.dir.path());
  std::string hard = l.rlim_max == RLIM_INFINITY ? "" : std::to_string(l.rlim_max) + " ";
  ASSERT_TRUE(p.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 400; ++i) {
    idle.push_back(std::make_unique<RawClient>(h.port));
    ASSERT_TRUE(idle.back()->Send("GET /filter HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string answer = idle.back()->ReadUntil("\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << "connection " << i << ": " << answer;
  }
  EXPECT_EQ(selectOne(h), tableResponse(R"({ "text": "one","type":"text" })", R"(["1"])"));
  EXPECT_TRUE(p.WaitFor("Open descriptors: limit " + hard + "(raised from 256), ")) << p.Out() << p.Err();
}

// A log shipper that goes away leaves the service writing into a pipe nobody reads: each log
// line is lost, and the service goes on answering.
TEST(Service, KeepsAnsweringWhenItsOutputPipeHasNoReader) {
  Home h;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  const std::string errFile = h.dir / "stderr.txt";
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, h.dir.path().c_str());
  std::vector<std::string> env{"VARNOK_HOME=" + h.dir.path()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, 12) != "VARNOK_HOME=") env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = testsupport::FilterBinary();
  char* argv[] = {binary.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);

  auto status = [&] { return Curl({"-o", "/dev/null", "-w", "%{http_code}", h.url("/filter")}).out; };
  bool up = false;
  int ended = 0;
  for (int i = 0; i < 300 && !up; ++i) {
    up = status() == "200";
    if (!up && ::waitpid(pid, &ended, WNOHANG) == pid) break;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(up) << "ended with " << (WIFSIGNALED(ended) ? "signal " : "status ")
                  << (WIFSIGNALED(ended) ? WTERMSIG(ended) : WEXITSTATUS(ended));
  if (up) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status(), "200");  // each request logs a line
    EXPECT_EQ(::waitpid(pid, &ended, WNOHANG), 0) << "the service ended";
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &ended, 0);
}

TEST(Profiling, ServesTheDiagnosticPages) {
  int pport = FreePort();
  Home h("/", R"(, "Profiling": {"Enabled": true, "Host": "127.0.0.1", "Port": )" + std::to_string(pport) + "}");
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(pport));
  std::string base = "http://127.0.0.1:" + std::to_string(pport) + "/debug/pprof/";
  EXPECT_NE(Curl({base}).out.find("cmdline"), std::string::npos);
  EXPECT_EQ(Curl({base + "cmdline"}).out, testsupport::FilterBinary());
  Exit prof = Curl({"-o", "-", "-w", "\n%{http_code}", base + "profile?seconds=1"});
  EXPECT_EQ(prof.out.substr(prof.out.rfind('\n') + 1), "200");
  EXPECT_GT(prof.out.size(), 20u);
  // Counts past an hour, up to ones beyond any clock, are refused at once.
  for (const char* n : {"3601", "99999999999999999999999"}) {
    SCOPED_TRACE(n);
    Exit refused = Curl({"-o", "-", "-w", "\n%{http_code}", base + "profile?seconds=" + n});
    EXPECT_EQ(refused.out, "profile duration exceeds the limit of 3600 seconds\n\n400");
  }
  EXPECT_NE(Curl({"-i", base + "trace"}).out.find("501"), std::string::npos);
  EXPECT_NE(Curl({"-i", base + "nothing"}).out.find("404"), std::string::npos);
}

}  // namespace
