// One table of message texts and what the readers make of them: the canonical
// compact JSON that the writers produce for the value read, or the exact failure.
// "@END" in an expected failure stands for " at line 1 column {length of the input}",
// the end of a one-line message, where failures inside a message's fields are placed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/src/protocol/messages.h"

namespace kv::remote::protocol {
namespace KV_UNITY_ID {

// Chooses which of the three parsers a row goes to. The choice matters because a tag belongs to a
// message family: pair is a tag of Request, but the same text read as Share fails as an unknown
// variant. Both request families carry their tag in op and responses carry it in kind. Some names,
// such as catalog_drives and backup_targets, are tags of both a request and a response.
enum class Type { Request, Share, Response };

// One row of the table, filled by position, so the order of the members is part of every row.
// Success and failure share one expected string: canonical JSON for a message begins with a brace,
// so a leading exclamation mark can't be mistaken for it.
struct Golden {
  Type type;
  // Held as std::string because some rows contain a zero byte, which would end a C string. In the
  // first such row the complete object is 20 characters long, so the zero byte is the trailing
  // character reported at column 21. The size also supplies the column that @END stands for, so
  // such rows must be a single line.
  std::string input;
  // Compared as a whole, so a change of one word, one column or the order of fields fails the row.
  // It is left empty when the input is expected back unchanged, and the test then puts the input
  // in its place.
  std::string expected;  // canonical JSON, or "!" followed by the failure text
};

// Request rows also cover the array form, where the tag comes first and the fields follow in
// declared order. The length in a failure doesn't count the tag: pair with just c reports length
// 1. Too few and too many elements are worded differently, the first naming the variant and the
// second saying only how many elements the sequence may have.
constexpr Type R = Type::Request;
// In the array form a missing required field is reported by its position, not by how many values
// were given. The row with list and only ID shows it: share is at position 0, secret and statement
// at 1 and 2 may be left off, and path at 3 is required, so the failure says length 3 although one
// value was there.
constexpr Type S = Type::Share;
// Response rows hold nested records, which follow the same two forms as the messages around them:
// an entry may be an object or the array x, false, 1, null. A nullable field such as modified may
// be missing from an object and is then written as null, but the array form must hold it, so three
// elements are refused with length 3.
constexpr Type A = Type::Response;

// Wraps inner in depth pairs of square brackets, so nest(2, "1") gives [[1]]. The two rows that
// use it sit on either side of the nesting limit, with the message object itself counting as one
// level: 126 arrays are read and 127 are refused. The refusal comes at the last opening bracket,
// after 24 characters of prefix, hence column 24 + 127 = 151.
std::string nest(int depth, const std::string& inner) {
  // The parentheses select the constructor that repeats a character; depth must not be negative,
  // because it is converted to an unsigned count.
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Already canonical, with every field present in the writer's order and the unset ones as null, so
// the rows can use it both inside the input and inside the expected text. A field added to the
// record has to be added here in the place where the writer puts it.
const std::string kItemFolder =
    R"({"drive":"D","path":"Photos","name":"Photos","is_dir":true,"kind":"other","size":0,"modified":86400,)"
    R"("captured":null,"online":true,"width":null,"height":null,"duration_ms":null,"has_thumbnail":false,)"
    R"("summary":"","volume_id":null,"moment_ms":null,"snippet":null})";
// Every nullable field has a value here, and some sit at the edge of their range: size is the
// largest 64-bit unsigned number and width the largest 32-bit one. The negative captured shows
// that this time is signed, while a negative modified is refused in a later row. The signs outside
// ASCII in summary and snippet must come back as they are, not as escapes.
const std::string kItemFull =
    R"({"drive":"D","path":"a/v.mov","name":"v.mov","is_dir":false,"kind":"video","size":18446744073709551615,)"
    R"("modified":1700000000,"captured":-86400,"online":false,"width":4294967295,"height":1080,)"
    R"("duration_ms":61000,"has_thumbnail":true,"summary":"1920×1080 · 1:01 · h264","volume_id":"UUID-1",)"
    R"("moment_ms":5000,"snippet":"a **beach** …"})";
// Leaves out the eight nullable fields, from modified to snippet, to show that an item is read
// without them. It is also the base text for item_with, whose callers quote pieces of it
// literally, so a change in spelling or spacing here must be followed in those rows.
const std::string kItemRequiredOnly =
    R"({"drive":"D","path":"p","name":"p","is_dir":false,"kind":"image","size":1,"online":true,)"
    R"("has_thumbnail":false,"summary":"1 byte"})";
// What the writer makes of the item above: the same values, with the eight missing fields written
// as null in their fixed places. Both texts describe one item and have to be changed together.
const std::string kItemRequiredOnlyCanonical =
    R"({"drive":"D","path":"p","name":"p","is_dir":false,"kind":"image","size":1,"modified":null,)"
    R"("captured":null,"online":true,"width":null,"height":null,"duration_ms":null,"has_thumbnail":false,)"
    R"("summary":"1 byte","volume_id":null,"moment_ms":null,"snippet":null})";
// The same item again, with its nullable fields given as null and an unknown field that holds a
// nested object and array. It must give the same canonical text as the short item, which shows
// that null and absent mean the same for these fields and that an unknown value is skipped whole,
// whatever its shape.
const std::string kItemNullOptionals =
    R"({"drive":"D","path":"p","name":"p","is_dir":false,"kind":"image","size":1,"modified":null,)"
    R"("captured":null,"online":true,"width":null,"height":null,"duration_ms":null,"has_thumbnail":false,)"
    R"("summary":"1 byte","volume_id":null,"moment_ms":null,"snippet":null,"extra":{"x":[1,null]}})";

// Makes a variant of the short item that differs in one place, so a row's failure can be put down
// to that change alone. A replacement may alter a value, as from size 1 to size -1, or add a field
// by repeating the old text and appending to it, as in size 1 followed by modified -1.
std::string item_with(const std::string& replace_from, const std::string& replace_to) {
  std::string s = kItemRequiredOnly;
  // Only the first match is replaced. If the text isn't found, find gives npos and replace throws
  // std::out_of_range, so a row that no longer fits the base item stops the test instead of
  // silently checking an unchanged item.
  s.replace(s.find(replace_from), replace_from.size(), replace_to);
  return s;
}

// The tail of the failure for an unknown request tag, shared by the three rows that use the tag
// nope. The names must stand in the order in which the parser lists them, so a new request has to
// be inserted at its own place. The wording depends on the number of choices: a long list starts
// with one of, while the two device kinds are joined by or.
const std::string kRequestTagList =
    "one of `pair`, `list_drives`, `list_dir`, `read`, `search`, `thumbnail`, `file_info`, `catalog_drives`, "
    "`catalog_list`, `frame_thumbnail`, `transcript`, `backup_targets`, `backup_begin`, `authenticate`, "
    "`add_companion`, `backup_write`";
// The counterpart for responses, used by the row with Paired, which shows that tags are matched
// with regard to case. That failure is placed right behind the tag's value, at column 16: one
// brace, six characters for the quoted kind, a colon and eight for the quoted Paired.
const std::string kResponseTagList =
    "one of `paired`, `drives`, `entries`, `file_data`, `error`, `search_results`, `thumbnail_data`, "
    "`file_details`, `catalog_drives`, `catalog_entries`, `transcript_segments`, `backup_targets`, "
    "`backup_status`, `authenticated`, `shared`, `access_asked`";

// Builds the rows, grouped by the part of the protocol they exercise. The first group fixes rules
// common to all messages: the tag may stand anywhere in an object, unknown fields are dropped, and
// a known field given twice is a failure. A string map is different, as the details row shows: the
// later Format replaces the earlier one, and the keys are written in sorted order. Numbers must be
// plain integers within the field's range, so 1.0 and 1e2 are refused for a limit, while 1e400 is
// accepted in a field that is ignored.
std::vector<Golden> table() {
  // Fits a row only if its input is already canonical, with no spaces and the fields in written
  // order. The writer treats defaults field by field: a list_dir offset of 0, an empty secret and
  // a null expect are left out, but a search offset of 0 and a null len in read are written. An
  // input that spells out the first sort or omits the second therefore needs its own expected
  // text.
  const std::string same;  // expected output equals the input
  return {
      // --- Forms and common reading rules ---
      {A, R"({"kind":"paired","server_name":"x","extra":1})", R"({"kind":"paired","server_name":"x"})"},
      {A, R"({"server_name":"x","kind":"paired"})", R"({"kind":"paired","server_name":"x"})"},
      {A, R"(["error","boom"])", R"({"kind":"error","message":"boom"})"},
      {A, R"(["error"])", "!invalid length 0, expected struct variant Response::Error with 1 element@END"},
      {A, R"(["error","a","b"])", "!invalid length 2, expected 1 element in sequence@END"},
      {R, R"({"op":"list_drives","drive":"x"})", R"({"op":"list_drives"})"},
      {R, R"(["list_drives"])", R"({"op":"list_drives"})"},
      {R, R"(["list_drives",1])", "!invalid length 1, expected 0 elements in sequence@END"},
      {A, R"({"kind":"error"})", "!missing field `message`@END"},
      {A, R"({"kind":"error","message":"a","message":"b"})", "!duplicate field `message`@END"},
      {R, R"({"op":"nope"})", "!unknown variant `nope`, expected " + kRequestTagList + " at line 1 column 12"},
      {A, R"({"kind":"Paired"})", "!unknown variant `Paired`, expected " + kResponseTagList + " at line 1 column 16"},
      {S, R"({"op":"pair"})",
       "!unknown variant `pair`, expected one of `info`, `list`, `read`, `ask_for_access` at line 1 column 12"},
      {R, "{\n  \"op\": \"nope\"\n}",
       "!unknown variant `nope`, expected " + kRequestTagList + " at line 2 column 14"},
      {R, "{\"op\":\"list_dir\",\n\"drive\":\"D\"\n}", "!missing field `path` at line 3 column 1"},
      {R, R"({"drive":"D"})", "!missing field `op`@END"},
      {R, R"([])", "!invalid length 0, expected internally tagged enum Request@END"},
      {A, R"({"kind":"paired","kind":"paired","server_name":"x"})", "!duplicate field `kind` at line 1 column 23"},
      {R, R"({"op":5})", "!invalid type: integer `5`, expected variant identifier at line 1 column 7"},
      {R, R"([null,"x"])", "!invalid type: null, expected variant identifier at line 1 column 5"},
      {R, R"(5)", "!invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {S, R"("info")", "!invalid type: string \"info\", expected internally tagged enum ShareRequest at line 1 column 6"},
      {A, R"(null)", "!invalid type: null, expected internally tagged enum Response at line 1 column 4"},
      {R, "", "!EOF while parsing a value at line 1 column 0"},
      {R, "  \n ", "!EOF while parsing a value at line 2 column 1"},
      {R, R"({"op":"list_drives")", "!EOF while parsing an object at line 1 column 19"},
      {R, R"(["list_dir","D")", "!EOF while parsing a list at line 1 column 15"},
      {R, R"({"op":"list_dr)", "!EOF while parsing a string at line 1 column 14"},
      {R, R"({"op":"list_drives"}{"op":"list_drives"})", "!trailing characters at line 1 column 21"},
      {R, std::string(R"({"op":"list_drives"})") + '\0' + "{", "!trailing characters at line 1 column 21"},
      {R, std::string(R"({"op":"list_dir","drive":"D")") + '\0' + R"(,"path":""})",
       "!expected `,` or `}` at line 1 column 29"},
      {R, std::string(R"({"op":"list_dir","drive":"D)") + '\0' + R"(","path":""})",
       "!control character (\\u0000-\\u001F) found while parsing a string at line 1 column 28"},
      {R, "\xEF\xBB\xBF" R"({"op":"list_drives"})", "!expected value at line 1 column 1"},
      {R, R"({"x":[1,{"y":"op"}],"op":"list_dir","path":"p","drive":"D"})",
       R"({"op":"list_dir","drive":"D","path":"p"})"},
      {R, R"({"x":1,"op":"list_dir","path":1,"drive":"D"})", "!invalid type: integer `1`, expected a string@END"},
      {R, R"({"x":1,"op":"nope","drive":"D"})",
       "!unknown variant `nope`, expected " + kRequestTagList + " at line 1 column 18"},
      {R, R"({"x":1,"op":"list_drives","op":"list_drives"})", "!duplicate field `op` at line 1 column 30"},
      {R, R"({"op":"list_drives","x":"1e400"} 10)", "!trailing characters at line 1 column 34"},
      {R, R"({"op":"list_drives","x":1e400,"y":-123456789012345678901234567890e300,"z":[1e999]})",
       R"({"op":"list_drives"})"},
      {R, R"({"op":"list_drives","x":"1e400"} 1e400)", "!trailing characters at line 1 column 34"},
      {R, R"({"op":"search","query":"q","limit":1e400})", "!invalid type: floating point `1e400`, expected u32@END"},
      {R, R"({"op":"search","query":"q","limit":18446744073709551616})",
       "!invalid value: integer `18446744073709551616`, expected u32@END"},
      {R, R"({"op":"read","drive":"D","path":"f","offset":1)" + std::string(400, '0') + "}",
       "!invalid value: integer `1" + std::string(400, '0') + "`, expected u64@END"},
      {R, R"({"op":"backup_begin","drive":"d","sha256":"s","size":1,"name":"n","created":-99999999999999999999})",
       "!invalid value: integer `-99999999999999999999`, expected i64@END"},
      {R, " {\"op\":\"list_drives\"} \n", R"({"op":"list_drives"})"},
      {R, R"({"op":"list_drives","x":)" + nest(126, "") + "}", R"({"op":"list_drives"})"},
      {R, R"({"op":"list_drives","x":)" + nest(127, "") + "}", "!recursion limit exceeded at line 1 column 151"},
      {R, R"({"op":"read","drive":"D","path":"f","offset":0})",
       R"({"op":"read","drive":"D","path":"f","offset":0,"len":null})"},
      {R, R"({"op":"read","drive":"D","path":"f","offset":0,"len":null})", same},
      {R, R"({"op":"search","query":"q","limit":4294967296})",
       "!invalid value: integer `4294967296`, expected u32@END"},
      {R, R"({"op":"search","query":"q","limit":-1})", "!invalid value: integer `-1`, expected u32@END"},
      {R, R"({"op":"search","query":"q","limit":1.0})", "!invalid type: floating point `1.0`, expected u32@END"},
      {R, R"({"op":"search","query":"q","limit":"1"})", "!invalid type: string \"1\", expected u32@END"},
      {R, R"({"op":"search","query":"q","limit":1e2})", "!invalid type: floating point `100.0`, expected u32@END"},
      {R, R"({"op":"search","query":"q","limit":4294967295,"offset":4294967295})", same},
      {R, R"({"op":"list_dir","drive":1,"path":2})", "!invalid type: integer `1`, expected a string@END"},
      {R, R"({"op":"list_dir","drive":"é/\u0001\"\\\n\b\f\r\t","path":"\ud83d\ude00"})",
       R"({"op":"list_dir","drive":"é/\u0001\"\\\n\b\f\r\t","path":"😀"})"},
      {R, R"({"op":"list_dir","Drive":"D","path":""})", "!missing field `drive`@END"},

      // --- Pairing, trust and backups ---
      {R, R"({"op":"pair","code":"c","device_name":"n"})", same},
      {R, R"({"op":"pair","code":"c","device_name":"n","kind":"computer"})", same},
      {R, R"({"op":"pair","code":"c","device_name":"n","kind":"phone"})", same},
      {R, R"({"op":"pair","code":"c","device_name":"n","kind":null})", R"({"op":"pair","code":"c","device_name":"n"})"},
      {R, R"(["pair","c","n"])", R"({"op":"pair","code":"c","device_name":"n"})"},
      {R, R"(["pair","c","n","phone"])", R"({"op":"pair","code":"c","device_name":"n","kind":"phone"})"},
      {R, R"(["pair","c"])", "!invalid length 1, expected struct variant Request::Pair with 3 elements@END"},
      {R, R"(["pair","c","n",null,1])", "!invalid length 4, expected 3 elements in sequence@END"},
      {R, R"({"op":"pair","code":"c","device_name":"n","kind":"Phone"})",
       "!unknown variant `Phone`, expected `computer` or `phone`@END"},
      {R, R"({"op":"pair","code":"c","device_name":"n","kind":{"phone":null}})",
       R"({"op":"pair","code":"c","device_name":"n","kind":"phone"})"},
      {R, R"({"op":"pair","code":"c","device_name":"n","kind":{"computer":{}}})",
       R"({"op":"pair","code":"c","device_name":"n","kind":"computer"})"},
      {R, R"({"op":"pair","code":"c","device_name":"n","kind":{"phone":1}})",
       "!invalid type: integer `1`, expected unit@END"},
      {R, R"({"op":"pair","code":"c","device_name":"n","kind":{}})",
       "!invalid value: map, expected map with a single key@END"},
      {R, R"({"op":"pair","code":"c","device_name":"n","kind":{"phone":null,"computer":null}})",
       "!invalid value: map, expected map with a single key@END"},
      {R, R"({"op":"pair","code":"c","device_name":"n","kind":{"Phone":null}})",
       "!unknown variant `Phone`, expected `computer` or `phone`@END"},
      {R, R"({"op":"pair","code":"c","device_name":"n","kind":1})",
       "!invalid type: integer `1`, expected string or map@END"},
      {R, R"({"op":"pair","code":"c","device_name":"n","kind":["phone"]})",
       "!invalid type: sequence, expected string or map@END"},
      {R, R"({"op":"authenticate","certificate":"cert"})", same},
      {R, R"({"op":"add_companion","id":"abc","name":"Phone"})", same},
      {R, R"({"op":"backup_targets"})", same},
      {R, R"({"op":"backup_begin","drive":"d","sha256":"s","size":1,"name":"n"})",
       R"({"op":"backup_begin","drive":"d","sha256":"s","size":1,"name":"n","created":null})"},
      {R, R"({"op":"backup_begin","drive":"d","sha256":"s","size":1,"name":"n","created":-86400})", same},
      {R, R"({"op":"backup_begin","drive":"d","sha256":"s","size":1,"name":"n","created":1.5})",
       "!invalid type: floating point `1.5`, expected i64@END"},
      {R, R"({"op":"backup_begin","drive":"d","sha256":"s","size":1,"name":"n","created":9223372036854775808})",
       "!invalid value: integer `9223372036854775808`, expected i64@END"},
      {R, R"({"op":"backup_begin","drive":"d","sha256":"s","size":1,"name":"n","created":-9223372036854775808})",
       same},
      {R, R"(["backup_begin","d","s",1,"n"])",
       "!invalid length 4, expected struct variant Request::BackupBegin with 5 elements@END"},
      {R, R"(["backup_begin","d","s",1,"n",null])",
       R"({"op":"backup_begin","drive":"d","sha256":"s","size":1,"name":"n","created":null})"},
      {R, R"({"op":"backup_write","drive":"d","sha256":"s","offset":0,"len":16777216})", same},
      {R, R"({"op":"backup_write","drive":"d","sha256":"s","offset":0})", "!missing field `len`@END"},
      {A, R"({"kind":"paired","server_name":"Studio"})", same},
      {A, R"({"kind":"authenticated","certificate":"cert"})", same},
      {A,
       R"({"kind":"backup_targets","allowed":true,"drives":[{"name":"D","total_bytes":1000,"available_bytes":400}],)"
       R"("folder":"Kelvarun Backups/Phone","room":[0]})",
       same},
      {A, R"({"kind":"backup_targets","allowed":false,"drives":[],"folder":"f"})",
       R"({"kind":"backup_targets","allowed":false,"drives":[],"folder":"f","room":[]})"},
      {A, R"(["backup_targets",false,[],"f"])",
       R"({"kind":"backup_targets","allowed":false,"drives":[],"folder":"f","room":[]})"},
      {A, R"({"kind":"backup_targets","allowed":false,"drives":[],"folder":"f","room":null})",
       "!invalid type: null, expected a sequence@END"},
      {A, R"({"kind":"backup_status","received":5})", R"({"kind":"backup_status","received":5,"done":null})"},
      {A, R"({"kind":"backup_status","received":5,"done":"Kelvarun Backups/P/2024/01/a.jpg"})", same},
      {A, R"({"kind":"backup_status","done":null})", "!missing field `received`@END"},
      {A, R"(["backup_status",5])",
       "!invalid length 1, expected struct variant Response::BackupStatus with 2 elements@END"},

      // --- File access ---
      {R, R"({"op":"list_drives"})", same},
      {R, R"({"op":"list_dir","drive":"D","path":"a/b"})", same},
      {R, R"({"op":"read","drive":"D","path":"a/b/f.mov","offset":4,"len":100})", same},
      {R, R"({"op":"thumbnail","drive":"D","path":"a/p.jpg","max_px":512})", same},
      {R, R"({"op":"thumbnail","drive":"D","path":"a/p.jpg"})", "!missing field `max_px`@END"},
      {A, R"({"kind":"drives","drives":[{"name":"D","total_bytes":1000,"available_bytes":400}]})", same},
      {A,
       R"({"kind":"entries","entries":[{"name":"b","is_dir":true,"size":0,"modified":86400},)"
       R"({"name":"f.mov","is_dir":false,"size":10,"modified":null}]})",
       same},
      {A, R"({"kind":"file_data","size":10,"offset":4,"len":6})", same},
      {A, R"({"kind":"thumbnail_data","width":512,"height":341,"len":900})", same},
      {A, R"({"kind":"entries","entries":[]})", same},
      {A, R"({"kind":"drives","drives":[]})", same},
      {A, R"({"kind":"entries","entries":[{"name":"x","is_dir":false,"size":1,"modified":null,"mode":420}]})",
       R"({"kind":"entries","entries":[{"name":"x","is_dir":false,"size":1,"modified":null}]})"},
      {A, R"({"kind":"entries","entries":[["x",false,1,null]]})",
       R"({"kind":"entries","entries":[{"name":"x","is_dir":false,"size":1,"modified":null}]})"},
      {A, R"({"kind":"entries","entries":[["x",false,1]]})",
       "!invalid length 3, expected struct Entry with 4 elements@END"},
      {A, R"({"kind":"entries","entries":[{"name":"x","is_dir":false,"size":1}]})",
       R"({"kind":"entries","entries":[{"name":"x","is_dir":false,"size":1,"modified":null}]})"},
      {A, R"({"kind":"entries","entries":[{"name":"x","is_dir":false,"modified":1}]})", "!missing field `size`@END"},
      {A, R"({"kind":"entries","entries":[5]})", "!invalid type: integer `5`, expected struct Entry@END"},
      {A, R"({"kind":"entries","entries":{}})", "!invalid type: map, expected a sequence@END"},
      {A, R"({"kind":"drives","drives":["D"]})", "!invalid type: string \"D\", expected struct RemoteDrive@END"},
      {A, R"({"kind":"drives","drives":[["D",1]]})",
       "!invalid length 2, expected struct RemoteDrive with 3 elements@END"},
      {A, R"({"kind":"drives","drives":[["D",1,2]]})",
       R"({"kind":"drives","drives":[{"name":"D","total_bytes":1,"available_bytes":2}]})"},
      {R, R"(["list_dir","D"])", "!invalid length 1, expected struct variant Request::ListDir with 4 elements@END"},
      {R, R"({"op":"list_dir","drive":"D","path":"a","offset":5000})", same},
      {R, R"({"op":"list_dir","drive":"D","path":"a","offset":5000,"listing":"0a1b"})", same},
      {R, R"(["list_dir","D","a",5000,"0a1b"])", R"({"op":"list_dir","drive":"D","path":"a","offset":5000,"listing":"0a1b"})"},
      {R, R"({"op":"list_dir","drive":"D","path":"a","listing":null})", R"({"op":"list_dir","drive":"D","path":"a"})"},
      {R, R"({"op":"list_dir","drive":"D","path":"a","listing":7})", "!invalid type: integer `7`, expected a string@END"},
      {A, R"({"kind":"entries","entries":[],"listing":"0a1b"})", same},
      {A, R"(["entries",[],"0a1b"])", R"({"kind":"entries","entries":[],"listing":"0a1b"})"},
      {R, R"({"op":"list_dir","drive":"D","path":"a","offset":0})", R"({"op":"list_dir","drive":"D","path":"a"})"},
      {R, R"(["list_dir","D","a",10000])", R"({"op":"list_dir","drive":"D","path":"a","offset":10000})"},
      {R, R"({"op":"list_dir","drive":"D","path":"a","offset":-1})", "!invalid value: integer `-1`, expected u64@END"},
      {R, R"(["read","D","p"])", "!invalid length 2, expected struct variant Request::Read with 4 elements@END"},
      {R, R"(["read","D","p",0,null])", R"({"op":"read","drive":"D","path":"p","offset":0,"len":null})"},
      {R, R"(["thumbnail"])", "!invalid length 0, expected struct variant Request::Thumbnail with 3 elements@END"},
      {A, R"(["drives"])", "!invalid length 0, expected struct variant Response::Drives with 1 element@END"},
      {A, R"(["entries"])", "!invalid length 0, expected struct variant Response::Entries with 2 elements@END"},
      {A, R"(["file_data",1])", "!invalid length 1, expected struct variant Response::FileData with 3 elements@END"},
      {A, R"(["thumbnail_data",1,2])",
       "!invalid length 2, expected struct variant Response::ThumbnailData with 3 elements@END"},

      // --- Catalogue messages ---
      {R, R"({"op":"search","query":"beach","limit":50})", R"({"op":"search","query":"beach","limit":50,"offset":0})"},
      {R, R"({"op":"search","query":"beach","limit":50,"offset":100})", same},
      {R, R"({"op":"search","query":"beach","limit":50,"offset":null})", "!invalid type: null, expected u32@END"},
      {R, R"({"op":"search","limit":20})", "!missing field `query`@END"},
      {R, R"({"op":"search","query":"beach"})", "!missing field `limit`@END"},
      {R, R"(["search","beach",20])", R"({"op":"search","query":"beach","limit":20,"offset":0})"},
      {R, R"(["search","beach"])", "!invalid length 1, expected struct variant Request::Search with 3 elements@END"},
      {R, R"({"op":"catalog_drives","extra":1})", R"({"op":"catalog_drives"})"},
      {R, R"({"op":"file_info","drive":"D","path":"a.jpg"})", same},
      {R, R"({"op":"catalog_list","drive":"D","path":""})", same},
      {R, R"({"op":"frame_thumbnail","drive":"D","path":"v.mov","t_ms":18446744073709551615,"max_px":256})", same},
      {R, R"({"op":"transcript","drive":"D","path":"v.mov"})", same},
      {R, R"(["file_info","D"])", "!invalid length 1, expected struct variant Request::FileInfo with 2 elements@END"},
      {R, R"(["catalog_list"])",
       "!invalid length 0, expected struct variant Request::CatalogList with 4 elements@END"},
      {R, R"({"op":"catalog_list","drive":"D","path":"","offset":1000})", same},
      {R, R"({"op":"catalog_list","drive":"D","path":"","offset":1000,"listing":"0a1b"})", same},
      {R, R"(["catalog_list","D",""])", R"({"op":"catalog_list","drive":"D","path":""})"},
      {R, R"(["frame_thumbnail","D","p",1])",
       "!invalid length 3, expected struct variant Request::FrameThumbnail with 4 elements@END"},
      {R, R"(["transcript","D"])",
       "!invalid length 1, expected struct variant Request::Transcript with 2 elements@END"},
      {A, R"({"kind":"transcript_segments","language":null,"segments":[]})", same},
      {A, R"({"kind":"transcript_segments","segments":[{"start_ms":5,"end_ms":2,"text":"hi"}]})",
       R"({"kind":"transcript_segments","language":null,"segments":[{"start_ms":5,"end_ms":2,"text":"hi"}]})"},
      {A, R"({"kind":"transcript_segments","language":"en"})", "!missing field `segments`@END"},
      {A, R"(["transcript_segments",null])",
       "!invalid length 1, expected struct variant Response::TranscriptSegments with 2 elements@END"},
      {A, R"({"kind":"file_details","item":)" + kItemFolder + R"(,"details":{}})", "!missing field `tags`@END"},
      {A, R"({"kind":"file_details","item":)" + kItemFolder + R"(,"details":{},"tags":[]})", same},
      {A,
       R"({"kind":"file_details","item":)" + kItemFull +
           R"(,"details":{"ISO":"100","Format":"mp4","Frame rate":"25","Audio":"aac","Format":"mov"},)"
           R"("tags":["beach","sea"]})",
       R"({"kind":"file_details","item":)" + kItemFull +
           R"(,"details":{"Audio":"aac","Format":"mov","Frame rate":"25","ISO":"100"},"tags":["beach","sea"]})"},
      {A, R"({"kind":"file_details","item":)" + kItemFolder + R"(,"details":{"a":1},"tags":[]})",
       "!invalid type: integer `1`, expected a string@END"},
      {A, R"({"kind":"file_details","item":)" + kItemFolder + R"(,"details":[],"tags":[]})",
       "!invalid type: sequence, expected a map@END"},
      {A, R"(["file_details",)" + kItemFolder + "]",
       "!invalid length 1, expected struct variant Response::FileDetails with 3 elements@END"},
      {A, R"({"kind":"search_results","items":[)" + kItemFull + "]}", same},
      {A, R"(["search_results"])",
       "!invalid length 0, expected struct variant Response::SearchResults with 1 element@END"},
      {A, R"({"kind":"catalog_entries","entries":[)" + kItemFolder + "]}", same},
      {A, R"(["catalog_entries"])",
       "!invalid length 0, expected struct variant Response::CatalogEntries with 2 elements@END"},
      {A,
       R"({"kind":"catalog_drives","drives":[{"name":"D","volume_id":null,"online":true,"files":3,)"
       R"("total_bytes":100,"last_scanned":null},{"name":"E","volume_id":"U","online":false,"files":0,)"
       R"("total_bytes":0,"last_scanned":1700000000}]})",
       same},
      {A, R"(["catalog_drives"])",
       "!invalid length 0, expected struct variant Response::CatalogDrives with 1 element@END"},

      // --- Catalogue records ---
      {A, R"({"kind":"search_results","items":[)" + kItemRequiredOnly + "]}",
       R"({"kind":"search_results","items":[)" + kItemRequiredOnlyCanonical + "]}"},
      {A, R"({"kind":"search_results","items":[)" + kItemNullOptionals + "]}",
       R"({"kind":"search_results","items":[)" + kItemRequiredOnlyCanonical + "]}"},
      {A,
       R"({"kind":"search_results","items":[{"path":"p","name":"p","is_dir":false,"kind":"image","size":1,)"
       R"("has_thumbnail":false}]})",
       "!missing field `drive`@END"},
      {A,
       R"({"kind":"search_results","items":[{"drive":"D","path":"p","name":"p","is_dir":false,"kind":"image",)"
       R"("size":1,"online":true}]})",
       "!missing field `has_thumbnail`@END"},
      {A, R"({"kind":"search_results","items":[)" + item_with(R"("size":1)", R"("size":-1)") + "]}",
       "!invalid value: integer `-1`, expected u64@END"},
      {A, R"({"kind":"search_results","items":[)" + item_with(R"("size":1)", R"("size":1,"modified":-1)") + "]}",
       "!invalid value: integer `-1`, expected u64@END"},
      {A, R"({"kind":"search_results","items":[)" + item_with(R"("size":1)", R"("size":1,"width":4294967296)") + "]}",
       "!invalid value: integer `4294967296`, expected u32@END"},
      {A, R"({"kind":"search_results","items":[)" + item_with(R"("kind":"image")", R"("kind":"x","kind":"x")") + "]}",
       "!duplicate field `kind`@END"},
      {A, R"({"kind":"search_results","items":[)" + item_with(R"("summary":"1 byte")", R"("summary":null)") + "]}",
       "!invalid type: null, expected a string@END"},
      {A, R"({"kind":"search_results","items":[)" + item_with(R"("online":true)", R"("online":null)") + "]}",
       "!invalid type: null, expected a boolean@END"},
      {A, R"({"kind":"search_results","items":[)" + item_with(R"("drive":"D")", R"("Drive":"D")") + "]}",
       "!missing field `drive`@END"},
      {A, R"({"kind":"search_results","items":["x"]})", "!invalid type: string \"x\", expected struct CatalogItem@END"},
      {A, R"({"kind":"search_results","items":[null]})", "!invalid type: null, expected struct CatalogItem@END"},
      {A, R"({"kind":"catalog_drives","drives":[true]})", "!invalid type: boolean `true`, expected struct CatalogDrive@END"},
      {A, R"({"kind":"catalog_drives","drives":[{"name":"D","files":1,"total_bytes":1}]})",
       "!missing field `online`@END"},
      {A, R"({"kind":"transcript_segments","language":null,"segments":[1]})",
       "!invalid type: integer `1`, expected struct TranscriptSegment@END"},
      {A, R"({"kind":"transcript_segments","language":null,"segments":[{"start_ms":-1,"end_ms":0,"text":""}]})",
       "!invalid value: integer `-1`, expected u64@END"},
      {A, R"({"kind":"transcript_segments","language":null,"segments":[{"end_ms":0}]})",
       "!missing field `start_ms`@END"},

      // --- Share-link protocol ---
      {S, R"({"op":"info","share":"ID","secret":"SECRET"})", same},
      {S, R"({"op":"list","share":"ID","statement":"ST","path":"photos/2024"})", same},
      {S,
       R"({"op":"read","share":"ID","secret":"SECRET","path":"photos/a.jpg","offset":8388608,"len":8388608,)"
       R"("expect":{"size":10000000,"modified":1700000000}})",
       same},
      {S,
       R"({"op":"read","share":"ID","statement":"ST","path":"","offset":0,"len":8388608,)"
       R"("expect":{"size":10,"modified":null}})",
       same},
      {S, R"({"op":"ask_for_access","share":"ID","statement":"ST"})", same},
      {S, R"({"op":"info","share":"ID"})", same},
      {S, R"({"op":"info","share":"ID","secret":"","statement":null})", R"({"op":"info","share":"ID"})"},
      {S, R"({"op":"info","share":"ID","secret":null})", "!invalid type: null, expected a string@END"},
      {S, R"({"op":"ask_for_access","share":"ID"})", "!missing field `statement`@END"},
      {S, R"({"op":"read","share":"ID","secret":"S","path":"","offset":0})", "!missing field `len`@END"},
      {S, R"({"op":"read","offset":0})", "!missing field `share`@END"},
      {S, R"({"op":"read","share":"ID","path":"","offset":0,"len":1,"expect":{"size":5}})",
       R"({"op":"read","share":"ID","path":"","offset":0,"len":1,"expect":{"size":5,"modified":null}})"},
      {S, R"({"op":"read","share":"ID","path":"","offset":0,"len":1,"expect":{"modified":1}})",
       "!missing field `size`@END"},
      {S, R"({"op":"read","share":"ID","path":"","offset":0,"len":1,"expect":null})",
       R"({"op":"read","share":"ID","path":"","offset":0,"len":1})"},
      {S, R"({"op":"read","share":"ID","path":"","offset":0,"len":1,"expect":5})",
       "!invalid type: integer `5`, expected struct FileStamp@END"},
      {S, R"({"op":"read","share":"ID","path":"","offset":0,"len":1,"expect":[1]})",
       "!invalid length 1, expected struct FileStamp with 2 elements@END"},
      {S, R"(["info","ID"])", R"({"op":"info","share":"ID"})"},
      {S, R"(["info","ID","S",null])", R"({"op":"info","share":"ID","secret":"S"})"},
      {S, R"(["info"])", "!invalid length 0, expected struct variant ShareRequest::Info with 3 elements@END"},
      {S, R"(["list","ID"])", "!invalid length 3, expected struct variant ShareRequest::List with 6 elements@END"},
      {S, R"(["list","ID","S",null,"p"])", R"({"op":"list","share":"ID","secret":"S","path":"p"})"},
      {S, R"({"op":"list","share":"ID","secret":"S","path":"p","offset":5000})", same},
      {S, R"({"op":"list","share":"ID","secret":"S","path":"p","offset":5000,"listing":"0a1b"})", same},
      {S, R"(["list","ID","S",null,"p",5000,"0a1b"])",
       R"({"op":"list","share":"ID","secret":"S","path":"p","offset":5000,"listing":"0a1b"})"},
      {S, R"(["read","ID","","ST","p",0])",
       "!invalid length 5, expected struct variant ShareRequest::Read with 7 elements@END"},
      {S, R"(["read","ID","","ST","p",0,5])", R"({"op":"read","share":"ID","statement":"ST","path":"p","offset":0,"len":5})"},
      {S, R"(["ask_for_access","ID"])",
       "!invalid length 1, expected struct variant ShareRequest::AskForAccess with 2 elements@END"},
      {A, R"({"kind":"shared","name":"Holiday","is_dir":true,"size":0,"modified":1700000000,"expires":1702592000})",
       same},
      {A, R"({"kind":"shared","name":"a.txt","is_dir":false,"size":3,"expires":18446744073709551615})",
       R"({"kind":"shared","name":"a.txt","is_dir":false,"size":3,"modified":null,"expires":18446744073709551615})"},
      {A, R"({"kind":"shared","name":"x","is_dir":true,"size":0,"modified":null})", "!missing field `expires`@END"},
      {A, R"({"kind":"shared","is_dir":true,"size":0,"modified":null})", "!missing field `name`@END"},
      {A, R"(["shared","x"])", "!invalid length 1, expected struct SharedItem with 5 elements@END"},
      {A, R"(["shared","x",false,1,null,2])",
       R"({"kind":"shared","name":"x","is_dir":false,"size":1,"modified":null,"expires":2})"},
      {A, R"({"kind":"access_asked"})", same},
      {A, R"({"kind":"access_asked","note":1})", R"({"kind":"access_asked"})"},
  };
}

// Turns either outcome of a parse into one string that can be compared with a row's expected text:
// the value written back as JSON, or an exclamation mark and the failure text. Going through the
// writer means that a successful row checks the reader and the writer together.
std::string render(Type type, const std::string& input) {
  // Generic because each parser returns its own result type, from which the matching to_json is
  // chosen. The value is touched only after ok has been checked, and the error only in the other
  // branch.
  auto show = [](const auto& r) { return r.ok() ? to_json(*r) : "!" + r.error().to_string(); };
  // There is no default case, so a compiler that warns about unhandled enumerators will point here
  // when a Type is added.
  switch (type) {
    case Type::Request: return show(parse_request(input));
    case Type::Share: return show(parse_share_request(input));
    case Type::Response: return show(parse_response(input));
  }
  // Not reached for the three enumerators. An enum object could hold another value as far as the
  // language is concerned, so the function still needs a return here.
  return "";
}

// Runs each row once as given and, if it is expected to succeed, a second time on its canonical
// text. The checks are EXPECT, so one run reports every row that differs instead of stopping at
// the first.
TEST(Golden, EveryInputGivesItsCanonicalFormOrExactFailure) {
  for (const auto& g : table()) {
    // A copy, because the placeholder is replaced in it below while the row stays as it is.
    std::string expected = g.expected.empty() ? g.input : g.expected;
    // Looks for a single placeholder, which is enough because a failure text names one position,
    // at its end. The search also runs over an input that serves as its own expected text, so such
    // an input must not contain the placeholder itself.
    if (auto at = expected.find("@END"); at != std::string::npos) {
      expected.replace(at, 4, " at line 1 column " + std::to_string(g.input.size()));
    }
    // Rows have no names, so the input is printed to tell which one failed.
    EXPECT_EQ(render(g.type, g.input), expected) << "input: " << g.input;
    // What the writers produce reads back to itself.
    if (expected[0] != '!') {
      // For a row whose input was already canonical this repeats the check above. For the others
      // it shows that nothing is lost in writing: the offset of 0 that list_dir leaves out must be
      // read back as the same default, and the array form of error must survive as the object it
      // was turned into.
      EXPECT_EQ(render(g.type, expected), expected);
    }
  }
}

}  // namespace
}  // namespace kv::remote::protocol
