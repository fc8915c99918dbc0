#pragma once
#include <filesystem>
#include <string>

namespace bw::testing {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void writeText(const std::filesystem::path& path, const std::string& content);
// The content of `path`, or "" when it cannot be read.
std::string readText(const std::filesystem::path& path);

}  // namespace bw::testing
