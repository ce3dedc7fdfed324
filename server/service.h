// tav-server as a Windows service. On Windows the command line may ask
// for install-service or remove-service (register or remove the service
// "tav" with the Service Control Manager), or --service (run under it: the
// console log goes to tav-server.log beside the settings file, start-up
// failures to the Windows event log as well, and the service manager's
// stop ends the server as a stop signal does). On POSIX none of these
// exists and the server runs as it always did.
#pragma once

// Runs the command line as asked: one of the service commands, or serve
// (the server's start-up, which does not return once it serves), under the
// service manager or from the console. Returns the exit status.
int RunAsAsked(int argc, char** argv, int (*serve)(int argc, char** argv));

// The ports are open and the server serves: under the service manager the
// service now reports running and takes stop requests. Nothing otherwise.
void ReportServiceRunning();
