// The ClusterControl of a build without NATS: nobody else to ask.
#include "cluster/cluster_control.h"

ClusterControl clusterControl;

bool ClusterControl::Start(const ClusterSettings&, Answerer, std::string&) { return true; }
std::vector<std::string> ClusterControl::Gather(const std::string&, size_t) { return {}; }
void ClusterControl::OnRequest(__natsConnection*, const char*, const std::string&) {}
