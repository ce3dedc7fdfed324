// What the database tests add to the private database of the test kit
// (tests/harness/private_database.h): its settings files read as the server
// and tav-admin read them, a root connection of the test's own through
// MySQL++, and shell helpers for running tav-admin. Main thread only.
//
//   SetDatabaseSettings(ServerSettings());
//   AdminExecute("insert into tavu_member (id, pass) values (" + AdminQuote(id) + ", 'x')");
#pragma once

#include <mysql++/mysql++.h>

#include <string>

#include "db/database_settings.h"
#include "tests/harness/private_database.h"

// The private database's tav.conf (user tav) and admin.conf (user root), as
// LoadSettingsFile reads them; a file that does not load is a test failure.
DatabaseSettings ServerSettings();
DatabaseSettings AdminSettings();

// A root connection of the test's own, apart from databaseConnection; it
// comes back by itself after the database restarts.
mysqlpp::Connection& AdminConnection();
void AdminExecute(const std::string& statement);
// value quoted and escaped for the admin connection ('...').
std::string AdminQuote(const std::string& value);

// The output of a shell command, or empty; status receives its exit status.
std::string CommandOutput(const std::string& command, int* status = nullptr);
// text in single quotes for the shell.
std::string ShellQuoted(const std::string& text);
