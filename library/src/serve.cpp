/*
 * Turns a request into a pool job and its reply into an HTTP answer. dispatch records the address,
 * picks the pool by it and queues the job, which later asks the API and passes http_answer's
 * result to respond. A shed job skips the API and answers 503, on the thread that submitted the
 * job which pushed it out.
 */
#include "library/src/serve.h"

namespace kv::library {

namespace {

bool valid_header_value(const std::string& v) {
  for (unsigned char c : v) {
    // Bytes from 0x80 up pass; the unsigned type keeps them from counting as negative and so below
    // 0x20.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

HttpAnswer http_answer(const api::Reply& reply) {
  if (!valid_header_value(reply.content_type)) return HttpAnswer{};
  HttpAnswer a;
  a.status = reply.status;
  a.headers = {{"Content-Type", reply.content_type},
               {"Access-Control-Allow-Origin", "*"},
               {"Cache-Control", reply.cacheable ? "private, max-age=86400" : "no-store"}};
  a.body = reply.body;
  return a;
}

bool is_thumb_request(std::string_view address) {
  return address.find("/thumb/") != std::string_view::npos || address.find("://thumb") != std::string_view::npos;
}

Workers Workers::start() {
  // Thread names fit Linux's 15 bytes: "tarvolk-api-N" and "tarvolk-thumb-N".
  return Workers{Pool::start("tarvolk-api", 3, false), Pool::start("tarvolk-thumb", 4, true)};
}

void dispatch(const std::shared_ptr<api::Api>& api, Workers& workers, std::string method, std::string address,
              std::string body, std::function<void(HttpAnswer)> respond) {
  // Worked out before the address is moved into the job.
  bool thumb = is_thumb_request(address);
  api->received(address);
  auto job = [api, method = std::move(method), address = std::move(address), body = std::move(body),
              respond = std::move(respond)](bool busy) {
    api::Reply reply = busy ? api::Reply::error(503, "busy") : api->handle(method, address, body);
    respond(http_answer(reply));
  };
  (thumb ? workers.thumbs : workers.api).submit(std::move(job));
}

}  // namespace kv::library
