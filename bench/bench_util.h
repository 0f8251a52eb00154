// Helpers shared by the whole-system benchmark executables: option values, a private temporary
// folder and a storage file. A failure ends the benchmark with exit status 2.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "pkg/db/db.h"

namespace tarn::bench {

// The number after `name` among the options (argv[2] on), or `def`.
inline long ArgValue(int argc, char** argv, const char* name, long def) {
  for (int i = 2; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return def;
}

inline std::filesystem::path MakeTempDir(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / fmt::format("tarn-{}-XXXXXX", tag)).string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  return tmpl;
}

inline std::shared_ptr<tarn::db::Db> OpenDb(const std::filesystem::path& file) {
  auto db = tarn::db::NewDb({tarn::db::FromFile(file.string(), false)});
  if (!db) {
    fmt::print(stderr, "open db: {}\n", db.error().Message());
    std::exit(2);
  }
  return *db;
}

}  // namespace tarn::bench
