#pragma once
// Damage done to a closed SQLite file the way a crash, a bad disk or a
// hostile write does it, for the tests of the stores' mending.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store/sqlite.h"

namespace bw::testing {

// The first column of every row of `sql`, as text, on a connection of its
// own (a failing statement gives what was read before it).
inline std::vector<std::string> sqlColumn(const std::filesystem::path& path, std::string_view sql) {
  auto db = sqlite::Database::Open(path);
  if (!db) {
    return {"open: " + db.error().message()};
  }
  return (*db)->with([&](sqlite::Connection& c) {
    std::vector<std::string> out;
    ignore(c.each(sql, [&](const sqlite::Statement& row) { out.push_back(row.text(0)); }), "read the rows");
    return out;
  });
}

// Overwrites page `page` (counted from 1) of the database at `path` with
// bytes no b-tree page starts with; on page 1 the 100-byte file header is
// kept, so that only the schema is damaged.
inline void trashPage(const std::filesystem::path& path, std::int64_t page) {
  const auto size = std::stoll(sqlColumn(path, "PRAGMA page_size").at(0));
  const std::int64_t skip = page == 1 ? 100 : 0;
  const std::string garbage(static_cast<std::size_t>(size - skip), '\xAB');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), (page - 1) * size + skip),
            static_cast<ssize_t>(garbage.size()));
  ::close(fd);
}

// The root page of table or index `name`.
inline std::int64_t rootPage(const std::filesystem::path& path, const std::string& name) {
  const auto pages = sqlColumn(path, "SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'");
  return pages.empty() ? 0 : std::stoll(pages.at(0));
}

// The set-aside copies of `path` in its folder ("history.db.damaged-..."),
// without their -wal and -shm.
inline std::set<std::string> damagedCopies(const std::filesystem::path& path) {
  std::set<std::string> out;
  const std::string prefix = path.filename().string() + ".damaged-";
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      out.insert(name);
    }
  }
  return out;
}

}  // namespace bw::testing
