/*
 * Runs one maintenance command against an open store and turns its outcome into an exit status, 0
 * or 1. RunMaintenance picks the command from the options and hands over to one of the run
 * functions, which print results to out. maintenanceCommand repeats the same order of choice to
 * name the command, so the two must change together. runMetricsTokenNewCLI and ReadMetricsToken
 * are a pair: they share one setting and must be given the same AES key.
 */
#include "maintenance.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/log.h"
#include "common/net.h"
#include "common/seal.h"
#include "common/text.h"
#include "store/settings.h"

namespace quenlar {
namespace {

// Adds the newline before a single write, and flushes so that a program reading the output through
// a pipe gets each line at once.
template <class... Args>
void printLine(std::FILE* out, fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

// Loopback passes this check too, since only kInvalid is refused; runWhitelistCLI therefore asks
// isLoopbackToken separately.
bool validWhitelistToken(std::string_view text) {
  return model::CheckWhitelistCIDR(text) != model::WhitelistCIDRCheck::kInvalid;
}

bool isLoopbackToken(std::string_view text) {
  return model::CheckWhitelistCIDR(text) == model::WhitelistCIDRCheck::kLoopback;
}

std::string maintenanceCommand(const config::Maintenance& m) {
  // The order RunMaintenance picks them in.
  if (m.ResetPassword) return "reset-password";
  // Add comes before remove and remove before list, as inside runWhitelistCLI: with both an add
  // and a remove given, only the add is done.
  if (!m.WhitelistAdd.empty()) return "whitelist-add";
  if (!m.WhitelistRemove.empty()) return "whitelist-remove";
  if (m.WhitelistList) return "whitelist-list";
  if (!m.SetInboundMode.empty()) return "set-inbound-mode";
  if (m.MetricsTokenNew) return "metrics-token-new";
  return "";
}

std::string missingDataDir(const std::string& command, const std::string& data_dir) {
  const std::string dir = data_dir.empty() ? "./data" : data_dir;
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    return fmt::format("{}: data directory {} is not a directory", command, common::Quote(dir));
  }
  // The message shows the absolute path, so that a relative name tells which working directory it
  // was taken from: "./data" under /srv/app is shown as /srv/app/data. If it cannot be resolved,
  // the name is shown as given.
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  const std::string shown = ec ? dir : abs.lexically_normal().string();
  return fmt::format(
      "{}: data directory {} does not exist; nothing was changed. Pass -data with the "
      "directory the service uses (scripts/run uses ./data in the repository)",
      command, common::Quote(shown));
}

int runResetPasswordCLI(store::Store& st, const config::Config& cfg, std::FILE* out) {
  auto res = st.ResetAdminPassword();
  // Printed before the error is looked at, because a result can carry both a password and an
  // error. Returning first would lose a password that is already in force.
  if (!res.password.empty()) printLine(out, "NEW_ADMIN_PASSWORD={}", res.password);
  if (res.err) {
    common::Logf("reset-password: {}", res.err->Text());
    // A password that was made is in force even if its file could not be written.
    return res.password.empty() ? 1 : 0;
  }
  // Only the user and the file's path go to the log; the password itself is written to out.
  common::Logf("admin password reset for user {}; new password written to {}/{}",
               common::Quote(res.user), cfg.DataDir, store::kInitialPasswordFile);
  return 0;
}

// Does one action per call: add if add_raw is set, else remove if remove_raw is set, else list.
// Errors go to out as WHITELIST_ERROR lines, not to the log.
int runWhitelistCLI(contracts::Store& st, bool list, const std::string& add_raw,
                    const std::string& remove_raw, const std::string& note, std::FILE* out) {
  if (!add_raw.empty()) {
    const std::string add(common::TrimSpace(add_raw));
    if (!validWhitelistToken(add)) {
      printLine(out, "WHITELIST_ERROR=invalid IP/CIDR {}", common::Quote(add));
      return 1;
    }
    if (isLoopbackToken(add)) {
      printLine(out, "WHITELIST_ERROR=loopback (127.0.0.0/8, ::1) is always allowed; not stored");
      return 1;
    }
    // Adding an entry that exists already succeeds with the stored ID and leaves its note alone,
    // so the command can be repeated. If the list cannot be read, the upsert below still decides
    // the outcome.
    auto entries = st.ListWhitelist();
    if (entries) {
      for (const auto& e : *entries) {
        if (common::EqualFold(common::TrimSpace(e.CIDR), add)) {
          printLine(out, "WHITELIST_ADDED={}", e.CIDR);
          printLine(out, "WHITELIST_ID={}", e.ID);
          return 0;
        }
      }
    }
    model::WhitelistIP w;
    w.CIDR = add;
    w.Note = std::string(common::TrimSpace(note));
    auto saved = st.UpsertWhitelist(w);
    if (!saved) {
      printLine(out, "WHITELIST_ERROR={}", saved.error().Text());
      return 1;
    }
    // Printed from the saved row rather than from w, whose ID was never set here.
    printLine(out, "WHITELIST_ADDED={}", saved->CIDR);
    printLine(out, "WHITELIST_ID={}", saved->ID);
    return 0;
  }
  if (!remove_raw.empty()) {
    const std::string value(common::TrimSpace(remove_raw));
    auto entries = st.ListWhitelist();
    if (!entries) {
      printLine(out, "WHITELIST_ERROR={}", entries.error().Text());
      return 1;
    }
    int removed = 0;
    for (const auto& e : *entries) {
      // The value may be an ID, matched exactly, or an address, matched without regard to case. It
      // is not validated first, so a malformed entry can still be removed by its text. Only
      // deletions that succeed are counted, and a count of 0 gives exit status 1.
      if (e.ID == value || common::EqualFold(common::TrimSpace(e.CIDR), value)) {
        if (st.DeleteWhitelist(e.ID)) ++removed;
      }
    }
    printLine(out, "WHITELIST_REMOVED={}", removed);
    return removed > 0 ? 0 : 1;
  }
  (void)list;
  auto entries = st.ListWhitelist();
  if (!entries) {
    printLine(out, "WHITELIST_ERROR={}", entries.error().Text());
    return 1;
  }
  // The note is free text and comes last, so a tab inside it cannot shift the ID or the address.
  for (const auto& e : *entries) printLine(out, "WHITELIST\t{}\t{}\t{}", e.ID, e.CIDR, e.Note);
  return 0;
}

int runSetInboundModeCLI(contracts::Store& st, const std::string& raw, std::FILE* out) {
  // The normalized form is what gets checked, stored and printed: " Edge " becomes "edge".
  const std::string mode = common::ToLower(common::TrimSpace(raw));
  if (mode != store::kInboundModeEdge && mode != store::kInboundModeNative) {
    common::Logf("set-inbound-mode: invalid mode {} (want \"edge\" or \"native\")",
                 common::Quote(mode));
    return 1;
  }
  if (auto r = st.SetSetting(store::kSettingInboundMode, mode); !r) {
    common::Logf("set-inbound-mode: {}", r.error().Text());
    return 1;
  }
  printLine(out, "INBOUND_MODE={}", mode);
  common::Logf("inbound mode persisted as {}; restart the service to apply", common::Quote(mode));
  return 0;
}

// The token is printed only after it was sealed and stored, so a failure on the way never shows a
// token that is not in force. The setting holds just the sealed form, which makes this line the
// operator's chance to copy it.
int runMetricsTokenNewCLI(contracts::Store& st, const config::Config& cfg, std::FILE* out) {
  auto token = common::RandomHex(24);
  if (!token) {
    common::Logf("metrics-token-new: {}", token.error().Text());
    return 1;
  }
  auto sealed = common::Seal(cfg.AESKey, *token);
  if (!sealed) {
    common::Logf("metrics-token-new: {}", sealed.error().Text());
    return 1;
  }
  if (auto r = st.SetSetting(store::kSettingMetricsToken, *sealed); !r) {
    common::Logf("metrics-token-new: {}", r.error().Text());
    return 1;
  }
  printLine(out, "METRICS_TOKEN={}", *token);
  common::Logf("new metrics token stored; scrapers need it from now on");
  return 0;
}

core::Result<std::string> ReadMetricsToken(contracts::Store& st, const config::Config& cfg) {
  auto v = st.GetSetting(store::kSettingMetricsToken);
  if (!v) return core::Fail(v.error());
  // The result wraps an optional: the test above catches a failed read, this one a setting that
  // was never written, which is no error and gives an empty token.
  if (!v->has_value()) return std::string();
  auto plain = common::Unseal(cfg.AESKey, **v);
  if (!plain) return core::Fail(core::Wrap("metrics token", plain.error()));
  return *plain;
}

std::optional<int> RunMaintenance(store::Store& st, const config::Config& cfg,
                                  const config::Maintenance& m, std::FILE* out) {
  if (m.ResetPassword) return runResetPasswordCLI(st, cfg, out);
  // The three whitelist options share one handler, which settles their order among themselves.
  if (m.WhitelistList || !m.WhitelistAdd.empty() || !m.WhitelistRemove.empty()) {
    return runWhitelistCLI(st, m.WhitelistList, m.WhitelistAdd, m.WhitelistRemove, m.Note, out);
  }
  if (!m.SetInboundMode.empty()) return runSetInboundModeCLI(st, m.SetInboundMode, out);
  if (m.MetricsTokenNew) return runMetricsTokenNewCLI(st, cfg, out);
  return std::nullopt;
}

}  // namespace quenlar
