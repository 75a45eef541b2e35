// Reading a message of the largest size holds a small multiple of it at most,
// whatever its values: ignored ones pass unread, wanted ones go straight into the
// message.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/tests/heap_meter.h"
#include "remote/src/protocol/framing.h"
#include "remote/src/protocol/messages.h"

namespace kv::remote::protocol {
namespace KV_UNITY_ID {

// `head` + `unit` repeated + `tail`, as long as a frame may be.
std::string filled(const std::string& head, const std::string& unit, const std::string& sep, const std::string& tail) {
  std::string s = head;
  const size_t room = kMaxMessageBytes - head.size() - tail.size();
  while (s.size() + unit.size() + sep.size() <= head.size() + room) {
    if (s.size() > head.size()) s += sep;
    s += unit;
  }
  s += tail;
  return s;
}

struct Shape {
  const char* name;
  std::string head, unit, sep, tail;
  bool reads;  // whether the message is valid
};

TEST(MessageMemory, AFullFrameOfAnyShapeIsReadInLittleMemory) {
  constexpr size_t kLimit = 32'000'000;
  using Parse = std::function<bool(const std::string&)>;
  const Parse request = [](const std::string& s) { return parse_request(s).ok(); };
  const Parse share = [](const std::string& s) { return parse_share_request(s).ok(); };
  const Parse response = [](const std::string& s) { return parse_response(s).ok(); };
  struct Kind {
    const char* name;
    Parse parse;
    std::string tagged;  // an object with its tag and fields, ready for one more key
  };
  const std::vector<Kind> kinds = {
      {"request", request, R"({"op":"list_dir","drive":"D","path":"p",)"},
      {"share request", share, R"({"op":"info","share":"S",)"},
      {"response", response, R"({"kind":"file_data","size":1,"offset":0,"len":1,)"},
  };
  // Values of an ignored key, and the same with the tag after them.
  const std::vector<Shape> ignored = {
      {"zeros", R"("x":[)", "0", ",", "]}", true},
      {"empty objects", R"("x":[)", "{}", ",", "]}", true},
      {"short strings", R"("x":[)", R"("")", ",", "]}", true},
      {"many keys", R"("x":{)", R"("a":0)", ",", "}}", true},
      {"one long string", R"("x":")", "a", "", "\"}", true},
      {"numbers too large for a double", R"("x":[)", "1e999", ",", "]}", true},
      {"nested to the limit", R"("x":[)", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", ",", "]}", true},
  };
  // Every shape in a request; some with the tag after them (read twice); the other
  // message types with one shape each.
  struct Case {
    const Kind& kind;
    const Shape& shape;
    bool tag_last;
  };
  std::vector<Case> cases;
  for (const auto& shape : ignored) cases.push_back({kinds[0], shape, false});
  cases.push_back({kinds[0], ignored[0], true});
  cases.push_back({kinds[1], ignored[1], false});
  cases.push_back({kinds[2], ignored[3], true});
  for (const auto& [k, shape, tag_last] : cases) {
    SCOPED_TRACE(std::string(k.name) + ", " + shape.name + (tag_last ? ", tag last" : ""));
    std::string text;
    if (tag_last) {
      // {"x":..., then the tagged object's members
      std::string members = k.tagged.substr(1, k.tagged.size() - 2);
      text = filled("{" + shape.head, shape.unit, shape.sep,
                    shape.tail.substr(0, shape.tail.size() - 1) + "," + members + "}");
    } else {
      text = filled(k.tagged + shape.head, shape.unit, shape.sep, shape.tail);
    }
    const size_t before = kv::testing::heap_mark();
    EXPECT_EQ(k.parse(text), shape.reads);
    EXPECT_LT(kv::testing::heap_peak() - before, kLimit);
  }
  // Values that are read: long lists of small records, and one long text.
  const std::vector<Shape> wanted = {
      {"entries by position", R"({"kind":"entries","entries":[)", R"(["",false,0,null])", ",", "]}", true},
      {"catalogue items", R"({"kind":"search_results","items":[)",
       R"({"drive":"","path":"","name":"","is_dir":false,"kind":"","size":0,"online":false,"has_thumbnail":false,)"
       R"("summary":""})",
       ",", "]}", true},
      {"one long text", R"({"kind":"error","message":")", "m", "", "\"}", true},
  };
  for (const auto& shape : wanted) {
    SCOPED_TRACE(shape.name);
    const std::string text = filled(shape.head, shape.unit, shape.sep, shape.tail);
    const size_t before = kv::testing::heap_mark();
    EXPECT_EQ(response(text), shape.reads);
    EXPECT_LT(kv::testing::heap_peak() - before, kLimit);
  }
}

}  // namespace
}  // namespace kv::remote::protocol
