// Blocked-process termination: every process whose image name is on the block list is ended, whoever
// started it, except the protected ones (the system's own processes, desktop and session, security products,
// this product's programs and the running program itself).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/process_table.hpp"
#include "platform/repeated_failure.hpp"
#include "platform/result.hpp"

namespace tallowen::blocking {

// One running process as a termination pass sees it.
struct ProcessEntry {
  uint32_t pid = 0;
  std::string image_name;  // its executable's file name, ASCII lower-cased
  uint32_t uid = 0;        // the user it ran as (effective)
  std::string blocklist_name = {};  // for an ended process, the blocklist name it matched ("discord.exe" for "discord")
  bool mixed_uids = false;          // its real or saved user was another one

  bool operator==(const ProcessEntry&) const = default;
};

// Lower-cased executable names to match exactly.
using ExeNameSet = std::unordered_set<std::string>;

// Never terminated, whatever a block list says: the Windows system and shell processes, security products,
// this product's programs and the web-view runtime.
inline constexpr auto PROTECTED_PROCESSES = std::to_array<std::string_view>({
    "system", "registry", "system idle process", "smss.exe", "csrss.exe", "wininit.exe", "services.exe",
    "lsass.exe", "lsm.exe", "winlogon.exe", "dwm.exe", "explorer.exe", "conhost.exe", "fontdrvhost.exe",
    "ctfmon.exe", "sihost.exe", "svchost.exe", "rundll32.exe", "runtimebroker.exe", "taskhostw.exe",
    "applicationframehost.exe", "shellexperiencehost.exe", "searchhost.exe", "searchapp.exe",
    "startmenuexperiencehost.exe", "lockapp.exe", "userinit.exe", "wudfhost.exe", "dashost.exe", "audiodg.exe",
    "dllhost.exe", "spoolsv.exe", "msmpeng.exe", "nissrv.exe", "securityhealthservice.exe",
    "securityhealthsystray.exe", "windefend.exe", "smartscreen.exe", "msseces.exe", "mssense.exe", "sense.exe",
    "antimalwareservice.exe", "avastsvc.exe", "avastui.exe", "avgsvc.exe", "avgui.exe", "avguard.exe",
    "avira.systray.exe", "avp.exe", "kavfs.exe", "mcshield.exe", "masvc.exe", "mfemms.exe", "ns.exe",
    "nortonsecurity.exe", "bdagent.exe", "vsserv.exe", "bdservicehost.exe", "ekrn.exe", "egui.exe",
    "mbamservice.exe", "mbam.exe", "mbamtray.exe", "sophosui.exe", "savservice.exe", "ccsvchst.exe",
    "coreserviceshell.exe", "wrsa.exe", "tallowen.exe", "tallowen-desktop.exe", "tallowen-service.exe",
    "tallowen-blocker.exe", "tallowen-blocker-service.exe", "app.exe", "msedgewebview2.exe",
});
static_assert(PROTECTED_PROCESSES.size() == 75);

// The same for Linux: init and the system manager, the display servers and session managers, sshd, the
// message bus, Tallowen's three programs and the WebKitGTK processes its window runs in, package managers,
// cron, syslog, NetworkManager, polkit, getty, login, sudo, su and pkexec. Kernel threads, the init process and
// the running process are refused by the process table itself.
inline constexpr auto LINUX_PROTECTED_PROCESSES = std::to_array<std::string_view>({
    "init", "systemd", "systemd-journald", "systemd-logind", "systemd-udevd", "kthreadd", "xorg", "xwayland",
    "gnome-shell", "kwin_x11", "kwin_wayland", "plasmashell", "mutter", "weston", "sway", "gdm", "gdm3",
    "gdm-session-worker", "gdm-wayland-session", "gdm-x-session", "gnome-session-binary", "lightdm", "sddm",
    "sddm-helper", "xfce4-session", "ksmserver", "lxsession", "mate-session", "cinnamon-session", "login", "sshd",
    "dbus-daemon", "dbus-broker", "dbus-broker-launch", "tallowen", "tallowen-blocker-service",
    "tallowen-account-service",
    // WebKitGTK's web content, network and GPU helpers: killing one would take Tallowen's window down
    "webkitwebprocess", "webkitnetworkprocess", "webkitgpuprocess",
    // package managers, the job scheduler, the system log, the network, authorisation and log-in
    "dpkg", "apt", "apt-get", "aptitude", "unattended-upgrade", "unattended-upgrades", "cron", "crond", "anacron",
    "rsyslogd", "syslogd", "syslog-ng", "networkmanager", "polkitd", "getty", "agetty", "sudo", "su", "pkexec",
});

// The names to match for a block list: each trimmed, blank ones skipped, lower-cased; a name without "."
// also matches its ".exe" form.
ExeNameSet exe_name_set(std::span<const std::string> names);

// The block-list name a process matches: its own name, else its name with ".exe" added (the form of ids synced
// from Windows devices, "discord.exe" for the Linux "discord"); none when neither is in the set.
std::optional<std::string> blocked_name(const ExeNameSet& names, std::string_view process_name);

// Every running process. Errors read "message (os error N)".
tallowen::Result<std::vector<ProcessEntry>> list_processes();

// True for a name (any case) on a protected list or equal to the running program's own name.
bool is_protected_process(std::string_view name);

// True for a block-list name that can match only protected processes: it names one, with or without ".exe".
bool names_protected_process(std::string_view entry);

// The lower-cased file name of the running program, determined once; empty when unknown.
const std::string& own_exe_name();

// Ends the process `pid`, only while it still runs under `name` (the name it was listed with).
tallowen::Status terminate_process(uint32_t pid, std::string_view name);

// The application's own pass: ends every listed process of `user` (its real, effective and saved users all
// that user) whose blocked_name is in the set, except protected ones; returns those ended, in snapshot order,
// each under the block-list name it matched. Other users' processes, and a process already dead (not yet
// collected by its parent), are passed over without a word. What the pass refused or failed to do (a protected
// process, a failed kill, a failed listing) is logged through `refusals` once per cause: the same refusals pass
// after pass are only counted. An empty set returns at once without a snapshot.
std::vector<ProcessEntry> terminate_processes_by_name(
    const ExeNameSet& names, uint32_t user, tallowen::platform::RepeatedFailure& refusals,
    tallowen::platform::ProcessTable& table = tallowen::platform::system_process_table());

// Whether an order sent by `sender` may end a process that runs as `owner` (its effective user), whose real
// or saved user may differ (`mixed_uids`). Root's orders end any process; a user's order only a process whose
// real, effective and saved users are all that user, never root's or a system account's (below
// `first_login_uid`). An order whose sender is not known (none) counts as a regular user's: it ends only
// processes wholly of a login user.
bool may_signal(std::optional<uint32_t> sender, uint32_t owner, bool mixed_uids, uint32_t first_login_uid);

// The names to match, each with the senders of the orders that name it.
using NameSenders = std::unordered_map<std::string, std::vector<std::optional<uint32_t>>>;

// Adds the names of one order (as exe_name_set gives them) with its sender.
void add_order_names(NameSenders& names, std::span<const std::string> executables, std::optional<uint32_t> sender);

// The names of the programs whose start the orders may end: each name, and a name's form without ".exe".
std::vector<std::string> started_program_names(const NameSenders& names);

// As terminate_processes_by_name, for the orders of several senders: a process is ended only when one of the
// senders of its name may signal its owner; the others are passed over without a word, and so are protected
// processes (the caller leaves protected names out of `names` and says so itself, once per order).
std::vector<ProcessEntry> terminate_processes_for_senders(
    const NameSenders& names, uint32_t first_login_uid,
    tallowen::platform::ProcessTable& table = tallowen::platform::system_process_table());

// The same for one process that has just started a program: its program's name is compared first (the one
// look the table takes at a start), and only a process whose name the orders hold is looked at afresh and
// ended when a sender of its name may; the ended process, or nothing.
std::optional<ProcessEntry> terminate_started_process(
    const NameSenders& names, uint32_t first_login_uid, uint32_t pid,
    tallowen::platform::ProcessTable& table = tallowen::platform::system_process_table());

}  // namespace tallowen::blocking
