// Addresses, query strings and the route table of the data API.

#include <gtest/gtest.h>

#include "library/tests/api_fixture.h"

namespace kv::library::testing {
namespace KV_UNITY_ID {

// The scheme and a known host are dropped, an absent path becomes "/", and the thumb host turns
// into a /thumb prefix, so both thumbnail forms reach one route. The query starts at the first
// question mark, and later ones belong to it. In the last case the host isn't a known one and
// stays as the first part of the route.
TEST(Address, HostPathAndQuery) {
  struct Case {
    const char* address;
    const char* route;
    const char* query;
  } cases[] = {
      {"tarvolk://app/", "/", ""},
      {"tarvolk://app/index.html", "/index.html", ""},
      {"tarvolk://app", "/", ""},
      {"tarvolk://thumb/42.jpg?px=64", "/thumb/42.jpg", "px=64"},
      {"tarvolk://app/thumb/42?px=64", "/thumb/42", "px=64"},
      {"tarvolk://tarvolk.app/api/search?q=a?b", "/api/search", "q=a?b"},
      {"tarvolk://localhost/app.js", "/app.js", ""},
      {"/api/drives", "/api/drives", ""},
      {"http://127.0.0.1:9/api/file?id=5", "/127.0.0.1:9/api/file", "id=5"},
  };
  for (const auto& c : cases) {
    auto t = api::split_address(c.address);
    EXPECT_EQ(t.route, c.route) << c.address;
    EXPECT_EQ(t.query, c.query) << c.address;
  }
}

TEST(QueryString, DecodingAndNumbers) {
  // When a name is repeated, the last value wins.
  EXPECT_EQ(api::parse_query_string("q=a%2Bb+c&q=d").at("q"), "d");
  // The escape %2B gives a literal plus while a bare plus gives a space, so "a%2Bb+c" reads as
  // "a+b c".
  EXPECT_EQ(api::parse_query_string("q=a%2Bb+c").at("q"), "a+b c");
  EXPECT_EQ(api::parse_query_string("q=100%").at("q"), "100%");
  // Empty pairs are passed over, and a name without an equals sign is present with an empty value.
  EXPECT_EQ(api::parse_query_string("&&flag&x=%zz%4").at("flag"), "");
  // An escape without two hexadecimal digits is kept as written instead of failing the query.
  EXPECT_EQ(api::parse_query_string("x=%zz%4").at("x"), "%zz%4");
  // The byte FF can't occur in UTF-8, so it comes out as the replacement character. The literal is
  // split because the A would otherwise be read as one more digit of the hexadecimal escape.
  EXPECT_EQ(api::percent_decode("%ff%41"), "\xEF\xBF\xBD" "A");

  // Each text is read by both parsers, and nullopt is expected where the value doesn't fit the
  // type or isn't a whole number from end to end. The pairs around 2^64 and 2^63 pin the limits:
  // 18446744073709551615 is the largest unsigned value, and one more gives nothing instead of
  // wrapping.
  struct Case {
    const char* value;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
  } cases[] = {
      {"42", 42, 42},
      {"+7", 7, 7},
      {"-7", std::nullopt, -7},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"9223372036854775808", 9223372036854775808ull, std::nullopt},
  };
  for (const auto& c : cases) {
    api::Query q{{"n", c.value}};
    EXPECT_EQ(api::number_u64(q, "n"), c.u) << c.value;
    EXPECT_EQ(api::number_i64(q, "n"), c.i) << c.value;
  }
  // A missing name gives the same result as an unreadable number, so callers can't tell the two
  // apart.
  EXPECT_EQ(api::number_u64({}, "n"), std::nullopt);
}

// Pins the status, content type and exact error text for each address. An unknown file is a 404
// under /thumb but a 400 under /api/file, and "/api" without the final slash falls outside the
// endpoints, so it gets the general "not found".
TEST_F(ApiTest, RouteTable) {
  struct Case {
    const char* method;
    std::string address;
    uint16_t status;
    const char* type;
    const char* error;  // the {"error"} text, for JSON failures
  } cases[] = {
      {"GET", "tarvolk://app/", 200, "text/html; charset=utf-8", nullptr},
      {"GET", "tarvolk://app", 200, "text/html; charset=utf-8", nullptr},
      {"GET", "tarvolk://app/index.html", 200, "text/html; charset=utf-8", nullptr},
      {"GET", "tarvolk://app/app.js", 200, "text/javascript; charset=utf-8", nullptr},
      {"GET", "tarvolk://app/app.css", 200, "text/css; charset=utf-8", nullptr},
      {"GET", "tarvolk://app/favicon.ico", 404, "application/json", "not found"},
      {"GET", "tarvolk://app/api", 404, "application/json", "not found"},
      {"GET", "tarvolk://app/api/", 404, "application/json", "no such endpoint /api/"},
      {"GET", "tarvolk://app/api/action?action=open&id=1", 404, "application/json", "no such endpoint /api/action"},
      {"GET", "tarvolk://app/api/nope", 404, "application/json", "no such endpoint /api/nope"},
      {"GET", "tarvolk://app/thumb/", 400, "application/json", "bad file id"},
      {"GET", "tarvolk://app/thumb/x.jpg", 400, "application/json", "bad file id"},
      {"GET", "tarvolk://app/thumb/99999", 404, "application/json", "file 99999 isn't in the index"},
      {"GET", "tarvolk://app/api/file", 400, "application/json", "which file?"},
      {"GET", "tarvolk://app/api/file?id=abc", 400, "application/json", "which file?"},
      {"GET", "tarvolk://app/api/file?id=17000", 400, "application/json", "file 17000 isn't in the index"},
      {"GET", "tarvolk://app/api/list?path=x", 400, "application/json", "which drive?"},
      {"GET", "tarvolk://app/api/list?drive=Nope", 400, "application/json", "no indexed drive called Nope"},
      {"GET", "tarvolk://app/api/apps", 400, "application/json", "which file?"},
      {"POST", "tarvolk://app/api/action", 400, "application/json", "bad action: an action and a file id"},
      {"GET", "tarvolk://app/api/search?q=car", 200, "application/json", nullptr},
      {"GET", "tarvolk://app/api/drives", 200, "application/json", nullptr},
  };
  for (const auto& c : cases) {
    auto r = api->handle(c.method, c.address, "");
    EXPECT_EQ(r.status, c.status) << c.address;
    EXPECT_EQ(r.content_type, c.type) << c.address;
    // None of these replies may be cached, whether page, data or error; the successful thumbnails
    // in the Thumbnails test are the ones marked cacheable.
    EXPECT_FALSE(r.cacheable) << c.address;
    if (c.error) {
      // The whole object is compared, so an extra field beside "error" would fail too.
      EXPECT_EQ(body(r), (json::Json{{"error", c.error}})) << c.address;
    }
  }
  EXPECT_EQ(get("tarvolk://app/").body, api::page_html());
  EXPECT_EQ(get("tarvolk://app/app.js").body, api::app_js());
}

TEST_F(ApiTest, WithoutAnIndex) {
  // The null first argument stands for an index that couldn't be opened. Data routes then answer
  // 503, while the page itself is still served and can show the message.
  api::Api none(nullptr, {}, desktop, clock);
  // Thumbnails have their own shorter error text, apart from the one shared by the /api routes
  // below.
  EXPECT_EQ(none.handle("GET", "tarvolk://app/thumb/1", "").body, R"({"error":"no index"})");
  for (const char* route : {"/api/search", "/api/status", "/api/drives", "/api/file?id=1"}) {
    auto r = none.handle("GET", std::string("tarvolk://app") + route, "");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"The search index couldn't open."})");
  }
  EXPECT_EQ(none.handle("GET", "tarvolk://app/", "").status, 200);
  // The lookups by file id give an empty result here instead of failing.
  EXPECT_FALSE(none.local_path_for(1));
  EXPECT_FALSE(none.describe(1));
}

// The size in px is held between 32 and 2048, so 10 becomes 32 and 9999 becomes 2048; an empty or
// unreadable px means 512. Endings after the id are dropped, even a doubled .jpg. The expected
// bytes carry the size that was used.
TEST_F(ApiTest, Thumbnails) {
  // The id is looked up by file name, so the test doesn't depend on the order in which files were
  // indexed.
  std::string car = std::to_string(id_of("red car.jpg"));
  struct Case {
    std::string address;
    const char* bytes;
  } cases[] = {
      {"tarvolk://thumb/" + car + ".jpg?px=64", "jpeg@64"},
      {"tarvolk://app/thumb/" + car + "?px=64", "jpeg@64"},
      {"tarvolk://app/thumb/" + car + ".jpg.jpg?px=10", "jpeg@32"},
      {"tarvolk://app/thumb/" + car + "?px=9999", "jpeg@2048"},
      {"tarvolk://app/thumb/" + car + "?px=abc", "jpeg@512"},
      {"tarvolk://app/thumb/" + car + "?px=", "jpeg@512"},
  };
  for (const auto& c : cases) {
    auto r = get(c.address);
    EXPECT_EQ(r.status, 200) << c.address << " " << r.body;
    EXPECT_EQ(r.body, c.bytes) << c.address;
    EXPECT_EQ(r.content_type, "image/jpeg");
    EXPECT_TRUE(r.cacheable);
  }
  // A file whose drive is away has no stored picture and can't be rendered.
  auto away = get("tarvolk://app/thumb/" + std::to_string(id_of("trip.jpg")));
  EXPECT_EQ(away.status, 404);
  EXPECT_EQ(away.body, R"({"error":"no preview"})");
}

// A search is stale when its seq is below the highest one received, which lets the api skip work
// whose answer the page no longer wants.
TEST_F(ApiTest, StaleSearches) {
  api->received("tarvolk://app/api/search?q=a&seq=5");
  api->received("tarvolk://app/api/search?q=a&seq=3");
  api->received("tarvolk://app/api/file?id=1&seq=9");
  // The late 3 doesn't lower the mark, and the 9 isn't counted because it came on a file request,
  // not a search.
  EXPECT_EQ(api->latest_seq(), 5u);
  // 4 is below 5, so the reply has no hits and carries the stale flag.
  EXPECT_EQ(get("tarvolk://app/api/search?q=car&seq=4").body, R"({"hits":[],"seq":4,"stale":true})");
  // A search equal to the mark is the current one, so only a strictly lower number is stale.
  EXPECT_FALSE(body(get("tarvolk://app/api/search?q=car&seq=5")).contains("stale"));
  // Zero is below the mark as well, yet it is answered as an ordinary search.
  EXPECT_FALSE(body(get("tarvolk://app/api/search?q=car&seq=0")).contains("stale"));
  // A page loaded afresh numbers its searches from 1 again: they are current.
  api->received("tarvolk://app/");
  // Receiving the page address has reset the mark; with the old mark of 5 this search would come
  // back stale and empty.
  api->received("tarvolk://app/api/search?q=car&seq=1");
  auto fresh = body(get("tarvolk://app/api/search?q=car&seq=1"));
  EXPECT_FALSE(fresh.contains("stale"));
  EXPECT_EQ(fresh["hits"].size(), 1u);
}

}  // namespace
}  // namespace kv::library::testing
