// The kernel's process connector (netlink): binding a socket to its process events and telling it to send them
// or stop. Root only. Shared by the program-start notices and by the tests and benchmarks that watch processes.
#pragma once

#include <linux/cn_proc.h>

namespace tallowen::platform {

// Binds a NETLINK_CONNECTOR socket to the process events' group; false with errno set when the kernel refuses.
bool bind_process_connector(int fd);

// Sends PROC_CN_MCAST_LISTEN (the kernel starts sending events) or PROC_CN_MCAST_IGNORE (it stops once no one
// listens); false when it was not sent.
bool tell_process_connector(int fd, proc_cn_mcast_op operation);

}  // namespace tallowen::platform
