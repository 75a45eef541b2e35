#pragma once
// The saved records of the menu flows, in the configuration folder: the computer's
// account (account.json), the identity that opens people shares (share-sign-in.json),
// the unfinished downloads (share-downloads.json) and the sharing computers the user
// agreed to be seen by (share-owners.json). All hold personal data: mode 0600, written
// whole through the atomic writer.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.h"
#include "tray/src/main/flows_api.h"

namespace kv::shell {

// What the owner loses with each record file found damaged (it is kept aside and said).
inline constexpr const char* kAccountLostText = "You were signed out of your account; sign in again";
inline constexpr const char* kSignInLostText = "Your sign-in for people shares was lost; sign in again to download";
inline constexpr const char* kDownloadsLostText = "Your unfinished downloads were lost; open their links again";
inline constexpr const char* kOwnersLostText =
    "The sharing computers you let see your e-mail address were forgotten; you'll be asked again";

namespace account {

// TARVOLK_ACCOUNT_SERVICE when set, valid and not empty (unchanged); else the built-in address.
std::string service_url();

// The loaders read none from a missing file; a damaged one is kept aside, said on
// standard error and handed to the program's menu (core/src/keep_aside.h).
std::optional<SavedAccount> load(const std::filesystem::path& folder);
// The savers and removers read the file again first: one that can't be read stays as it
// is, and they fail with the read's error (which names the file).
Status save(const std::filesystem::path& folder, const SavedAccount& account);
Status remove(const std::filesystem::path& folder);

std::optional<DownloadSignIn> load_download_sign_in(const std::filesystem::path& folder);
Status save_download_sign_in(const std::filesystem::path& folder, const DownloadSignIn& sign_in);
Status forget_download_sign_in(const std::filesystem::path& folder);

// The download identity of an account signed in by e-mail; none for a browser sign-in.
std::optional<DownloadSignIn> download_sign_in_from(const SavedAccount& account);

// The text forms, as written (for tests and kvtool).
std::string to_text(const SavedAccount& account);
std::string to_text(const DownloadSignIn& sign_in);

}  // namespace account

namespace links {

struct Saved {
  std::string link;
  std::optional<std::string> name;
  bool operator==(const Saved&) const = default;
};

std::vector<Saved> load(const std::filesystem::path& folder);
// The same, failing when the file can't be read.
Result<std::vector<Saved>> read(const std::filesystem::path& folder);
// An empty list removes the file.
Status save(const std::filesystem::path& folder, const std::vector<Saved>& list);
// folder/"Share Downloads"/id
std::filesystem::path work_dir(const std::filesystem::path& folder, const std::string& id);

std::vector<std::string> load_owners(const std::filesystem::path& folder);
bool owner_knows(const std::filesystem::path& folder, const std::string& owner, const std::string& email);
Status remember_owner(const std::filesystem::path& folder, const std::string& owner, const std::string& email);

}  // namespace links

}  // namespace kv::shell
