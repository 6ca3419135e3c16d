// A held runtime lease: the database path it was taken for and the open,
// locked lease file "<database>-runtime.lock". Releasing it unlocks the file
// (a failed unlock is ignored) and closes it; the file itself stays in place.
//
// This is only the owned value. Taking a lease (shared or exclusive, never
// waiting) and the restore checks live beside it in the lease module.
#pragma once

#include <string>
#include <utility>

namespace kiv::store::opening {

class RuntimeLease {
 public:
  // Takes ownership of `fd`, an open lease file that already holds its lock.
  // The descriptor must be close-on-exec so that child processes never keep
  // the lease alive.
  RuntimeLease(std::string database_path, int fd) noexcept
      : database_path_(std::move(database_path)), fd_(fd) {}
  ~RuntimeLease() { release(); }
  RuntimeLease(RuntimeLease&& other) noexcept
      : database_path_(std::move(other.database_path_)), fd_(std::exchange(other.fd_, -1)) {}
  RuntimeLease& operator=(RuntimeLease&& other) noexcept {
    if (this != &other) {
      release();
      database_path_ = std::move(other.database_path_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  RuntimeLease(const RuntimeLease&) = delete;
  RuntimeLease& operator=(const RuntimeLease&) = delete;

  const std::string& database_path() const { return database_path_; }
  int fd() const { return fd_; }
  bool held() const { return fd_ >= 0; }

  // Unlocks and closes the lease file now.
  void release() noexcept;

 private:
  std::string database_path_;
  int fd_ = -1;
};

}  // namespace kiv::store::opening
