/*
 * Checks how protocol messages are written, parsed and carried over a stream. Sample lists with
 * one value per variant alternative go through a template that parses each message both as a JSON
 * object and as a positional array, while other tests pin the exact text of chosen messages and
 * the way errors become responses and come back as failures. The stream tests drive both ends of a
 * pipe in turn on one io_context, so what one end writes has to wait there until the other end
 * reads it. A last test pins the order of directory listings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/json.h"
#include "remote/src/protocol/listing.h"
#include "remote/src/protocol/message_io.h"
#include "remote/src/protocol/messages.h"
#include "remote/src/protocol/pipe.h"
#include "remote/tests/run_util.h"

namespace kv::remote::protocol {
namespace KV_UNITY_ID {

using testing::run;

// Carries a negative number and the non-ASCII × so that the responses built from it also take
// signed and multi-byte values through the round trip.
const CatalogItem kItem{"D", "a/v.mov", "v.mov", false, "video", 10, 1, -1, true, 1920, 1080, 61000, true,
                        "1920×1080", "UUID", 5, "**x**"};
const RemoteDrive kDrive{"D", 1000, 400};

// One sample for each alternative of the request variant. The round-trip test compares only the
// count with the variant's size, so a new alternative needs a sample here, and two samples of one
// alternative would hide a missing one.
std::vector<Request> every_request() {
  return {
      Request::Pair{"code", "Studio", DeviceKind::Phone},
      Request::ListDrives{},
      Request::ListDir{"D", "a/b", 5000, "0a1b"},
      Request::Read{"D", "f", 4, 100},
      Request::Search{"beach", 50, 10},
      Request::Thumbnail{"D", "p.jpg", 512},
      Request::FileInfo{"D", "p.jpg"},
      Request::CatalogDrives{},
      Request::CatalogList{"D", "", 1000, "0a1b"},
      Request::FrameThumbnail{"D", "v.mov", 1500, 256},
      Request::Transcript{"D", "v.mov"},
      Request::BackupTargets{},
      Request::BackupBegin{"D", std::string(64, 'a'), 10, "n.jpg", -5},
      Request::Authenticate{"cert"},
      Request::AddCompanion{"id", "Phone"},
      Request::BackupWrite{"D", std::string(64, 'b'), 0, 16777216},
  };
}

// The optional fields are filled in here; the forms without them are pinned by the writer test
// below.
std::vector<ShareRequest> every_share_request() {
  return {
      ShareRequest::Info{"ID", "SECRET", "ST"},
      ShareRequest::List{"ID", "SECRET", "ST", "photos"},
      ShareRequest::Read{"ID", "SECRET", "ST", "a.jpg", 8, 9, FileStamp{10, 11}},
      ShareRequest::AskForAccess{"ID", "ST"},
  };
}

// Mixes present and absent optionals, such as an entry with a time beside one holding nullopt, and
// includes a segment with no text.
std::vector<Response> every_response() {
  return {
      Response::Paired{"Studio"},
      Response::Drives{{kDrive, {"E", 0, 0}}},
      Response::Entries{{{"b", true, 0, 86400}, {"f", false, 10, std::nullopt}}, "0a1b"},
      Response::FileData{10, 4, 6},
      Response::Error{"no drive called X"},
      Response::SearchResults{{kItem}},
      Response::ThumbnailData{512, 341, 900},
      Response::FileDetails{kItem, {{"Format", "mp4"}, {"Audio", "aac"}}, {"beach"}},
      Response::CatalogDrives{{{"D", "UUID", true, 3, 100, 7}}},
      Response::CatalogEntries{{kItem, kItem}, "0a1b"},
      Response::TranscriptSegments{"en", {{0, 10, "hi"}, {10, 10, ""}}},
      Response::BackupTargets{true, {kDrive}, "Kelvarun Backups/P", {5}},
      Response::BackupStatus{5, "Kelvarun Backups/P/2024/01/n.jpg"},
      Response::Authenticated{"cert"},
      Response::Shared{SharedItem{"Holiday", true, 0, 1700000000, 1702592000}},
      Response::AccessAsked{},
  };
}

// The positional form of a written message: every object becomes the array of its
// values in order, except the string-to-string map of details, which stays a map.
json::Json positional(const json::Json& v, bool is_map = false) {
  // The flag covers just the object it is passed with. {"op":"pair","code":"c","device_name":"n"}
  // becomes ["pair","c","n"], while the object under "details" is returned as it is, because its
  // keys are data and not field names.
  if (v.is_object() && !is_map) {
    json::Json a = json::Json::array();
    // Relies on items() walking the keys in written order: in the array, position is all that
    // tells one field from another.
    for (const auto& [k, x] : v.items()) a.push_back(positional(x, k == "details"));
    return a;
  }
  if (v.is_array()) {
    json::Json a = json::Json::array();
    // Elements go in with is_map false, so objects inside a list are flattened too.
    for (const auto& x : v) a.push_back(positional(x));
    return a;
  }
  return v;
}

// Takes the parser as an argument because each message family has its own. Every message must come
// back equal to the value it was written from, in both forms.
template <class M, class Parse>
void round_trips(const std::vector<M>& all, Parse parse) {
  for (const auto& m : all) {
    const std::string text = to_json(m);
    SCOPED_TRACE(text);
    auto as_object = parse(text);
    // A fatal failure here returns from this function only, so the rest of this list is skipped
    // but the caller goes on to its next list.
    ASSERT_TRUE(as_object.ok()) << as_object.error().to_string();
    EXPECT_TRUE(*as_object == m);
    // Built from the written text and not from the value, so the field order under test is the
    // writer's own.
    const std::string array = json::compact(positional(json::Json::parse(text)));
    auto as_array = parse(array);
    ASSERT_TRUE(as_array.ok()) << array << ": " << as_array.error().to_string();
    EXPECT_TRUE(*as_array == m) << array;
  }
}

TEST(Messages, EveryVariantRoundTripsInBothForms) {
  // These counts fail as soon as a variant gains an alternative without a sample in the lists
  // above.
  EXPECT_EQ(every_request().size(), std::variant_size_v<Request::Value>);
  EXPECT_EQ(every_share_request().size(), std::variant_size_v<ShareRequest::Value>);
  EXPECT_EQ(every_response().size(), std::variant_size_v<Response::Value>);
  round_trips(every_request(), parse_request);
  round_trips(every_share_request(), parse_share_request);
  round_trips(every_response(), parse_response);
}

TEST(Messages, WritersLeaveOutOnlyTheOptionalCredentialsAndKind) {
  // An absent optional of a request loses its key altogether, where the responses below write
  // null.
  EXPECT_EQ(to_json(Request::Pair{"c", "n", std::nullopt}), R"({"op":"pair","code":"c","device_name":"n"})");
  EXPECT_EQ(to_json(ShareRequest::Info{"ID", "", std::nullopt}), R"({"op":"info","share":"ID"})");
  // The absent stamp disappears, but the offset is written even though it is 0.
  EXPECT_EQ(to_json(ShareRequest::Read{"ID", "", "ST", "", 0, 1, std::nullopt}),
            R"({"op":"read","share":"ID","statement":"ST","path":"","offset":0,"len":1})");
  // The largest 64-bit value must come out as a whole unsigned number, neither negative nor
  // rounded to floating point.
  EXPECT_EQ(to_json(Response::Shared{SharedItem{"x", false, 1, std::nullopt, UINT64_MAX}}),
            R"({"kind":"shared","name":"x","is_dir":false,"size":1,"modified":null,"expires":18446744073709551615})");
  // An absent language becomes null and an empty list stays [], so both keys are still there for
  // the reader.
  EXPECT_EQ(to_json(Response::TranscriptSegments{std::nullopt, {}}),
            R"({"kind":"transcript_segments","language":null,"segments":[]})");
  // Control characters, slash and non-ASCII text.
  EXPECT_EQ(to_json(Response::Error{std::string("a\x01/\x7f\xc3\xa9\x1f") + "\""}),
            "{\"kind\":\"error\",\"message\":\"a\\u0001/\x7f\xc3\xa9\\u001f\\\"\"}");
}

TEST(Messages, ErrorAnswersBecomeFailuresWithTheirTextUnchanged) {
  const Error cause = Error("No such file or directory (os error 2)");
  // The context goes in front of the cause, joined by a colon and a space, and the whole chain
  // becomes the message.
  const Response answer = error_answer(cause.context("not a folder"));
  EXPECT_EQ(to_json(answer), R"j({"kind":"error","message":"not a folder: No such file or directory (os error 2)"})j");

  // An error response turns into a failed result with the same text and nothing added; another
  // kind of response passes through as a value.
  auto failed = answer_or_failure(Response::Error{"this device isn't paired with this computer"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "this device isn't paired with this computer");
  auto passed = answer_or_failure(Response::AccessAsked{});
  ASSERT_TRUE(passed.ok());
  EXPECT_TRUE(passed->is<Response::AccessAsked>());
  EXPECT_EQ(unexpected_response(Response::Paired{"x"}).to_string(),
            R"(unexpected response: {"kind":"paired","server_name":"x"})");
}

// One exchange over a stream: the request, raw bytes where the protocol puts them,
// the answer, and the answer's raw bytes.
TEST(Messages, ExchangesCarryRawBytesBehindTheirMessages) {
  asio::io_context ctx;
  auto [requester, answerer] = make_pipe(ctx.get_executor());
  const std::string piece = "0123456789";
  // The len field announces the 10 raw bytes that follow the message.
  ASSERT_TRUE(run(ctx, write_message(*requester, Request::BackupWrite{"D", "s", 0, piece.size()})).ok());
  ASSERT_TRUE(run(ctx, requester->write_all({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()})).ok());
  // Ends the requester's direction only; the answer still comes back over the same pipe.
  ASSERT_TRUE(run(ctx, requester->finish()).ok());

  auto request = run(ctx, read_message<Request>(*answerer));
  ASSERT_TRUE(request.ok()) << request.error().to_string();
  const auto* write = request->get_if<Request::BackupWrite>();
  ASSERT_NE(write, nullptr);
  // Sized from the len that was read. Getting the piece back intact shows that reading the message
  // did not swallow the bytes behind it.
  std::vector<uint8_t> raw(write->len);
  ASSERT_TRUE(run(ctx, answerer->read_exact(raw)).ok());
  EXPECT_EQ(std::string(raw.begin(), raw.end()), piece);

  ASSERT_TRUE(run(ctx, write_message(*answerer, Response::FileData{10, 4, 6})).ok());
  // Skipping 4 of the 10 bytes leaves 6, which agrees with the 4 and 6 in the FileData just sent.
  ASSERT_TRUE(run(ctx, answerer->write_all(std::span(raw).subspan(4))).ok());
  ASSERT_TRUE(run(ctx, answerer->finish()).ok());
  auto answer = run(ctx, read_message<Response>(*requester));
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  ASSERT_TRUE(answer->is<Response::FileData>());
  // The 6 raw bytes are already held in the requester's buffer behind the message, and must stay
  // there for whoever reads the data next.
  EXPECT_EQ(requester->buffered(), 6u);
}

TEST(Messages, AnUnreadableRequestIsAFailureOfTheRightType) {
  asio::io_context ctx;
  auto [requester, answerer] = make_pipe(ctx.get_executor());
  ASSERT_TRUE(run(ctx, write_message(*requester, ShareRequest::Info{"ID", "S", std::nullopt})).ok());
  ASSERT_TRUE(run(ctx, requester->finish()).ok());
  // A share-link request read as a file-protocol request.
  auto r = run(ctx, read_message<Request>(*answerer));
  ASSERT_FALSE(r.ok());
  // Column 12 is the closing quote of "info" in {"op":"info": the first six characters end at the
  // colon and the quoted name takes the next six. The expected names stand in a fixed order, so a
  // new request changes this text.
  EXPECT_EQ(r.error().to_string(),
            "unknown variant `info`, expected one of `pair`, `list_drives`, `list_dir`, `read`, `search`, "
            "`thumbnail`, `file_info`, `catalog_drives`, `catalog_list`, `frame_thumbnail`, `transcript`, "
            "`backup_targets`, `backup_begin`, `authenticate`, `add_companion`, `backup_write` at line 1 column 12");
  // The answerer sends nothing and lets go of the stream: the requester sees the end.
  answerer.reset();
  // The answerer never finished its direction, so the requester gets a reset and not a clean end.
  auto answer = run(ctx, read_message<Response>(*requester));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().to_string(), "the stream was reset by the peer");
}

TEST(Listing, FoldersFirstThenUnicodeLowerCasedNamesStably) {
  // Takes the entries by value because sort_listing reorders them in place, and marks folders with
  // a slash so the expected lists show them. In the second list É and é share one lower-cased key,
  // as do Zeta and zeta, so each pair keeps its input order; Σ lower-cases to a character whose
  // bytes sort after those of é.
  auto names = [](std::vector<Entry> entries) {
    sort_listing(entries);
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names({{"b.txt", false}, {"A", true}, {"a.txt", false}}), (V{"A/", "a.txt", "b.txt"}));
  // Full Unicode lower-casing, byte order of UTF-8, a prefix first, equal keys keep their order.
  EXPECT_EQ(names({{"Zeta", false, 1},
                   {"\xc3\x89t\xc3\xa9", false},  // Été
                   {"\xc3\xa9t\xc3\xa9", false},  // été
                   {"ab", false},
                   {"a", false},
                   {"zeta", false, 2},
                   {"Z", true},
                   {"\xce\xa3IGMA", false}}),  // ΣIGMA
            (V{"Z/", "a", "ab", "Zeta", "zeta", "\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xce\xa3IGMA"}));
}

}  // namespace
}  // namespace kv::remote::protocol
