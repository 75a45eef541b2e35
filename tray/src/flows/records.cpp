#include "tray/src/flows/records.h"

#include <algorithm>
#include <system_error>

#include "account/src/client.h"
#include "core/src/fs.h"
#include "core/src/json.h"

namespace kv::shell {

namespace {

constexpr const char* kAccountFile = "account.json";
constexpr const char* kSignInFile = "share-sign-in.json";
constexpr const char* kDownloadsFile = "share-downloads.json";
constexpr const char* kOwnersFile = "share-owners.json";

const fs::WriteOptions kPrivate{.mode = 0600, .create_parents = true, .parent_mode = 0777};

std::optional<json::Node> read_json(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  auto node = json::parse(*text, {.max_depth = 16, .refuse_duplicate_keys = true});
  if (!node) return std::nullopt;
  return std::move(*node);
}

// A required text field; none when missing or not a text.
std::optional<std::string> text_of(const json::Fields& f, std::string_view name) {
  auto node = f.required(name);
  if (!node) return std::nullopt;
  auto text = json::get_string(**node);
  if (!text) return std::nullopt;
  return *text;
}

// An optional text field: missing or null gives none, another type fails.
std::optional<std::optional<std::string>> maybe_text_of(const json::Fields& f, std::string_view name) {
  auto node = f.optional(name);
  if (!node) return std::nullopt;
  if (!*node || (*node)->is_null()) return std::optional<std::string>();
  auto text = json::get_string(**node);
  if (!text) return std::nullopt;
  return std::optional<std::string>(*text);
}

struct SessionFields {
  std::string token, account;
};
std::optional<SessionFields> session_of(const json::Fields& f) {
  auto node = f.required("session");
  if (!node) return std::nullopt;
  auto inner = json::Fields::of(**node, "a session");
  if (!inner) return std::nullopt;
  auto token = text_of(*inner, "token");
  auto account = text_of(*inner, "account");
  if (!token || !account) return std::nullopt;
  return SessionFields{*token, *account};
}

json::Json session_json(const std::string& token, const std::string& account) {
  json::Json s = json::Json::object();
  s["token"] = token;
  s["account"] = account;
  return s;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

namespace account {

std::string service_url() { return kv::account::service_address(); }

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

std::optional<SavedAccount> load(const std::filesystem::path& folder) {
  auto node = read_json(folder / kAccountFile);
  if (!node) return std::nullopt;
  auto f = json::Fields::of(*node, "an account");
  if (!f) return std::nullopt;
  auto service = text_of(*f, "service");
  auto session = session_of(*f);
  auto certificate = text_of(*f, "certificate");
  auto email = maybe_text_of(*f, "email");
  if (!service || !session || !certificate || !email) return std::nullopt;
  return SavedAccount{session->account, *email, session->token, *service, *certificate};
}

Status save(const std::filesystem::path& folder, const SavedAccount& account) {
  return fs::write_atomic(folder / kAccountFile, to_text(account), kPrivate);
}

void remove(const std::filesystem::path& folder) { remove_quietly(folder / kAccountFile); }

std::optional<DownloadSignIn> load_download_sign_in(const std::filesystem::path& folder) {
  auto node = read_json(folder / kSignInFile);
  if (!node) return std::nullopt;
  auto f = json::Fields::of(*node, "a sign-in");
  if (!f) return std::nullopt;
  auto service = text_of(*f, "service");
  auto email = text_of(*f, "email");
  auto session = session_of(*f);
  if (!service || !email || !session) return std::nullopt;
  return DownloadSignIn{*email, *service, session->token, session->account};
}

Status save_download_sign_in(const std::filesystem::path& folder, const DownloadSignIn& sign_in) {
  return fs::write_atomic(folder / kSignInFile, to_text(sign_in), kPrivate);
}

void forget_download_sign_in(const std::filesystem::path& folder) { remove_quietly(folder / kSignInFile); }

std::optional<DownloadSignIn> download_sign_in_from(const SavedAccount& a) {
  if (!a.email) return std::nullopt;
  return DownloadSignIn{*a.email, a.service, a.token, a.account};
}

}  // namespace account

namespace links {

std::vector<Saved> load(const std::filesystem::path& folder) {
  auto node = read_json(folder / kDownloadsFile);
  if (!node || !node->is_array()) return {};
  std::vector<Saved> out;
  for (const auto& item : node->items) {
    auto f = json::Fields::of(item, "a download");
    if (!f) return {};
    auto link = text_of(*f, "link");
    auto name = maybe_text_of(*f, "name");
    if (!link || !name) return {};
    out.push_back({*link, *name});
  }
  return out;
}

Status save(const std::filesystem::path& folder, const std::vector<Saved>& list) {
  auto path = folder / kDownloadsFile;
  if (list.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Error::from_errno(ec.value(), "couldn't remove " + path.string());
    return ok();
  }
  json::Json array = json::Json::array();
  for (const auto& s : list) {
    json::Json j = json::Json::object();
    j["link"] = s.link;
    j["name"] = s.name ? json::Json(*s.name) : json::Json(nullptr);
    array.push_back(std::move(j));
  }
  return fs::write_atomic(path, json::pretty(array), kPrivate);
}

std::filesystem::path work_dir(const std::filesystem::path& folder, const std::string& id) {
  return folder / "Share Downloads" / id;
}

std::vector<std::string> load_owners(const std::filesystem::path& folder) {
  auto node = read_json(folder / kOwnersFile);
  if (!node || !node->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : node->items) {
    if (!item.is_string()) return {};
    out.push_back(item.text);
  }
  return out;
}

bool owner_knows(const std::filesystem::path& folder, const std::string& owner, const std::string& email) {
  auto list = load_owners(folder);
  return std::find(list.begin(), list.end(), owner + " " + email) != list.end();
}

Status remember_owner(const std::filesystem::path& folder, const std::string& owner, const std::string& email) {
  auto list = load_owners(folder);
  std::string entry = owner + " " + email;
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
  return fs::write_atomic(folder / kOwnersFile, json::pretty(json::Json(list)), kPrivate);
}

}  // namespace links

}  // namespace kv::shell
