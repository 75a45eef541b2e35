#pragma once
// One request of the "tarvolk" scheme as the window host and the test bridge answer it:
// recorded with the data API, queued on the right pool, answered with the HTTP headers.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library/src/api.h"
#include "library/src/pool.h"

namespace kv::library {

// The answer handed to the web view.
struct HttpAnswer {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The reply with its headers: content type, "Access-Control-Allow-Origin: *" and the
// cache rule. A header value HTTP can't carry gives the empty 200 answer.
HttpAnswer http_answer(const api::Reply& reply);

// Whether the address asks for a thumbnail (it goes to the newest-first pool).
bool is_thumb_request(std::string_view address);

struct Workers {
  Pool api;
  Pool thumbs;
  static Workers start();
};

// Records the request, queues it and answers later through `respond` (any thread).
void dispatch(const std::shared_ptr<api::Api>& api, Workers& workers, std::string method, std::string address,
              std::string body, std::function<void(HttpAnswer)> respond);

}  // namespace kv::library
