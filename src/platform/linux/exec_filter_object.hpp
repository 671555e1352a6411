// The compiled eBPF program of exec_filter.bpf.c, as the build embeds it (cmake/embed_exec_filter.cmake).
#pragma once

#include <span>

namespace tallowen::platform {

std::span<const unsigned char> exec_filter_object();

}  // namespace tallowen::platform
