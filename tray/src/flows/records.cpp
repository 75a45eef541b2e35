/*
 * Keeps four small JSON records in the config folder: the signed-in account, the sign-in used for
 * downloads, the unfinished downloads, and the sharing computers that already know an address.
 * Each record has a parser that checks its fields, and loading and saving both go through it. A
 * write first reads the file already there, so a record that can't be read is never replaced by a
 * new one. Nothing is cached, so each call works on the file as it is then, and the folder is
 * chosen by the caller.
 */
#include "tray/src/flows/records.h"

#include <algorithm>

#include "account/src/client.h"
#include "core/src/fs.h"
#include "core/src/keep_aside.h"
#include "core/src/json.h"

namespace kv::shell {

namespace {

// These names are how existing records are found again: renaming one makes the saved state look
// missing.
constexpr const char* kAccountFile = "account.json";
constexpr const char* kSignInFile = "share-sign-in.json";
constexpr const char* kDownloadsFile = "share-downloads.json";
constexpr const char* kOwnersFile = "share-owners.json";

// Mode 0600 lets only the file's owner read and write it, which matters because two of the records
// hold session tokens.
const fs::WriteOptions kPrivate{.mode = 0600, .create_parents = true, .parent_mode = 0777};

// Duplicate keys are refused, so a file with two "token" fields counts as damaged instead of one
// of them being picked. The records nest only a few levels, well within 16.
Result<json::Node> parse_json(std::string_view text) {
  return json::parse(text, {.max_depth = 16, .refuse_duplicate_keys = true});
}

// Reads one record file: none when missing; a damaged one is set aside and said (the
// owner learns `lost` in the menu); one that can't be read is said, read as none, and
// left as it is.
template <class T, class Parse>
std::optional<T> read_record(const std::filesystem::path& path, Parse parse, const std::string& lost) {
  // An error and a missing file both come out as none here. Callers that must tell them apart use
  // fs::read_state_file directly, as links::read does.
  auto read = fs::read_state_file<T>(path, parse, lost);
  if (read) return std::move(*read);
  return std::nullopt;
}

// Writes `text` over the record file `path` once it has read it again: one that can't be
// read stays as it is, and the save fails with the read's error.
template <class T, class Parse>
Status save_record(const std::filesystem::path& path, Parse parse, const std::string& lost, const std::string& text) {
  // Only success matters; the value read is dropped. KV_CHECK returns the error before anything is
  // written.
  KV_CHECK(fs::read_state_file<T>(path, parse, lost));
  return fs::write_atomic(path, text, kPrivate);
}

// A required text field.
Result<std::string> text_of(const json::Fields& f, std::string_view name) {
  KV_TRY(const json::Node* node, f.required(name));
  return json::get_string(*node);
}

// An optional text field: missing or null gives none, another type fails.
Result<std::optional<std::string>> maybe_text_of(const json::Fields& f, std::string_view name) {
  KV_TRY(const json::Node* node, f.optional(name));
  // Null counts as missing because the downloads list writes null for a download without a name.
  if (!node || node->is_null()) return std::optional<std::string>();
  KV_TRY(std::string text, json::get_string(*node));
  return std::optional<std::string>(std::move(text));
}

struct SessionFields {
  std::string token, account;
};
// Reads the nested "session" object that the account and the download sign-in share. Both fields
// are required, so a session without its token fails the whole record.
Result<SessionFields> session_of(const json::Fields& f) {
  KV_TRY(const json::Node* node, f.required("session"));
  KV_TRY(auto inner, json::Fields::of(*node, "a session"));
  KV_TRY(std::string token, text_of(inner, "token"));
  KV_TRY(std::string account, text_of(inner, "account"));
  return SessionFields{std::move(token), std::move(account)};
}

// The writing side of session_of: the keys must match, or saved records can't be read back.
json::Json session_json(const std::string& token, const std::string& account) {
  json::Json s = json::Json::object();
  s["token"] = token;
  s["account"] = account;
  return s;
}

}  // namespace

namespace account {

std::string service_url() { return kv::account::service_address(); }

// A missing email leaves its key out altogether, which account_from_text reads back as none.
std::string to_text(const SavedAccount& a) {
  json::Json j = json::Json::object();
  j["service"] = a.service;
  j["session"] = session_json(a.token, a.account);
  j["certificate"] = a.certificate;
  if (a.email) j["email"] = *a.email;
  return json::pretty(j);
}

std::string to_text(const DownloadSignIn& s) {
  json::Json j = json::Json::object();
  j["service"] = s.service;
  j["email"] = s.email;
  j["session"] = session_json(s.token, s.account);
  return json::pretty(j);
}

namespace {

// Everything but the email is required; without one of the others the record doesn't parse.
Result<SavedAccount> account_from_text(std::string_view text) {
  KV_TRY(json::Node node, parse_json(text));
  KV_TRY(auto f, json::Fields::of(node, "an account"));
  KV_TRY(std::string service, text_of(f, "service"));
  KV_TRY(SessionFields session, session_of(f));
  KV_TRY(std::string certificate, text_of(f, "certificate"));
  KV_TRY(auto email, maybe_text_of(f, "email"));
  // Filled by position, and four of the five values are plain strings, so a swapped pair would
  // still compile. Keep this in step with the struct's member order.
  return SavedAccount{session.account, email, session.token, service, certificate};
}

}  // namespace

std::optional<SavedAccount> load(const std::filesystem::path& folder) {
  return read_record<SavedAccount>(folder / kAccountFile, account_from_text, kAccountLostText);
}

Status save(const std::filesystem::path& folder, const SavedAccount& account) {
  return save_record<SavedAccount>(folder / kAccountFile, account_from_text, kAccountLostText, to_text(account));
}

// The status matters to signing out, which must not go on while the saved account is still there.
Status remove(const std::filesystem::path& folder) { return fs::remove_state_file(folder / kAccountFile); }

namespace {

Result<DownloadSignIn> sign_in_from_text(std::string_view text) {
  KV_TRY(json::Node node, parse_json(text));
  KV_TRY(auto f, json::Fields::of(node, "a sign-in"));
  KV_TRY(std::string service, text_of(f, "service"));
  KV_TRY(std::string email, text_of(f, "email"));
  KV_TRY(SessionFields session, session_of(f));
  // Positional as well, and in an order of its own: the email comes first here, the account last.
  return DownloadSignIn{email, service, session.token, session.account};
}

}  // namespace

std::optional<DownloadSignIn> load_download_sign_in(const std::filesystem::path& folder) {
  return read_record<DownloadSignIn>(folder / kSignInFile, sign_in_from_text, kSignInLostText);
}

Status save_download_sign_in(const std::filesystem::path& folder, const DownloadSignIn& sign_in) {
  return save_record<DownloadSignIn>(folder / kSignInFile, sign_in_from_text, kSignInLostText, to_text(sign_in));
}

Status forget_download_sign_in(const std::filesystem::path& folder) {
  return fs::remove_state_file(folder / kSignInFile);
}

// Lets the signed-in account serve for downloads too. An account without an email can't, since
// people shares are matched by address.
std::optional<DownloadSignIn> download_sign_in_from(const SavedAccount& a) {
  if (!a.email) return std::nullopt;
  return DownloadSignIn{*a.email, a.service, a.token, a.account};
}

}  // namespace account

namespace links {

namespace {

// One bad entry fails the whole list instead of being skipped, so a damaged list isn't quietly
// shortened at the next save.
Result<std::vector<Saved>> downloads_from_text(std::string_view text) {
  KV_TRY(json::Node node, parse_json(text));
  if (!node.is_array()) return json::invalid_type(node, "a list of downloads");
  std::vector<Saved> out;
  for (const auto& item : node.items) {
    KV_TRY(auto f, json::Fields::of(item, "a download"));
    KV_TRY(std::string link, text_of(f, "link"));
    KV_TRY(auto name, maybe_text_of(f, "name"));
    out.push_back({std::move(link), std::move(name)});
  }
  return out;
}

}  // namespace

// Passes a read failure on, where load turns it into an empty list. A caller that will save later
// needs this one to know whether the list was really read. No file gives an empty list.
Result<std::vector<Saved>> read(const std::filesystem::path& folder) {
  KV_TRY(auto list, fs::read_state_file<std::vector<Saved>>(folder / kDownloadsFile, downloads_from_text,
                                                            kDownloadsLostText));
  return list.value_or(std::vector<Saved>{});
}

std::vector<Saved> load(const std::filesystem::path& folder) { return read(folder).value_or(std::vector<Saved>{}); }

Status save(const std::filesystem::path& folder, const std::vector<Saved>& list) {
  auto path = folder / kDownloadsFile;
  // An empty list is stored as no file at all, which read gives back as an empty list.
  if (list.empty()) return fs::remove_state_file(path);
  json::Json array = json::Json::array();
  for (const auto& s : list) {
    json::Json j = json::Json::object();
    j["link"] = s.link;
    // The name key is written even without a name, as null.
    j["name"] = s.name ? json::Json(*s.name) : json::Json(nullptr);
    array.push_back(std::move(j));
  }
  return save_record<std::vector<Saved>>(path, downloads_from_text, kDownloadsLostText, json::pretty(array));
}

// Only builds the path and creates nothing. Each download id gets a folder of its own, so two
// downloads don't mix their files.
std::filesystem::path work_dir(const std::filesystem::path& folder, const std::string& id) {
  return folder / "Share Downloads" / id;
}

namespace {

// A flat list of strings, one per pair of owner and address.
Result<std::vector<std::string>> owners_from_text(std::string_view text) {
  KV_TRY(json::Node node, parse_json(text));
  if (!node.is_array()) return json::invalid_type(node, "a list of sharing computers");
  std::vector<std::string> out;
  for (const auto& item : node.items) {
    KV_TRY(std::string entry, json::get_string(item));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::vector<std::string> load_owners(const std::filesystem::path& folder) {
  return read_record<std::vector<std::string>>(folder / kOwnersFile, owners_from_text, kOwnersLostText)
      .value_or(std::vector<std::string>{});
}

// Compares whole entries, built as in remember_owner: owner, a space, email. The match is exact,
// so an address written in other capitals counts as unknown.
bool owner_knows(const std::filesystem::path& folder, const std::string& owner, const std::string& email) {
  auto list = load_owners(folder);
  return std::find(list.begin(), list.end(), owner + " " + email) != list.end();
}

Status remember_owner(const std::filesystem::path& folder, const std::string& owner, const std::string& email) {
  const auto path = folder / kOwnersFile;
  // A failed read returns here. Going on with an empty list would overwrite the remembered owners
  // with just the new one.
  KV_TRY(auto read, fs::read_state_file<std::vector<std::string>>(path, owners_from_text, kOwnersLostText));
  auto list = read.value_or(std::vector<std::string>{});
  std::string entry = owner + " " + email;
  // A pair already listed isn't added twice: two entries plus a new one make three, while
  // repeating one leaves two.
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
  return fs::write_atomic(path, json::pretty(json::Json(list)), kPrivate);
}

}  // namespace links

}  // namespace kv::shell
