#include "db/database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "db/connect_failure.h"
#include "db/database_connection.h"

MutexHandle databaseLock;
mysqlpp::Connection& databaseConnection = *new mysqlpp::Connection(true);

namespace {

constexpr unsigned kTimeoutSeconds = 3;

DatabaseSettings currentSettings;

}  // namespace

void OpenDatabaseConnection(mysqlpp::Connection& connection, const DatabaseSettings& settings,
                            bool reconnect) {
  if (connection.connected()) connection.disconnect();
  // The library takes a socket path that does not exist for a TCP host
  // and says "Bad character '/'"; say what is wrong instead, before any
  // option is set (a connection that never connects keeps them).
  struct stat info;
  if (settings.db_host.find('/') != std::string::npos &&
      stat(settings.db_host.c_str(), &info) != 0) {
    const std::string reason = std::strerror(errno);
    throw mysqlpp::ConnectionFailed(
        ("no socket at '" + settings.db_host + "' (" + reason + ")").c_str(), 2002);
  }
  // Options apply only to the next connect, and a second connect drops
  // them: set them every time, on a closed connection.
  connection.set_option(new mysqlpp::SetCharsetNameOption("binary"));
  connection.set_option(new mysqlpp::ReconnectOption(reconnect));
  connection.set_option(new mysqlpp::ConnectTimeoutOption(kTimeoutSeconds));
  connection.set_option(new mysqlpp::ReadTimeoutOption(kTimeoutSeconds));
  connection.set_option(new mysqlpp::WriteTimeoutOption(kTimeoutSeconds));
  connection.connect(settings.db_name.c_str(), settings.db_host.c_str(),
                     settings.db_user.c_str(), settings.db_password.c_str());
}

void SetDatabaseSettings(const DatabaseSettings& settings) { currentSettings = settings; }

int ConnectDatabase(std::string* reason) {
  if (databaseLock.handle() == nullptr && !databaseLock.Create()) {
    if (reason != nullptr) *reason = "cannot create the database lock";
    return 0;
  }
  MutexLock lock(databaseLock);
  try {
    OpenDatabaseConnection(databaseConnection, currentSettings);
    return 1;
  } catch (const mysqlpp::Exception& e) {
    if (reason != nullptr) *reason = DescribeConnectFailure(e, currentSettings);
    return 0;
  }
}

// MySQL++ keeps the client library's handle of a connect that failed until
// the connection object goes, and ours never goes. A process that ends after
// a failed connect (start-up, tav-admin) is not leaking: tell LeakSanitizer.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmariadb.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
