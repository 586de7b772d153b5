/*
 * Runs the platform output keeper over a runs directory. It hands the keeper a factory that opens
 * a RotatingWriter for each log path and wraps it as a KeptLog, and it passes any open failure
 * back to the keeper as an error.
 */
#include "sup/output_keeper.h"

#include "platform/output_keeper.h"
#include "sup/log_writer.h"

namespace drovik::sup {
namespace {

class RotatingLog : public platform::KeptLog {
 public:
  explicit RotatingLog(std::unique_ptr<RotatingWriter> writer) : writer_(std::move(writer)) {}
  // The close result is discarded, since a destructor has no way to report it.
  ~RotatingLog() override { (void)writer_->close(); }
  base::Error write(std::string_view data) override { return writer_->write(data).second; }

 private:
  std::unique_ptr<RotatingWriter> writer_;
};

}  // namespace

int keepOutput(const std::string& runsDir) {
  return platform::runOutputKeeper(
      runsDir, [](const std::string& path) -> base::Result<std::unique_ptr<platform::KeptLog>> {
        base::Result<std::unique_ptr<RotatingWriter>> writer = RotatingWriter::open(path);
        if (!writer) return writer.error();
        return std::unique_ptr<platform::KeptLog>(new RotatingLog(std::move(*writer)));
      });
}

}  // namespace drovik::sup
