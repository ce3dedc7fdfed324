#include "db/database.h"

#include <mysql++/dbdriver.h>

#include <cstring>

#include "db/database_connection.h"

MutexHandle databaseLock;
mysqlpp::Connection& databaseConnection = *new mysqlpp::Connection(true);

namespace {

constexpr unsigned kTimeoutSeconds = 3;

DatabaseSettings currentSettings;

// MySQL++ 3.2.5 closes the client library's handle only once it has
// connected: a failed connect leaves it allocated, and nothing public
// reaches it (DBDriver::mysql_ is private). An explicit instantiation may
// name a private member, which lets DriverHandle reach it to close it.
MYSQL* DriverHandle(mysqlpp::DBDriver& driver);

template <MYSQL mysqlpp::DBDriver::*Member>
struct DriverHandleAccess {
  friend MYSQL* DriverHandle(mysqlpp::DBDriver& driver) { return &(driver.*Member); }
};
template struct DriverHandleAccess<&mysqlpp::DBDriver::mysql_>;

// Frees what a failed connect left behind; the next connect starts afresh.
void ReleaseFailedConnect(mysqlpp::Connection& connection) {
  mysqlpp::DBDriver* driver = connection.driver();
  if (driver == nullptr || driver->connected()) return;
  MYSQL* handle = DriverHandle(*driver);
  mysql_close(handle);
  std::memset(handle, 0, sizeof *handle);
}

}  // namespace

void OpenDatabaseConnection(mysqlpp::Connection& connection, const DatabaseSettings& settings,
                            bool reconnect) {
  // Options apply only to the next connect, and a second connect drops
  // them: set them every time, on a closed connection.
  if (connection.connected()) connection.disconnect();
  connection.set_option(new mysqlpp::SetCharsetNameOption("binary"));
  connection.set_option(new mysqlpp::ReconnectOption(reconnect));
  connection.set_option(new mysqlpp::ConnectTimeoutOption(kTimeoutSeconds));
  connection.set_option(new mysqlpp::ReadTimeoutOption(kTimeoutSeconds));
  connection.set_option(new mysqlpp::WriteTimeoutOption(kTimeoutSeconds));
  try {
    connection.connect(settings.db_name.c_str(), settings.db_host.c_str(),
                       settings.db_user.c_str(), settings.db_password.c_str());
  } catch (const mysqlpp::Exception&) {
    ReleaseFailedConnect(connection);
    throw;
  }
}

void SetDatabaseSettings(const DatabaseSettings& settings) { currentSettings = settings; }

int ConnectDatabase() {
  if (databaseLock.handle() == nullptr && !databaseLock.Create()) return 0;
  MutexLock lock(databaseLock);
  try {
    OpenDatabaseConnection(databaseConnection, currentSettings);
    return 1;
  } catch (const mysqlpp::Exception&) {
    return 0;
  }
}
