// What an operator reads when the database connection cannot be opened: the
// database's own error, where it was tried, and what usually mends it. The
// password is never part of it.
#pragma once

#include <mysql++/mysql++.h>

#include <string>

#include "db/database_settings.h"

// "cannot connect to database 'NAME' at 'HOST' as 'USER': ERROR (HINT)".
std::string DescribeConnectFailure(const mysqlpp::Exception& failure,
                                   const DatabaseSettings& settings);
