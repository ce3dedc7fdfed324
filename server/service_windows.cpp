// tav-server as a Windows service: install-service and remove-service
// register and remove the service "tav"; --service runs under the Service
// Control Manager.
//
// The process the service manager starts has no standard handles, and the
// C runtime's streams then none to write to, for good. So it answers the
// service manager and serves nothing itself: it starts the server again as
// its child (the same command line without --service, plus --served-by with
// two inherited events: the stop it sets, the readiness the child sets once
// its ports are open), with standard output and standard error on a pipe.
// It copies the pipe into tav-server.log beside the settings file (beside
// the program without one); past 10 MiB the log is renamed
// tav-server.log.1, replacing the one before, and begun again. The child is
// in a job that ends it should this process end.
//
// Until the child is ready the service reports start-pending, with a new
// check point every few seconds. A child that ends before a stop was asked
// for (bad settings, no database, a fatal error, a crash) has its last
// words and exit status written to the event log (source "tav") and the
// service reported stopped with its status as the service's own error,
// which the failure actions answer with a restart after 5 s. The service
// manager's stop or the system's shutdown ends the child as SIGTERM does
// on POSIX: a line on standard error, the server's leave, then its end.
#include "server/service.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/win32.h"
#include "server/service_log.h"
#include "server/stop_signals.h"

// After windows.h, which WIN32_LEAN_AND_MEAN keeps from including it.
#include <winsvc.h>

namespace {

constexpr char kServiceName[] = "tav";
constexpr char kDisplayName[] = "tav member server";
constexpr char kDescription[] = "Relays the members' chat lines and friend lists (tav-server).";
// A virtual account: the service manager makes it, with no password, and
// it holds no rights but those given to "NT SERVICE\tav" by name.
constexpr char kAccount[] = "NT SERVICE\\tav";
constexpr char kServedBy[] = "--served-by=";
constexpr char kLogName[] = "tav-server.log";
constexpr int64_t kLogLimit = 10LL * 1024 * 1024;
constexpr DWORD kRestartMillis = 5 * 1000;
// How often a pending start or stop reports that it goes on, and the wait
// it announces each time.
constexpr DWORD kPendingStepMillis = 3 * 1000;
constexpr DWORD kPendingWaitHint = 10 * 1000;
// The most of the server's last words the event log is given.
constexpr size_t kEventTextLimit = 16 * 1024;

// ---- the service process ----

// The command line the service manager started, without --service, for
// the child. Set before the dispatcher starts.
std::string childCommandLine;

SERVICE_STATUS_HANDLE statusHandle = nullptr;
std::atomic<DWORD> checkPoint{0};
std::atomic<bool> running{false};
std::atomic<bool> stopAsked{false};
HANDLE stopEvent = nullptr;

std::string LastErrorText(DWORD error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string said = length > 0 ? std::string(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.'))
    said.pop_back();
  return said + " (error " + std::to_string(error) + ")";
}

// Reports state; exitStatus, when not NO_ERROR, as the service's own error
// (ERROR_SERVICE_SPECIFIC_ERROR), a failure the failure actions answer.
void Report(DWORD state, bool failed = false, DWORD exitStatus = 0) {
  SERVICE_STATUS status;
  std::memset(&status, 0, sizeof status);
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = failed ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  status.dwServiceSpecificExitCode = failed ? exitStatus : 0;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? ++checkPoint : 0;
  status.dwWaitHint = pending ? kPendingWaitHint : 0;
  SetServiceStatus(statusHandle, &status);
}

void TellEventLog(WORD type, const std::string& text) {
  const HANDLE source = RegisterEventSourceA(nullptr, kServiceName);
  if (source == nullptr) return;
  const char* strings[] = {text.c_str()};
  ReportEventA(source, type, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// The folder of path, with its last separator; "" for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FullPath(const std::string& path) {
  char full[MAX_PATH * 4];
  const DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  return length == 0 || length >= sizeof full ? path : std::string(full, length);
}

std::string ProgramPath() {
  char path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return length == 0 || length >= sizeof path ? std::string("tav-server.exe")
                                              : std::string(path, length);
}

std::string Quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

struct Copying {
  HANDLE pipe;
  ServiceLog* log;
};

DWORD WINAPI CopyToLog(LPVOID argument) {
  const Copying* copying = static_cast<const Copying*>(argument);
  char chunk[8192];
  DWORD got = 0;
  while (ReadFile(copying->pipe, chunk, sizeof chunk, &got, nullptr) && got > 0)
    copying->log->Write(chunk, got);
  return 0;
}

DWORD WINAPI Control(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (!running.load()) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      stopAsked.store(true);
      Report(SERVICE_STOP_PENDING);
      SetEvent(stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The settings file of the command line (--config FILE or --config=FILE),
// or "".
std::string ConfigOf(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) return argv[i + 1];
    if (arg.compare(0, 9, "--config=") == 0) return arg.substr(9);
  }
  return "";
}

std::string logPath;

// Starts the child with its output on a pipe the log's thread copies, and
// serves the service manager until the child ends.
void RunChild() {
  ServiceLog log(logPath, kLogLimit, kEventTextLimit);
  if (!log.Open()) {
    TellEventLog(EVENTLOG_ERROR_TYPE, "tav-server could not start: cannot write its log " +
                                          log.path() + ": " + LastErrorText(GetLastError()));
    Report(SERVICE_STOPPED, true, 1);
    return;
  }
  const char kStarting[] = "tav-server: starting as the service tav\r\n";
  log.Write(kStarting, sizeof kStarting - 1);
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  stopEvent = CreateEventA(&inherited, TRUE, FALSE, nullptr);
  const HANDLE readyEvent = CreateEventA(&inherited, TRUE, FALSE, nullptr);
  const HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    std::memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  const std::string command = childCommandLine + " " + kServedBy +
                              std::to_string(reinterpret_cast<uintptr_t>(stopEvent)) + "," +
                              std::to_string(reinterpret_cast<uintptr_t>(readyEvent));
  std::string commandBuffer = command;
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION child;
  std::memset(&child, 0, sizeof child);
  bool started = stopEvent != nullptr && readyEvent != nullptr &&
                 CreatePipe(&readEnd, &writeEnd, &inherited, 0) &&
                 SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  if (started) {
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    started = CreateProcessA(nullptr, &commandBuffer[0], nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup,
                             &child) != 0;
  }
  if (!started) {
    const std::string why = LastErrorText(GetLastError());
    const std::string line = "tav-server: cannot start the server: " + why + "\r\n";
    log.Write(line.data(), line.size());
    TellEventLog(EVENTLOG_ERROR_TYPE, "tav-server could not start: " + why);
    Report(SERVICE_STOPPED, true, 1);
    return;
  }
  if (job != nullptr) AssignProcessToJobObject(job, child.hProcess);
  ResumeThread(child.hThread);
  CloseHandle(child.hThread);
  CloseHandle(writeEnd);  // the child's copy alone is left: the pipe ends with it
  Copying copying{readEnd, &log};
  const HANDLE copier = CreateThread(nullptr, 64 * 1024, CopyToLog, &copying,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (copier == nullptr) {
    // Without the copier the child would block on a full pipe: it goes.
    TerminateProcess(child.hProcess, 1);
    TellEventLog(EVENTLOG_ERROR_TYPE, "tav-server could not start: no thread to copy its log");
    Report(SERVICE_STOPPED, true, 1);
    return;
  }

  const HANDLE waits[] = {child.hProcess, readyEvent};
  for (;;) {
    // A step at a time, so that a pending start or stop says it goes on.
    const DWORD woke =
        WaitForMultipleObjects(running.load() ? 1 : 2, waits, FALSE, kPendingStepMillis);
    if (woke == WAIT_OBJECT_0) break;
    if (woke == WAIT_OBJECT_0 + 1) {
      running.store(true);
      Report(SERVICE_RUNNING);
    } else if (woke == WAIT_TIMEOUT) {
      if (stopAsked.load()) Report(SERVICE_STOP_PENDING);
      if (!running.load()) Report(SERVICE_START_PENDING);
    } else {
      break;
    }
  }
  WaitForSingleObject(child.hProcess, INFINITE);
  WaitForSingleObject(copier, INFINITE);  // every last line is in the log
  DWORD status = 1;
  GetExitCodeProcess(child.hProcess, &status);
  if (stopAsked.load()) {
    Report(SERVICE_STOPPED);
    return;
  }
  char said[64];
  std::snprintf(said, sizeof said, "tav-server: the server ended with status %lu\r\n",
                static_cast<unsigned long>(status));
  log.Write(said, std::strlen(said));
  TellEventLog(EVENTLOG_ERROR_TYPE,
               std::string(running.load() ? "tav-server stopped" : "tav-server could not start") +
                   " (exit status " + std::to_string(status) + "); its last words, from " +
                   log.path() + ":\r\n" + log.LastWords());
  // A status of 0 (no database at start) is a failure too: the restart
  // tries again.
  Report(SERVICE_STOPPED, true, status == 0 ? 1 : status);
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
  statusHandle = RegisterServiceCtrlHandlerExA(kServiceName, Control, nullptr);
  if (statusHandle == nullptr) return;
  Report(SERVICE_START_PENDING);
  RunChild();
}

int RunUnderServiceManager(int argc, char** argv) {
  childCommandLine = Quoted(ProgramPath());
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--service") != 0) childCommandLine += " " + Quoted(argv[i]);
  const std::string config = ConfigOf(argc, argv);
  logPath = (config.empty() ? FolderOf(ProgramPath()) : FolderOf(FullPath(config))) + kLogName;
  char name[sizeof kServiceName];
  std::memcpy(name, kServiceName, sizeof kServiceName);
  const SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherA(table)) return 0;
  const DWORD error = GetLastError();
  if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    std::fputs(
        "tav-server: --service is for the service manager (sc start tav); from a console run "
        "tav-server without it\n",
        stderr);
    return 2;
  }
  std::fprintf(stderr, "tav-server: --service: cannot reach the service manager: %s\n",
               LastErrorText(error).c_str());
  return 1;
}

// ---- the server, the service's child ----

HANDLE servedStop = nullptr;
HANDLE servedReady = nullptr;

// Waits for the service's stop and ends the server as a stop signal does.
DWORD WINAPI StoppingThread(LPVOID) {
  if (WaitForSingleObject(servedStop, INFINITE) != WAIT_OBJECT_0) return 0;  // no stop to wait for
  std::fputs("tav-server: stopping on the service's stop\n", stderr);
  std::fflush(stderr);
  TakeLeaveBeforeStopping();
  ConsoleFlush();
  std::fflush(stdout);
  std::fflush(stderr);
  // As a fatal error ends it: other threads may be inside the database
  // library, which static destructors would tear down under them.
  _exit(0);
}

// --served-by=STOP,READY: the handles the service process gave its child.
bool TakeServedBy(const char* arg) {
  unsigned long long stop = 0;
  unsigned long long ready = 0;
  if (std::sscanf(arg + sizeof kServedBy - 1, "%llu,%llu", &stop, &ready) != 2) return false;
  servedStop = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(stop));
  servedReady = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(ready));
  // Handles this process holds, as the service's child does.
  DWORD flags = 0;
  if (!GetHandleInformation(servedStop, &flags) || !GetHandleInformation(servedReady, &flags))
    return false;
  const HANDLE stopper = CreateThread(nullptr, 64 * 1024, StoppingThread, nullptr,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (stopper == nullptr) return false;
  CloseHandle(stopper);
  return true;
}

// ---- install-service and remove-service ----

// The event log's entry for the source "tav". Its messages are event 1 of
// the system's EventCreate.exe, whose text is the one string given, so that
// the event viewer shows the server's words as they are.
constexpr char kEventSourceKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tav";

// ERROR_SUCCESS, or the registry's error.
LONG AddEventSource() {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  const char kMessages[] = "%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  status = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(kMessages), sizeof kMessages);
  if (status == ERROR_SUCCESS)
    status = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
  return status;
}

// The service's command line: this program, --service and the server's
// options as given after install-service, the settings file's path made
// absolute (the service starts in the system's folder).
std::string ServiceCommandLine(int argc, char** argv, std::string& config) {
  std::string line = Quoted(ProgramPath()) + " --service";
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config = FullPath(argv[++i]);
      line += " --config " + Quoted(config);
      continue;
    }
    if (arg.compare(0, 9, "--config=") == 0) {
      config = FullPath(arg.substr(9));
      arg = "--config=" + config;
    }
    line += " " + Quoted(arg);
  }
  return line;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "tav-server: %s\n", what.c_str());
  return 1;
}

int InstallService(int argc, char** argv) {
  std::string config;
  const std::string command = ServiceCommandLine(argc, argv, config);
  if (!config.empty() && GetFileAttributesA(config.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "tav-server: install-service: no settings file %s\n", config.c_str());
    return 2;
  }
  const SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr)
    return Fail("install-service: cannot open the service manager (run it as an administrator): " +
                LastErrorText(GetLastError()));
  const SC_HANDLE service =
      CreateServiceA(manager, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     command.c_str(), nullptr, nullptr, nullptr, kAccount, nullptr);
  if (service == nullptr) {
    const DWORD error = GetLastError();
    CloseServiceHandle(manager);
    return Fail("install-service: cannot create the service tav: " + LastErrorText(error));
  }
  SERVICE_DESCRIPTIONA description;
  description.lpDescription = const_cast<char*>(kDescription);
  ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description);
  // A restart 5 s after each failure, a crash or a stop the service reports
  // with an error alike; the count of failures starts again after a day.
  SC_ACTION restarts[3];
  for (SC_ACTION& action : restarts) {
    action.Type = SC_ACTION_RESTART;
    action.Delay = kRestartMillis;
  }
  SERVICE_FAILURE_ACTIONSA failures;
  std::memset(&failures, 0, sizeof failures);
  failures.dwResetPeriod = 24 * 60 * 60;
  failures.cActions = 3;
  failures.lpsaActions = restarts;
  SERVICE_FAILURE_ACTIONS_FLAG onErrors;
  onErrors.fFailureActionsOnNonCrashFailures = TRUE;
  const bool restarting =
      ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failures) &&
      ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onErrors);
  const DWORD error = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  const LONG sourceStatus = AddEventSource();
  if (sourceStatus != ERROR_SUCCESS)
    std::fprintf(stderr,
                 "tav-server: install-service: cannot register the event log source tav (%s); "
                 "its events show without their text\n",
                 LastErrorText(static_cast<DWORD>(sourceStatus)).c_str());
  std::printf("tav-server: installed the service tav, started at boot as %s: %s\n", kAccount,
              command.c_str());
  // The service works without; the operator hears how to set it by hand.
  if (!restarting)
    std::fprintf(stderr,
                 "tav-server: install-service: the service manager refused the restart on "
                 "failure (%s); set it with: sc failure tav reset= 86400 actions= "
                 "restart/5000/restart/5000/restart/5000\n",
                 LastErrorText(error).c_str());
  return 0;
}

int RemoveService() {
  const SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr)
    return Fail("remove-service: cannot open the service manager (run it as an administrator): " +
                LastErrorText(GetLastError()));
  const SC_HANDLE service =
      OpenServiceA(manager, kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    const DWORD error = GetLastError();
    CloseServiceHandle(manager);
    return Fail("remove-service: no service tav to remove: " + LastErrorText(error));
  }
  // A running service is stopped first; the service manager would
  // otherwise keep it, marked for deletion, until it stops. The wait is
  // bounded: 30 s, then the removal goes ahead.
  SERVICE_STATUS status;
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    for (int i = 0; i < 300 && QueryServiceStatus(service, &status) &&
                    status.dwCurrentState != SERVICE_STOPPED;
         ++i)
      Sleep(100);
  }
  const bool removed = DeleteService(service) != 0;
  const DWORD error = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!removed)
    return Fail("remove-service: cannot remove the service tav: " + LastErrorText(error));
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEventSourceKey);
  std::printf("tav-server: removed the service tav\n");
  return 0;
}

}  // namespace

int RunAsAsked(int argc, char** argv, int (*serve)(int argc, char** argv)) {
  if (argc >= 2 && std::strcmp(argv[1], "install-service") == 0) return InstallService(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "remove-service") == 0) return RemoveService();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--service") == 0) return RunUnderServiceManager(argc, argv);
  // The service's child: --served-by goes, the rest is the server's.
  if (argc >= 2 && std::strncmp(argv[argc - 1], kServedBy, sizeof kServedBy - 1) == 0) {
    if (!TakeServedBy(argv[argc - 1])) {
      std::fputs("tav-server: --served-by is the service's own option\n", stderr);
      return 2;
    }
    argv[argc - 1] = nullptr;
    --argc;
  }
  return serve(argc, argv);
}

void ReportServiceRunning() {
  if (servedReady != nullptr) SetEvent(servedReady);
}
