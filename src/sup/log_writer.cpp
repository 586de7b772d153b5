#include "sup/log_writer.h"

namespace drovik::sup {

base::Result<std::unique_ptr<RotatingWriter>> RotatingWriter::open(const std::string& path,
                                                                   const Disk& disk) {
  base::Result<platform::File> file = disk.openAppend(path, 0644);
  if (!file) return file.error();
  const base::Result<int64_t> size = file->size();
  return std::unique_ptr<RotatingWriter>(
      new RotatingWriter(path, disk, std::move(*file), size ? *size : 0));
}

std::pair<size_t, base::Error> RotatingWriter::write(std::string_view data) {
  base::MutexLock lock(mu_);
  if (size_ + static_cast<int64_t>(data.size()) > kLimit) rotateLocked();
  auto [written, err] = file_.write(data);
  size_ += static_cast<int64_t>(written);
  return {written, err};
}

void RotatingWriter::rotateLocked() {
  // Every step runs whatever became of the one before; missing generations are normal.
  (void)file_.close();
  (void)platform::removeFile(path_ + ".3");
  (void)disk_.rename(path_ + ".2", path_ + ".3");
  (void)disk_.rename(path_ + ".1", path_ + ".2");
  (void)disk_.rename(path_, path_ + ".1");
  base::Result<platform::File> fresh = disk_.openAppend(path_, 0644);
  if (!fresh) return;  // keep the closed file and the old count: writes fail until a rotation works
  file_ = std::move(*fresh);
  size_ = 0;
}

base::Error RotatingWriter::close() {
  base::MutexLock lock(mu_);
  return file_.close();
}

}  // namespace drovik::sup
