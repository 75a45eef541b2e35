/*
 * Turns parsed JSON nodes into the account API's typed records and writes some of them back. A
 * read first wraps the node with Fields::of, then takes its fields one at a time; KV_TRY leaves at
 * the first failure, so the caller gets a complete record or an error, never half of one. Nested
 * records go through the same functions: a poll answer reads its session and the computers list
 * reads its entries, so a fault deep inside fails the whole answer.
 */
#include "account/src/records.h"

namespace kv::account {
namespace {

Result<std::string> text(const json::Fields& f, std::string_view name) {
  KV_TRY(const json::Node* n, f.required(name));
  return json::get_string(*n);
}

// Reads a required list of strings. An empty list is a valid value, but a missing field, a value
// that isn't an array or a single item that isn't a string fails the whole read, and the items
// collected before it are dropped.
Result<std::vector<std::string>> texts(const json::Fields& f, std::string_view name) {
  KV_TRY(const json::Node* n, f.required(name));
  if (!n->is_array()) return json::invalid_type(*n, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : n->items) {
    KV_TRY(std::string s, json::get_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<SignIn> SignIn::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "struct SignIn"));
  SignIn r;
  KV_TRY(r.url, text(f, "url"));
  KV_TRY(r.code, text(f, "code"));
  KV_TRY(r.secret, text(f, "secret"));
  return r;
}

Result<Session> Session::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "struct Session"));
  Session r;
  KV_TRY(r.token, text(f, "token"));
  KV_TRY(r.account, text(f, "account"));
  return r;
}

json::Json Session::to_json() const {
  json::Json j = json::Json::object();
  j["token"] = token;
  j["account"] = account;
  return j;
}

Result<PollResponse> PollResponse::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "internally tagged enum PollResponse"));
  KV_TRY(std::string status, text(f, "status"));
  // A pending answer ignores a session field even when one is present, so done() can be true only
  // after the status `done`.
  if (status == "pending") return PollResponse{};
  if (status == "done") {
    KV_TRY(const json::Node* s, f.required("session"));
    KV_TRY(Session session, Session::read(*s));
    return PollResponse{std::move(session)};
  }
  // The node is fetched a second time because text() handed back only the string, while the error
  // needs the node's end as its position in the input.
  KV_TRY(const json::Node* s, f.required("status"));
  return json::error_at("unknown variant `" + status + "`, expected `pending` or `done`", s->end);
}

Result<EmailStartResponse> EmailStartResponse::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "struct EmailStartResponse"));
  EmailStartResponse r;
  KV_TRY(r.attempt, text(f, "attempt"));
  return r;
}

Result<EmailSession> EmailSession::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "struct EmailSession"));
  EmailSession r;
  KV_TRY(r.email, text(f, "email"));
  KV_TRY(r.token, text(f, "token"));
  KV_TRY(r.account, text(f, "account"));
  return r;
}

Result<ChallengeResponse> ChallengeResponse::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "struct ChallengeResponse"));
  ChallengeResponse r;
  KV_TRY(r.challenge, text(f, "challenge"));
  return r;
}

Result<CertificateResponse> CertificateResponse::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "struct CertificateResponse"));
  CertificateResponse r;
  KV_TRY(r.certificate, text(f, "certificate"));
  return r;
}

Result<StatementResponse> StatementResponse::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "struct StatementResponse"));
  StatementResponse r;
  KV_TRY(r.statement, text(f, "statement"));
  return r;
}

Result<AccountComputer> AccountComputer::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "struct AccountComputer"));
  AccountComputer r;
  KV_TRY(const json::Node* device, f.required("device"));
  KV_TRY(std::string key, json::get_string(*device));
  // The key may come as hex or as base32. The key parser knows nothing of the JSON around it, so
  // its message is wrapped again with the position of the device value.
  auto parsed = parse_public_key(key);
  if (!parsed.ok()) return json::error_at(parsed.error().message(), device->end);
  r.device = *parsed;
  KV_TRY(r.name, text(f, "name"));
  KV_TRY(const json::Node* seen, f.required("last_seen"));
  KV_TRY(r.last_seen, json::get_u64(*seen));
  return r;
}

json::Json AccountComputer::to_json() const {
  json::Json j = json::Json::object();
  // Written as 64 hex digits whatever form was read, so a key that came in as base32 goes out as a
  // different text for the same bytes.
  j["device"] = key_text(device);
  j["name"] = name;
  j["last_seen"] = last_seen;
  return j;
}

Result<ComputersResponse> ComputersResponse::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "struct ComputersResponse"));
  KV_TRY(const json::Node* list, f.required("computers"));
  if (!list->is_array()) return json::invalid_type(*list, "a sequence");
  ComputersResponse r;
  // One bad entry refuses the whole list instead of being skipped, so a caller can't mistake a
  // shortened list for a complete one. Order and duplicates stay as they came.
  for (const auto& item : list->items) {
    KV_TRY(AccountComputer c, AccountComputer::read(item));
    r.computers.push_back(std::move(c));
  }
  return r;
}

Result<InviteOutcome> InviteOutcome::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "struct InviteOutcome"));
  InviteOutcome r;
  // Both lists are required even when empty: an answer with only `sent` is an error, not a sign
  // that nothing failed.
  KV_TRY(r.sent, texts(f, "sent"));
  KV_TRY(r.failed, texts(f, "failed"));
  return r;
}

json::Json InviteOutcome::to_json() const {
  json::Json j = json::Json::object();
  j["sent"] = sent;
  j["failed"] = failed;
  return j;
}

Result<ErrorResponse> ErrorResponse::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "struct ErrorResponse"));
  ErrorResponse r;
  KV_TRY(r.error, text(f, "error"));
  return r;
}

// Fields::of is called for its check alone: a node that isn't an object fails there, and whatever
// fields an object holds are ignored.
Result<Empty> Empty::read(const json::Node& node) {
  KV_TRY(auto f, json::Fields::of(node, "struct Empty"));
  (void)f;
  return Empty{};
}

}  // namespace kv::account
