// Inputs a target makes when it runs instead of keeping them as files (such as a signature from a key it
// generates): the plain test run replays them besides the seed folders, and a libFuzzer run adds them to the
// corpus folder it is given first.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Defined by a target that has such inputs.
std::vector<std::string> generated_seeds();

// For the target's LLVMFuzzerInitialize: writes the generated inputs into the first folder on the command line.
inline void write_generated_seeds(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    if (argv[i][0] == '-' || !std::filesystem::is_directory(argv[i], error)) continue;
    int number = 0;
    for (const std::string& seed : generated_seeds()) {
      const std::filesystem::path file = std::filesystem::path(argv[i]) / ("generated-" + std::to_string(number++));
      if (std::FILE* out = std::fopen(file.c_str(), "wb")) {
        std::fwrite(seed.data(), 1, seed.size(), out);
        std::fclose(out);
      }
    }
    return;
  }
}
