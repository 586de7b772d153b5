/*
 * Resolves one invocation into LaunchOptions. resolveLaunch checks the command word, parses -dir,
 * -addr and -name, and picks a default working directory. It then reads the first .env.local along
 * a search list and settles dir, name and addr, where launchSetting lets process environment
 * values beat the file's. A start with no arguments must also find the management server settings
 * and an existing working directory.
 */
#include "cli/launch.h"

#include "base/format.h"
#include "base/url.h"
#include "base/utf8.h"
#include "cli/flags.h"
#include "meta/meta.h"
#include "platform/platform.h"
#include "sup/cloud.h"
#include "sup/packages.h"

namespace drovik::cli {
namespace {

constexpr std::string_view kEnvFile = ".env.local";

// Any other word is refused before flags are parsed.
bool isCommand(std::string_view word) {
  for (std::string_view c : {"daemon", "status", "reload", "logs", "ui", "shutdown"}) {
    if (word == c) return true;
  }
  return false;
}

bool isRegularFile(const std::string& path) {
  const auto info = platform::statPath(path);
  return info && info->isRegular;
}

// An unreadable directory counts as holding no descriptor.
bool hasDescriptor(const std::string& dir) {
  const auto entries = platform::listDir(dir);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (meta::isDescriptorFileName(e.name)) return true;
  }
  return false;
}

// Reads and parses `dir`/.env.local. Returns nothing when the file does not exist.
base::Result<std::optional<EnvMap>> readEnvFile(const std::string& dir) {
  const std::string path = platform::pathJoin(dir, kEnvFile);
  base::Result<std::string> text = platform::readFile(path, sup::kMaxSettingsFileBytes);
  if (!text) {
    // A missing file gives an empty optional, so the caller tries the next directory. Any other
    // read or parse failure stops the launch.
    if (text.error().is(base::ErrorKind::kNotFound)) return std::optional<EnvMap>();
    return base::errorf("读取 %s: %w", path, text.error());
  }
  base::Result<EnvMap> env = parseDeviceEnv(*text);
  if (!env) return base::errorf("%s: %w", path, env.error());
  return std::optional<EnvMap>(std::move(*env));
}

// Only an http or https URL with a host and no user part passes, and every failure gives the same
// message.
base::Error validateManagementUrl(const std::string& raw) {
  const base::Error bad("VELKOR_MGR_URL 需要 http(s) 管理端地址");
  base::Result<base::Url> url = base::parseUrl(raw);
  if (!url) return bad;
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty() || url->hasUser) {
    return bad;
  }
  return {};
}

}  // namespace

std::string resolveDir(std::string_view base, std::string_view dir) {
  if (platform::pathIsAbs(dir)) return platform::pathClean(dir);
  return platform::pathJoin(base, dir);
}

// All keys are tried in the environment before any in the file, so CLI_NAME in the environment
// beats DROVIK_NAME in the file. An empty value counts as absent at both levels.
std::string launchSetting(const std::optional<EnvMap>& env,
                          std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string v = platform::envValue(key);
    if (!v.empty()) return v;
  }
  if (env) {
    for (std::string_view key : keys) {
      const auto it = env->find(std::string(key));
      if (it != env->end() && !it->second.empty()) return it->second;
    }
  }
  return "";
}

base::Result<LaunchOptions> resolveLaunch(const std::vector<std::string>& args,
                                          std::string_view exeDir, std::string_view cwd,
                                          std::ostream& diag) {
  LaunchOptions o;
  o.command = "daemon";
  std::vector<std::string> rest;
  if (!args.empty()) {
    o.command = args[0];
    rest.assign(args.begin() + 1, args.end());
  }
  if (!isCommand(o.command)) {
    return base::errorf("未知命令 %q，可用 daemon/status/reload/logs/ui/shutdown", o.command);
  }

  FlagSet flags(o.command);
  flags.define("dir", "本机程序描述目录");
  flags.define("addr", "设备本地管理面板地址");
  flags.define("name", "设备登记名（daemon）或实例名（logs）");
  if (base::Error err = flags.parse(rest, diag)) return err;
  const std::string& dirFlag = flags.value("dir");
  const std::string& addrFlag = flags.value("addr");
  const std::string& nameFlag = flags.value("name");

  // The default working directory: where the package host script lies, else cwd/workers.
  const std::string workers = platform::pathJoin(cwd, "workers");
  std::string defaultDir = workers;
  // exeDir is checked before cwd, and the first holding the host script as a regular file wins.
  for (std::string_view candidate : {exeDir, cwd}) {
    if (isRegularFile(platform::pathJoin(candidate, sup::kHostScript))) {
      defaultDir = std::string(candidate);
      break;
    }
  }
  // Only for invocations with arguments: when no host script was found, a cwd holding a descriptor
  // replaces cwd/workers.
  if (!args.empty() && defaultDir == workers && hasDescriptor(std::string(cwd))) {
    defaultDir = std::string(cwd);
  }

  // The first .env.local along the search list.
  std::vector<std::string> search{std::string(exeDir), defaultDir, std::string(cwd)};
  // An explicit -dir narrows the search to that directory, then the executable's.
  if (!dirFlag.empty()) {
    o.dir = resolveDir(cwd, dirFlag);
    search = {o.dir, std::string(exeDir)};
  }
  std::optional<std::string> configDir;
  for (const std::string& dir : search) {
    base::Result<std::optional<EnvMap>> env = readEnvFile(dir);
    if (!env) return env.error();
    if (*env) {
      o.env = std::move(**env);
      configDir = dir;
      break;
    }
  }

  // Without -dir, the directory of the .env.local found is used, else the default. WORKER_DIR
  // overrides it, resolved against that directory or cwd: a file in /opt/d with WORKER_DIR=w gives
  // /opt/d/w.
  if (dirFlag.empty()) {
    o.dir = configDir.value_or(defaultDir);
    const std::string workerDir = launchSetting(o.env, {"WORKER_DIR"});
    if (!workerDir.empty()) o.dir = resolveDir(configDir.value_or(std::string(cwd)), workerDir);
  }

  // -name wins. logs falls back to its first positional and daemon to the settings, and other
  // commands leave the name empty.
  if (!nameFlag.empty()) {
    o.name = nameFlag;
  } else if (o.command == "logs") {
    if (!flags.positional().empty()) o.name = flags.positional().front();
  } else if (o.command == "daemon") {
    o.name = launchSetting(o.env, {"DROVIK_NAME", "CLI_NAME"});
  }

  // The flag, then DROVIK_ADDR, then kDefaultAddr, and the result must parse as host and port.
  o.addr = !addrFlag.empty() ? addrFlag : launchSetting(o.env, {"DROVIK_ADDR"});
  if (o.addr.empty()) o.addr = kDefaultAddr;
  if (base::Result<base::HostPort> addr = base::parseHostPort(o.addr); !addr) return addr.error();

  // Any invocation with arguments, "daemon" included, returns here and skips the checks below.
  if (!args.empty()) return o;

  // A start without any arguments must find the management server configured.
  for (std::string_view key : {"VELKOR_MGR_URL", "VELKOR_MGR_TOKEN"}) {
    // Trimmed, so a value of blanks counts as missing.
    if (base::trimSpace(launchSetting(o.env, {key})).empty()) {
      return base::errorf("缺少 %s，请在 drovik 旁的 .env.local 或进程环境中配置", key);
    }
  }
  if (base::Error err = validateManagementUrl(launchSetting(o.env, {"VELKOR_MGR_URL"}))) return err;
  const auto info = platform::statPath(o.dir);
  if (!info || !info->isDir) return base::errorf("WORKER_DIR 工作目录不存在或不是目录：%s", o.dir);
  return o;
}

}  // namespace drovik::cli
