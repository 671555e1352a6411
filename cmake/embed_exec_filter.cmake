# Build step: writes the C++ table of the compiled program-start filter that
# tallowen::platform::exec_filter_object() returns.
# Usage: cmake -DINPUT=<exec_filter.bpf.o> -DOUTPUT=<.cpp> -P embed_exec_filter.cmake
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}.tmp "// Generated from src/platform/linux/exec_filter.bpf.c by cmake/embed_exec_filter.cmake.
#include \"platform/linux/exec_filter_object.hpp\"

namespace tallowen::platform {

namespace {

alignas(8) constexpr unsigned char kObject[] = {
    ${bytes}};

}  // namespace

std::span<const unsigned char> exec_filter_object() { return kObject; }

}  // namespace tallowen::platform
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
