#include "db/statement_outcome.h"

#include <string>

namespace {

// The client library's own errors (2000 to 2999: CR_SERVER_GONE_ERROR,
// CR_SERVER_LOST, CR_CONN_HOST_ERROR and the like) mean the server was not
// reached or stopped answering; errors below 2000 come from a server that
// answers.
bool IsClientError(int errnum) { return errnum >= 2000 && errnum < 3000; }

bool ConnectionLost(const mysqlpp::Exception& failure) {
  if (const auto* connect = dynamic_cast<const mysqlpp::ConnectionFailed*>(&failure))
    return connect->errnum() == 0 || IsClientError(connect->errnum());
  if (const auto* query = dynamic_cast<const mysqlpp::BadQuery*>(&failure))
    return IsClientError(query->errnum());
  return false;
}

}  // namespace

void ReportStatement(metrics::Clock::time_point started, const mysqlpp::Exception* failure) {
  if (failure == nullptr) {
    metrics::DatabaseStatement(started, metrics::Statement::kOk, std::string());
    return;
  }
  const bool lost = ConnectionLost(*failure);
  metrics::DatabaseStatement(
      started, lost ? metrics::Statement::kConnectionLost : metrics::Statement::kFailed,
      failure->what());
}
