#pragma once
// The records of the account service's API: answers are read strictly (every listed
// field required, a field given twice refused, other fields ignored).

#include <optional>
#include <string>
#include <vector>

#include "account/src/token.h"
#include "core/src/error.h"
#include "core/src/json.h"

namespace kv::account {

// Answer of the sign-in start: the page to open, the code to show, the secret to poll with.
struct SignIn {
  std::string url, code, secret;
  static Result<SignIn> read(const json::Node& node);
};

// A signed-in session: the bearer token and the account's identifier.
struct Session {
  std::string token, account;
  static Result<Session> read(const json::Node& node);
  json::Json to_json() const;  // token first, account second
  bool operator==(const Session&) const = default;
};

// A sign-in's state: pending (no session) or done with its session.
struct PollResponse {
  std::optional<Session> session;
  bool done() const { return session.has_value(); }
  static Result<PollResponse> read(const json::Node& node);
};

struct EmailStartResponse {
  std::string attempt;
  static Result<EmailStartResponse> read(const json::Node& node);
};

// Answer of a verified e-mail code: the confirmed address and the session's fields, side by side.
struct EmailSession {
  std::string email, token, account;
  Session session() const { return {token, account}; }
  static Result<EmailSession> read(const json::Node& node);
};

struct ChallengeResponse {
  std::string challenge;
  static Result<ChallengeResponse> read(const json::Node& node);
};

struct CertificateResponse {
  std::string certificate;
  static Result<CertificateResponse> read(const json::Node& node);
};

struct StatementResponse {
  std::string statement;
  static Result<StatementResponse> read(const json::Node& node);
};

// One computer of the account.
struct AccountComputer {
  PublicKey device{};
  std::string name;
  uint64_t last_seen = 0;  // Unix seconds
  static Result<AccountComputer> read(const json::Node& node);
  json::Json to_json() const;
  bool operator==(const AccountComputer&) const = default;
};

struct ComputersResponse {
  std::vector<AccountComputer> computers;
  static Result<ComputersResponse> read(const json::Node& node);
};

// The addresses the service invited and those it failed to invite.
struct InviteOutcome {
  std::vector<std::string> sent, failed;
  static Result<InviteOutcome> read(const json::Node& node);
  json::Json to_json() const;
  bool operator==(const InviteOutcome&) const = default;
};

// The body of a refused request; its text is shown unchanged.
struct ErrorResponse {
  std::string error;
  static Result<ErrorResponse> read(const json::Node& node);
};

// The answer of calls that return nothing: any JSON object.
struct Empty {
  static Result<Empty> read(const json::Node& node);
};

// A key proof: the service's challenge and the base64url signature of its registration message.
struct KeyProof {
  std::string challenge, signature;
};

}  // namespace kv::account
