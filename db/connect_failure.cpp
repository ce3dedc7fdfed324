#include "db/connect_failure.h"

namespace {

// Hints by the client library's and the server's error numbers.
const char* HintFor(int errnum) {
  switch (errnum) {
    case 1044:
      return "db_user may not use this database, or it does not exist";
    case 1045:  // access denied for the user
    case 1698:  // unix_socket authentication refused
      return "wrong db_user or db_password, or the user may not log in from here";
    case 1049:
      return "no such database: create it, then run tav-admin init";
    case 2002:  // no socket, or nothing listening on the port
    case 2003:
      return "the database server is not running, or db_host names the wrong place";
    case 2005:
      return "db_host is not a host name this machine can resolve";
    case 2013:  // the server closed or did not greet within the time-out
      return "the database server did not answer in time";
    default:
      return nullptr;
  }
}

}  // namespace

std::string DescribeConnectFailure(const mysqlpp::Exception& failure,
                                   const DatabaseSettings& settings) {
  int errnum = 0;
  if (const auto* connect = dynamic_cast<const mysqlpp::ConnectionFailed*>(&failure))
    errnum = connect->errnum();
  std::string text = "cannot connect to database '" + settings.db_name + "' at '" +
                     settings.db_host + "' as '" + settings.db_user + "': " + failure.what();
  if (const char* hint = HintFor(errnum)) text += std::string(" (") + hint + ")";
  return text;
}
